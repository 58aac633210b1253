#include "tracking/udp_sender.h"

#include <ip/NetworkingUtils.h>
#include <ip/UdpSocket.h>

namespace bridge::tracking {

UdpSender::UdpSender() : packetBuffer_(std::make_unique<char[]>(kPacketBufferSize)) {}

// Defined here because unique_ptr can only delete UdpTransmitSocket where its full type is known.
UdpSender::~UdpSender() = default;

void UdpSender::Open(std::uint16_t port) {
    destination_ = IpEndpointName(GetHostByName("127.0.0.1"), port);
    socket_ = std::make_unique<UdpTransmitSocket>(destination_);
}

void UdpSender::Send(const char* data, std::size_t size) {
    if (socket_) socket_->Send(data, size);
}

}  // namespace bridge::tracking
