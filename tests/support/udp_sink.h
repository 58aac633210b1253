#pragma once

#include <chrono>
#include <optional>
#include <vector>

namespace bridge::fixtures {

using Datagram = std::vector<char>;

// A UDP socket on 127.0.0.1 that collects what the bridge sends to it, with a receive buffer
// large enough to hold bursts of thousands of datagrams.
class UdpSink {
public:
    enum class Interfaces { kLoopback, kAll };

    // Binds `port` of 127.0.0.1 (or of every IPv4 interface), or an ephemeral port when it is 0,
    // without SO_REUSEADDR or exclusive use, as most programs bind; throws when it cannot.
    explicit UdpSink(int port = 0, Interfaces interfaces = Interfaces::kLoopback);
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

// A socket connected to 127.0.0.1:`port`, for tests that send many datagrams.
class UdpSource {
public:
    explicit UdpSource(int port);
    ~UdpSource();
    UdpSource(const UdpSource&) = delete;
    UdpSource& operator=(const UdpSource&) = delete;

    // Fire and forget, as the headset's application does; a refused send is not retried.
    void Send(const Datagram& bytes) const;

private:
    int socket_ = -1;
};

// A UDP port of 127.0.0.1 that was free a moment ago and that nobody listens on.
int FreeUdpPort();

}  // namespace bridge::fixtures
