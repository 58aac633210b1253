#pragma once

#include <chrono>
#include <optional>
#include <vector>

namespace bridge::fixtures {

using Datagram = std::vector<char>;

// A UDP socket on an ephemeral port of 127.0.0.1 that collects what the bridge sends to it.
class UdpSink {
public:
    UdpSink();
    ~UdpSink();
    UdpSink(const UdpSink&) = delete;
    UdpSink& operator=(const UdpSink&) = delete;

    int Port() const { return port_; }

    // The next datagram, or nothing when none arrives within `timeout`.
    std::optional<Datagram> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(2));

    // Everything that arrives until the socket has been quiet for `quiet`.
    std::vector<Datagram> Drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(50));

private:
    std::vector<char> buffer_ = std::vector<char>(65536);
    int socket_ = -1;
    int port_ = 0;
};

// Sends one datagram from an unbound loopback socket to 127.0.0.1:`port`.
void SendDatagram(int port, const Datagram& bytes);

}  // namespace bridge::fixtures
