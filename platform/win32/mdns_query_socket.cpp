#include "platform/mdns_query_socket.h"

// clang-format off
#include "platform/win32/windows_include.h"
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <algorithm>
#include <vector>

#include "platform/udp_sender.h"
#include "platform/win32/owned_socket.h"

// The answers need no firewall rule: Windows Firewall lets a unicast response to a multicast
// packet this program sent through for three seconds ("INetFwPolicy2::
// put_UnicastResponsesToMulticastBroadcastDisabled", learn.microsoft.com).
namespace bridge::platform {

namespace {
constexpr std::uint16_t kMdnsPort = 5353;
constexpr std::uint32_t kMdnsGroup = 0xE00000FB;  // 224.0.0.251

// The IPv4 addresses of the adapters that are up and can multicast; the loopback adapter alone
// when it is the only one up ("GetAdaptersAddresses function (iphlpapi.h)" and
// "IP_ADAPTER_ADDRESSES_LH structure (iptypes.h)", learn.microsoft.com: OperStatus, Flags with
// IP_ADAPTER_NO_MULTICAST, IfType IF_TYPE_SOFTWARE_LOOPBACK).
std::vector<in_addr> QueryInterfaces() {
    std::vector<in_addr> usable;
    std::vector<in_addr> loopback;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // The list may grow between the call that sizes it and the one that fills it.
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = ::GetAdaptersAddresses(
            AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
            nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result != NO_ERROR) return usable;
    for (const IP_ADAPTER_ADDRESSES* adapter =
             reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
         adapter != nullptr; adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp) continue;
        const bool isLoopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        const bool canMulticast = (adapter->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
        for (const IP_ADAPTER_UNICAST_ADDRESS* entry = adapter->FirstUnicastAddress;
             entry != nullptr; entry = entry->Next) {
            if (entry->Address.lpSockaddr == nullptr ||
                entry->Address.lpSockaddr->sa_family != AF_INET) {
                continue;
            }
            const in_addr address =
                reinterpret_cast<const sockaddr_in*>(entry->Address.lpSockaddr)->sin_addr;
            if (isLoopback) loopback.push_back(address);
            if (!canMulticast) continue;
            const bool seen = std::any_of(usable.begin(), usable.end(), [&](const in_addr& other) {
                return other.s_addr == address.s_addr;
            });
            if (!seen) usable.push_back(address);
        }
    }
    return usable.empty() ? loopback : usable;
}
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
    const std::vector<in_addr> interfaces = QueryInterfaces();
    if (interfaces.empty()) {
        reason = "no IPv4 interface is up";
        return 0;
    }
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_addr.s_addr = htonl(kMdnsGroup);
    group.sin_port = htons(kMdnsPort);
    int sent = 0;
    for (const in_addr& outgoing : interfaces) {
        // IP_MULTICAST_IF takes the interface's IPv4 address in network byte order
        // ("IPPROTO_IP socket options", learn.microsoft.com).
        if (::setsockopt(impl_->socket, IPPROTO_IP, IP_MULTICAST_IF,
                         reinterpret_cast<const char*>(&outgoing.s_addr),
                         sizeof outgoing.s_addr) != 0 ||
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

std::size_t MdnsQuerySocket::Receive(std::span<std::uint8_t> buffer, Clock::time_point deadline) {
    if (impl_->socket == INVALID_SOCKET) return 0;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return 0;
        WSAPOLLFD waited{impl_->socket, POLLRDNORM, 0};
        const int ready =
            ::WSAPoll(&waited, 1, static_cast<INT>(std::min<long long>(left.count(), 60000)));
        if (ready == SOCKET_ERROR) return 0;
        if (ready == 0) continue;
        const int size = ::recv(impl_->socket, reinterpret_cast<char*>(buffer.data()),
                                static_cast<int>(buffer.size()), 0);
        if (size > 0) return static_cast<std::size_t>(size);
        // An answer longer than the buffer arrives cut short, reported as WSAEMSGSIZE ("recv
        // function (winsock.h)", learn.microsoft.com).
        if (size == SOCKET_ERROR && ::WSAGetLastError() == WSAEMSGSIZE) return buffer.size();
        // A port-unreachable for an earlier send is reported here as WSAECONNRESET; wait on.
        if (size == SOCKET_ERROR && ::WSAGetLastError() != WSAECONNRESET) return 0;
    }
}

void MdnsQuerySocket::Close() { impl_->Close(); }

}  // namespace bridge::platform
