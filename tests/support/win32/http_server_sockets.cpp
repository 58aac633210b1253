#include <stdexcept>

#include "platform/win32/windows_include.h"
#include "support/http_server.h"
#include "support/win32/winsock_user.h"

namespace bridge::fixtures::test_sockets {

namespace {
const WinsockUser winsockUser;

SOCKET AsSocket(int socket) { return static_cast<SOCKET>(socket); }

bool Readable(int socket, std::chrono::milliseconds timeout) {
    WSAPOLLFD wait{AsSocket(socket), POLLRDNORM, 0};
    return ::WSAPoll(&wait, 1, static_cast<INT>(timeout.count())) > 0;
}
}  // namespace

int ListenOnLoopback(int& port) {
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (listener == INVALID_SOCKET ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    port = ntohs(address.sin_port);
    // Socket handles are small kernel handle values; the header keeps them in an int.
    return static_cast<int>(listener);
}

int Accept(int listener, std::chrono::milliseconds timeout) {
    if (!Readable(listener, timeout)) return -1;
    const SOCKET accepted = ::accept(AsSocket(listener), nullptr, nullptr);
    return accepted == INVALID_SOCKET ? -1 : static_cast<int>(accepted);
}

long Receive(int socket, char* buffer, std::size_t size, std::chrono::milliseconds timeout) {
    return Readable(socket, timeout) ? ::recv(AsSocket(socket), buffer, static_cast<int>(size), 0)
                                     : -1;
}

bool Send(int socket, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const int part =
            ::send(AsSocket(socket), data.data() + sent, static_cast<int>(data.size() - sent), 0);
        if (part <= 0) return false;
        sent += static_cast<std::size_t>(part);
    }
    return true;
}

void Close(int socket) {
    if (socket >= 0) ::closesocket(AsSocket(socket));
}

}  // namespace bridge::fixtures::test_sockets
