#include "support/udp_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace bridge::fixtures {

namespace {
sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}
}  // namespace

UdpSink::UdpSink(int port, Interfaces interfaces) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = Loopback(port);
    if (interfaces == Interfaces::kAll) address.sin_addr.s_addr = htonl(INADDR_ANY);
    int bufferSize = 8 * 1024 * 1024;
    // Beyond net.core.rmem_max only for root; otherwise the kernel's largest allowed size.
    if (::setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &bufferSize, sizeof bufferSize) != 0) {
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    }
    if (socket_ < 0 ||
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot bind a sink");
    }
    socklen_t length = sizeof address;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

UdpSink::~UdpSink() { ::close(socket_); }

std::optional<Datagram> UdpSink::Receive(std::chrono::milliseconds timeout) {
    pollfd wait{socket_, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    const ssize_t received = ::recv(socket_, buffer_.data(), buffer_.size(), 0);
    if (received < 0) return std::nullopt;
    return Datagram(buffer_.begin(), buffer_.begin() + received);
}

std::vector<Datagram> UdpSink::Drain(std::chrono::milliseconds quiet) {
    std::vector<Datagram> received;
    while (auto bytes = Receive(quiet)) received.push_back(std::move(*bytes));
    return received;
}

void SendDatagram(int port, const Datagram& bytes) {
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in address = Loopback(port);
    ::sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
             sizeof address);
    ::close(sender);
}

UdpSource::UdpSource(int port) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in address = Loopback(port);
    if (socket_ < 0 ||
        ::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot connect a loopback source");
    }
}

UdpSource::~UdpSource() { ::close(socket_); }

void UdpSource::Send(const Datagram& bytes) const {
    [[maybe_unused]] const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), 0);
}

int FreeUdpPort() {
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (probe < 0 || ::bind(probe, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot find a free port");
    }
    ::close(probe);
    return ntohs(address.sin_port);
}

}  // namespace bridge::fixtures
