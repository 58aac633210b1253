#include "platform/udp_sender.h"

#include "platform/win32/windows_include.h"

namespace bridge::platform {

class UdpSender::Implementation {
public:
    Implementation() {
        WSADATA data;
        winsockStarted = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~Implementation() {
        Close();
        if (winsockStarted) ::WSACleanup();
    }
    void Close() {
        if (socket != INVALID_SOCKET) ::closesocket(socket);
        socket = INVALID_SOCKET;
    }
    bool winsockStarted = false;
    SOCKET socket = INVALID_SOCKET;
};

namespace {
// Windows reports an earlier datagram's ICMP port-unreachable on a connected UDP socket as
// WSAECONNRESET; Wine passes the Linux socket's ECONNREFUSED on as WSAECONNREFUSED. Either way
// the send that reports it sends nothing.
bool IsEarlierRefusal(int error) { return error == WSAECONNRESET || error == WSAECONNREFUSED; }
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

std::string SocketErrorText(int code) {
    char text[512];
    DWORD length =
        ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                         static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                          text[length - 1] == ' ' || text[length - 1] == '.')) {
        --length;
    }
    std::string message = length > 0 ? std::string(text, length) : std::string("error");
    return message + " (" + std::to_string(code) + ")";
}

}  // namespace bridge::platform
