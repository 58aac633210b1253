#include "platform/udp_sender.h"

#include "platform/win32/owned_socket.h"
#include "platform/win32/utf8.h"
#include "platform/win32/windows_include.h"

namespace bridge::platform {

class UdpSender::Implementation : public OwnedSocket {};

namespace {
// An earlier datagram's ICMP port-unreachable. Windows reports it on the socket's next receive as
// WSAECONNRESET ("Winsock IOCTLs", SIO_UDP_CONNRESET, on learn.microsoft.com); Wine passes the
// Linux socket's ECONNREFUSED on as WSAECONNREFUSED, at the next send or receive, whichever comes
// first. A send that reports it sends nothing.
bool IsEarlierRefusal(int error) { return error == WSAECONNRESET || error == WSAECONNREFUSED; }

// Bounds one collection, should the destination keep sending datagrams back.
constexpr int kMostReceivesPerCollection = 256;
}  // namespace

UdpSender::UdpSender()
    : packetBuffer_(std::make_unique<char[]>(kPacketBufferSize)),
      impl_(std::make_unique<Implementation>()) {}

UdpSender::~UdpSender() = default;

bool UdpSender::Open(std::uint16_t port) {
    impl_->Close();
    if (!impl_->winsockStarted) {
        lastError_ = WSANOTINITIALISED;
        return false;
    }
    const SOCKET socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (socket == INVALID_SOCKET) {
        lastError_ = ::WSAGetLastError();
        return false;
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    destination.sin_port = htons(port);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) !=
        0) {
        lastError_ = ::WSAGetLastError();
        ::closesocket(socket);
        return false;
    }
    impl_->socket = socket;
    return true;
}

bool UdpSender::IsOpen() const { return impl_->socket != INVALID_SOCKET; }

UdpSender::SendResult UdpSender::Send(const char* data, std::size_t size) {
    if (impl_->socket == INVALID_SOCKET) return SendResult::kNotOpen;
    const int length = static_cast<int>(size);
    if (::send(impl_->socket, data, length, 0) != SOCKET_ERROR) {
        ++counts_.sent;
        return SendResult::kSent;
    }
    int error = ::WSAGetLastError();
    if (IsEarlierRefusal(error)) {
        ++counts_.refused;
        if (::send(impl_->socket, data, length, 0) != SOCKET_ERROR) {
            ++counts_.sent;
            return SendResult::kSentOnRetry;
        }
        error = ::WSAGetLastError();
    }
    ++counts_.failed;
    lastError_ = error;
    return SendResult::kFailed;
}

void UdpSender::CollectRefusals() {
    const SOCKET socket = impl_->socket;
    if (socket == INVALID_SOCKET) return;
    // Non-blocking only for this look ("ioctlsocket function", FIONBIO), so that sends stay as
    // they are. The senders' one thread does both, so no send runs meanwhile.
    u_long nonBlocking = 1;
    if (::ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) return;
    char discarded[1];
    for (int i = 0; i < kMostReceivesPerCollection; ++i) {
        if (::recv(socket, discarded, sizeof discarded, 0) != SOCKET_ERROR) continue;
        const int error = ::WSAGetLastError();
        // WSAEMSGSIZE: a datagram sent back, longer than the buffer, and discarded all the same.
        if (IsEarlierRefusal(error)) {
            ++counts_.refused;
        } else if (error != WSAEMSGSIZE) {
            break;  // WSAEWOULDBLOCK above all: nothing more waits
        }
    }
    nonBlocking = 0;
    ::ioctlsocket(socket, FIONBIO, &nonBlocking);
}

std::string SocketErrorText(int code) {
    std::string message = SystemMessageUtf8(static_cast<unsigned long>(code));
    if (message.empty()) message = "error";
    return message + " (" + std::to_string(code) + ")";
}

}  // namespace bridge::platform
