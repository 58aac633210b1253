#include "platform/local_addresses.h"

// clang-format off
#include "platform/win32/windows_include.h"
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

namespace bridge::platform {

// "GetAdaptersAddresses function (iphlpapi.h)" and "IP_ADAPTER_ADDRESSES_LH structure
// (iptypes.h)", learn.microsoft.com: OperStatus IfOperStatusUp, Flags with
// IP_ADAPTER_NO_MULTICAST, IfType IF_TYPE_SOFTWARE_LOOPBACK, and FirstUnicastAddress's list.
std::vector<LocalAddress> LocalIpv4Addresses() {
    std::vector<LocalAddress> addresses;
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
    if (result != NO_ERROR) return addresses;
    for (const IP_ADAPTER_ADDRESSES* adapter =
             reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
         adapter != nullptr; adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp) continue;
        for (const IP_ADAPTER_UNICAST_ADDRESS* entry = adapter->FirstUnicastAddress;
             entry != nullptr; entry = entry->Next) {
            if (entry->Address.lpSockaddr == nullptr ||
                entry->Address.lpSockaddr->sa_family != AF_INET) {
                continue;
            }
            LocalAddress local;
            local.address = ntohl(
                reinterpret_cast<const sockaddr_in*>(entry->Address.lpSockaddr)->sin_addr.s_addr);
            local.loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
            local.multicast = (adapter->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
            addresses.push_back(local);
        }
    }
    return addresses;
}

}  // namespace bridge::platform
