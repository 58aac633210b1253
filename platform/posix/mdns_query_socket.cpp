#include "platform/mdns_query_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/local_addresses.h"
#include "platform/posix/owned_socket.h"
#include "platform/udp_sender.h"

namespace bridge::platform {

namespace {
constexpr std::uint16_t kMdnsPort = 5353;
constexpr std::uint32_t kMdnsGroup = 0xE00000FB;  // 224.0.0.251
}  // namespace

class MdnsQuerySocket::Implementation : public OwnedSocket {};

MdnsQuerySocket::MdnsQuerySocket() : impl_(std::make_unique<Implementation>()) {}
MdnsQuerySocket::~MdnsQuerySocket() = default;

bool MdnsQuerySocket::Open(std::string& reason) {
    impl_->Close();
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        reason = SocketErrorText(errno);
        return false;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;  // ephemeral: the answers come back to it by unicast
    // Multicast DNS packets carry a hop limit of 255 (RFC 6762, section 11).
    const int hopLimit = 255;
    const unsigned char multicastHops = 255;
    const unsigned char loop = 1;  // a responder on this machine hears the query
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::setsockopt(socket, IPPROTO_IP, IP_TTL, &hopLimit, sizeof hopLimit) != 0 ||
        ::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_TTL, &multicastHops, sizeof multicastHops) !=
            0 ||
        ::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
        reason = SocketErrorText(errno);
        ::close(socket);
        return false;
    }
    impl_->socket = socket;
    return true;
}

bool MdnsQuerySocket::IsOpen() const { return impl_->socket >= 0; }

int MdnsQuerySocket::SendQuery(std::span<const std::uint8_t> query, std::string& reason) {
    if (impl_->socket < 0) {
        reason = "the socket is not open";
        return 0;
    }
    const std::vector<std::uint32_t> interfaces = MulticastSendAddresses(LocalIpv4Addresses());
    if (interfaces.empty()) {
        reason = "no IPv4 interface is up";
        return 0;
    }
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_addr.s_addr = htonl(kMdnsGroup);
    group.sin_port = htons(kMdnsPort);
    int sent = 0;
    for (const std::uint32_t address : interfaces) {
        const in_addr outgoing{htonl(address)};
        if (::setsockopt(impl_->socket, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) !=
                0 ||
            ::sendto(impl_->socket, query.data(), query.size(), 0,
                     reinterpret_cast<const sockaddr*>(&group), sizeof group) < 0) {
            if (sent == 0 && reason.empty()) reason = SocketErrorText(errno);
            continue;
        }
        ++sent;
    }
    return sent;
}

std::size_t MdnsQuerySocket::Receive(std::span<std::uint8_t> buffer, Clock::time_point deadline,
                                     std::uint32_t& sender) {
    if (impl_->socket < 0) return 0;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return 0;
        pollfd waited{impl_->socket, POLLIN, 0};
        const int ready =
            ::poll(&waited, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            if (ready < 0) return 0;
            continue;
        }
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        const ssize_t size = ::recvfrom(impl_->socket, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (size > 0 && from.sin_family == AF_INET) {
            sender = ntohl(from.sin_addr.s_addr);
            return static_cast<std::size_t>(size);
        }
        if (size < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
            errno != ECONNREFUSED) {
            return 0;
        }
    }
}

void MdnsQuerySocket::Close() { impl_->Close(); }

}  // namespace bridge::platform
