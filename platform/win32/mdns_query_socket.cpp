#include "platform/mdns_query_socket.h"

// clang-format off
#include "platform/win32/windows_include.h"
#include <ws2tcpip.h>
// clang-format on

#include <algorithm>
#include <vector>

#include "platform/local_addresses.h"
#include "platform/udp_sender.h"
#include "platform/win32/owned_socket.h"

// The answers need no firewall rule: Windows Firewall lets a unicast response to a multicast
// packet this program sent through for three seconds ("INetFwPolicy2::
// put_UnicastResponsesToMulticastBroadcastDisabled", learn.microsoft.com).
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
    if (!impl_->winsockStarted) {
        reason = SocketErrorText(WSANOTINITIALISED);
        return false;
    }
    const SOCKET socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (socket == INVALID_SOCKET) {
        reason = SocketErrorText(::WSAGetLastError());
        return false;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;  // ephemeral: the answers come back to it by unicast
    // Options as "IPPROTO_IP socket options" (learn.microsoft.com) gives them: DWORDs. Multicast
    // DNS packets carry a hop limit of 255 (RFC 6762, section 11); IP_MULTICAST_LOOP lets a
    // responder on this machine hear the query.
    const DWORD hopLimit = 255;
    const DWORD loop = 1;
    const char* hops = reinterpret_cast<const char*>(&hopLimit);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::setsockopt(socket, IPPROTO_IP, IP_TTL, hops, sizeof hopLimit) != 0 ||
        ::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_TTL, hops, sizeof hopLimit) != 0 ||
        ::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_LOOP, reinterpret_cast<const char*>(&loop),
                     sizeof loop) != 0) {
        reason = SocketErrorText(::WSAGetLastError());
        ::closesocket(socket);
        return false;
    }
    impl_->socket = socket;
    return true;
}

bool MdnsQuerySocket::IsOpen() const { return impl_->socket != INVALID_SOCKET; }

int MdnsQuerySocket::SendQuery(std::span<const std::uint8_t> query, std::string& reason) {
    if (impl_->socket == INVALID_SOCKET) {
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
        // IP_MULTICAST_IF takes the interface's IPv4 address in network byte order
        // ("IPPROTO_IP socket options", learn.microsoft.com).
        const DWORD outgoing = htonl(address);
        if (::setsockopt(impl_->socket, IPPROTO_IP, IP_MULTICAST_IF,
                         reinterpret_cast<const char*>(&outgoing), sizeof outgoing) != 0 ||
            ::sendto(impl_->socket, reinterpret_cast<const char*>(query.data()),
                     static_cast<int>(query.size()), 0, reinterpret_cast<const sockaddr*>(&group),
                     sizeof group) == SOCKET_ERROR) {
            if (sent == 0 && reason.empty()) reason = SocketErrorText(::WSAGetLastError());
            continue;
        }
        ++sent;
    }
    return sent;
}

std::size_t MdnsQuerySocket::Receive(std::span<std::uint8_t> buffer, Clock::time_point deadline,
                                     std::uint32_t& sender) {
    if (impl_->socket == INVALID_SOCKET) return 0;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return 0;
        WSAPOLLFD waited{impl_->socket, POLLRDNORM, 0};
        const int ready =
            ::WSAPoll(&waited, 1, static_cast<INT>(std::min<long long>(left.count(), 60000)));
        if (ready == SOCKET_ERROR) return 0;
        if (ready == 0) continue;
        sockaddr_in from{};
        int fromSize = sizeof from;
        const int size = ::recvfrom(impl_->socket, reinterpret_cast<char*>(buffer.data()),
                                    static_cast<int>(buffer.size()), 0,
                                    reinterpret_cast<sockaddr*>(&from), &fromSize);
        sender = ntohl(from.sin_addr.s_addr);
        if (size > 0) return static_cast<std::size_t>(size);
        // An answer longer than the buffer arrives cut short, reported as WSAEMSGSIZE
        // ("recvfrom function (winsock.h)", learn.microsoft.com).
        if (size == SOCKET_ERROR && ::WSAGetLastError() == WSAEMSGSIZE) return buffer.size();
        // A port-unreachable for an earlier send is reported here as WSAECONNRESET; wait on.
        if (size == SOCKET_ERROR && ::WSAGetLastError() != WSAECONNRESET) return 0;
    }
}

void MdnsQuerySocket::Close() { impl_->Close(); }

}  // namespace bridge::platform
