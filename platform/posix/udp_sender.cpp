#include "platform/udp_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/posix/owned_socket.h"

namespace bridge::platform {

class UdpSender::Implementation : public OwnedSocket {};

UdpSender::UdpSender()
    : packetBuffer_(std::make_unique<char[]>(kPacketBufferSize)),
      impl_(std::make_unique<Implementation>()) {}

UdpSender::~UdpSender() = default;

bool UdpSender::Open(std::uint16_t port) {
    impl_->Close();
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        lastError_ = errno;
        return false;
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    destination.sin_port = htons(port);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) !=
        0) {
        lastError_ = errno;
        ::close(socket);
        return false;
    }
    impl_->socket = socket;
    return true;
}

bool UdpSender::IsOpen() const { return impl_->socket >= 0; }

UdpSender::SendResult UdpSender::Send(const char* data, std::size_t size) {
    if (impl_->socket < 0) return SendResult::kNotOpen;
    if (::send(impl_->socket, data, size, 0) >= 0) {
        ++counts_.sent;
        return SendResult::kSent;
    }
    int error = errno;
    // The pending refusal of an earlier datagram; reporting it cleared it, so the retry sends.
    if (error == ECONNREFUSED) {
        ++counts_.refused;
        if (::send(impl_->socket, data, size, 0) >= 0) {
            ++counts_.sent;
            return SendResult::kSentOnRetry;
        }
        error = errno;
    }
    ++counts_.failed;
    lastError_ = error;
    return SendResult::kFailed;
}

// Linux reports a refusal at the next send, which counts it.
void UdpSender::CollectRefusals() {}

std::string SocketErrorText(int code) {
    return std::system_category().message(code) + " (" + std::to_string(code) + ")";
}

}  // namespace bridge::platform
