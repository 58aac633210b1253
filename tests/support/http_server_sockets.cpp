#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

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
