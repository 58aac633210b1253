#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <ip/IpEndpointName.h>

class UdpTransmitSocket;

namespace bridge::tracking {

// A fire-and-forget UDP sender towards one port of 127.0.0.1, with a scratch buffer for building
// outgoing packets in place.
class UdpSender {
public:
    static constexpr std::size_t kPacketBufferSize = 16000;

    UdpSender();
    ~UdpSender();
    UdpSender(const UdpSender&) = delete;
    UdpSender& operator=(const UdpSender&) = delete;

    // Creates the socket and connects it to 127.0.0.1:`port`, so that sends need no lookup.
    // Throws what oscpack throws when the socket cannot be created or connected.
    void Open(std::uint16_t port);

    // Sends `size` bytes as one datagram. Never throws and reports nothing: a send that fails,
    // for example because nobody listens, is ignored by design. Does nothing before Open.
    void Send(const char* data, std::size_t size);

    char* PacketBuffer() { return packetBuffer_.get(); }

private:
    std::unique_ptr<char[]> packetBuffer_;
    std::unique_ptr<UdpTransmitSocket> socket_;
    IpEndpointName destination_;
};

}  // namespace bridge::tracking
