#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "support/http_server.h"

namespace bridge::fixtures::test_sockets {

namespace {
bool Readable(int socket, std::chrono::milliseconds timeout) {
    pollfd wait{socket, POLLIN, 0};
    return ::poll(&wait, 1, static_cast<int>(timeout.count())) > 0;
}
}  // namespace

int ListenOnLoopback(int& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    port = ntohs(address.sin_port);
    return listener;
}

int BoundSocket(bool udp, const char* text, int& port) {
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        length = sizeof *v6;
    } else {
        throw std::runtime_error(std::string("not an address: ") + text);
    }
    const int bound =
        ::socket(address.ss_family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (bound < 0 || ::bind(bound, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        (!udp && ::listen(bound, 8) != 0) ||
        ::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (bound >= 0) ::close(bound);
        throw std::runtime_error(std::string("cannot bind ") + text);
    }
    port = ntohs(address.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    return bound;
}

int Accept(int listener, std::chrono::milliseconds timeout) {
    return Readable(listener, timeout) ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
}

long Receive(int socket, char* buffer, std::size_t size, std::chrono::milliseconds timeout) {
    return Readable(socket, timeout) ? ::recv(socket, buffer, size, 0) : -1;
}

bool Send(int socket, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t part = ::send(socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (part <= 0) return false;
        sent += static_cast<std::size_t>(part);
    }
    return true;
}

void Close(int socket) {
    if (socket >= 0) ::close(socket);
}

}  // namespace bridge::fixtures::test_sockets
