// The tool's UDP sockets on loopback, and whether a port is free.
#include "load_tool/udp_socket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "load_tool/load_tool.h"

namespace bridge::load {

// Address and port are stored in network byte order, ready for bind or connect. The cast keeps
// only the low 16 bits, so `port` must lie within 0 to 65535.
sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

Socket::Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("cannot create a UDP socket");
}

Socket::~Socket() { ::close(fd_); }

int Socket::Bind(int port, std::uint32_t address) {
    sockaddr_in local = Loopback(port);
    // `address` comes in host order, as INADDR_LOOPBACK and INADDR_ANY do, hence the swap here.
    local.sin_addr.s_addr = htonl(address);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return 0;
    // For port 0 the kernel picks the port during bind, so the real number has to be read back.
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

void Socket::Connect(int port) {
    const sockaddr_in remote = Loopback(port);
    // For UDP this exchanges no packets; it fixes the peer, so that send needs no address.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
        throw std::runtime_error("cannot connect a UDP socket");
    }
}

void Socket::EnlargeReceiveBuffer(std::size_t bytes) {
    const int size = static_cast<int>(bytes);
    // The forced option ignores the system's limit but needs privilege; the plain one is capped at
    // that limit.
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
}

int Socket::ReceiveBufferSize() const {
    // Linux reports double the size that was set, counting its own bookkeeping.
    int size = 0;
    socklen_t length = sizeof size;
    ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &length);
    return size;
}

int Socket::Port() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

bool PortIsFree(int port) {
    Socket probe;
    // The probe's destructor gives the port back before the caller can use it.
    return probe.Bind(port, INADDR_ANY) != 0;
}

}  // namespace bridge::load
