#include "support/udp_sink.h"

#include "platform/win32/windows_include.h"
#include "support/win32/winsock_user.h"

#include <cstdint>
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

const WinsockUser winsockUser;

SOCKET AsSocket(int socket) { return static_cast<SOCKET>(socket); }
}  // namespace

UdpSink::UdpSink(int port, Interfaces interfaces) {
    const SOCKET created = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (created == INVALID_SOCKET) throw std::runtime_error("cannot create a loopback sink");
    // Socket handles are small kernel handle values; the header keeps them in an int.
    socket_ = static_cast<int>(created);
    sockaddr_in address = Loopback(port);
    if (interfaces == Interfaces::kAll) address.sin_addr.s_addr = htonl(INADDR_ANY);
    int bufferSize = 8 * 1024 * 1024;
    ::setsockopt(created, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bufferSize),
                 sizeof bufferSize);
    if (::bind(created, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::closesocket(created);
        throw std::runtime_error("cannot bind a sink");
    }
    int length = sizeof address;
    ::getsockname(created, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

UdpSink::~UdpSink() { ::closesocket(AsSocket(socket_)); }

std::optional<Datagram> UdpSink::Receive(std::chrono::milliseconds timeout) {
    WSAPOLLFD wait{AsSocket(socket_), POLLRDNORM, 0};
    if (::WSAPoll(&wait, 1, static_cast<INT>(timeout.count())) <= 0) return std::nullopt;
    Datagram bytes(65536);
    const int received = ::recv(AsSocket(socket_), bytes.data(), static_cast<int>(bytes.size()), 0);
    if (received < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(received));
    return bytes;
}

std::vector<Datagram> UdpSink::Drain(std::chrono::milliseconds quiet) {
    std::vector<Datagram> received;
    while (auto bytes = Receive(quiet)) received.push_back(std::move(*bytes));
    return received;
}

void SendDatagram(int port, const Datagram& bytes) {
    const SOCKET sender = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const sockaddr_in address = Loopback(port);
    ::sendto(sender, bytes.data(), static_cast<int>(bytes.size()), 0,
             reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::closesocket(sender);
}

UdpSource::UdpSource(int port) {
    const SOCKET created = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (created == INVALID_SOCKET) throw std::runtime_error("cannot create a loopback source");
    socket_ = static_cast<int>(created);
    const sockaddr_in address = Loopback(port);
    if (::connect(created, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::closesocket(created);
        throw std::runtime_error("cannot connect a loopback source");
    }
}

UdpSource::~UdpSource() { ::closesocket(AsSocket(socket_)); }

void UdpSource::Send(const Datagram& bytes) const {
    ::send(AsSocket(socket_), bytes.data(), static_cast<int>(bytes.size()), 0);
}

int FreeUdpPort() {
    const SOCKET probe = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in address = Loopback(0);
    int length = sizeof address;
    const bool found = probe != INVALID_SOCKET &&
                       ::bind(probe, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
                       ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (probe != INVALID_SOCKET) ::closesocket(probe);
    if (!found) throw std::runtime_error("cannot find a free port");
    return ntohs(address.sin_port);
}

}  // namespace bridge::fixtures
