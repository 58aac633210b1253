#include "platform/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace bridge::platform {

// getifaddrs(3): one entry per address of every interface, with the interface's flags.
std::vector<LocalAddress> LocalIpv4Addresses() {
    std::vector<LocalAddress> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            (entry->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        LocalAddress local;
        local.address =
            ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        local.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        local.multicast = (entry->ifa_flags & IFF_MULTICAST) != 0;
        addresses.push_back(local);
    }
    ::freeifaddrs(list);
    return addresses;
}

}  // namespace bridge::platform
