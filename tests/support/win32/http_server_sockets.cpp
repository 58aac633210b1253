#include <stdexcept>
#include <string>

#include "platform/win32/windows_include.h"
#include "support/http_server.h"
#include "support/win32/winsock_user.h"
// After <winsock2.h>, which it needs.
#include <ws2tcpip.h>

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

int BoundSocket(bool udp, const char* text, int& port) {
    sockaddr_storage address{};
    int length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    // "inet_pton function (ws2tcpip.h)", learn.microsoft.com.
    if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        length = sizeof *v6;
    } else {
        throw std::runtime_error(std::string("not an address: ") + text);
    }
    const SOCKET bound = ::socket(address.ss_family, udp ? SOCK_DGRAM : SOCK_STREAM,
                                  udp ? IPPROTO_UDP : IPPROTO_TCP);
    if (bound == INVALID_SOCKET) throw std::runtime_error(std::string("cannot bind ") + text);
    if (address.ss_family == AF_INET6) {
        // Windows makes IPv6 sockets IPv6-only unless told ("Dual-Stack Sockets for IPv6
        // Winsock Applications", learn.microsoft.com), where Linux takes IPv4 too.
        DWORD v6Only = 0;
        ::setsockopt(bound, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6Only),
                     sizeof v6Only);
    }
    if (::bind(bound, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        (!udp && ::listen(bound, 8) != 0) ||
        ::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::closesocket(bound);
        throw std::runtime_error(std::string("cannot bind ") + text);
    }
    port = ntohs(address.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    return static_cast<int>(bound);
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
