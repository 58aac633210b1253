#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace bridge::platform {

// One IPv4 address of an interface of this machine that is up.
struct LocalAddress {
    std::uint32_t address = 0;  // host byte order
    bool loopback = false;
    bool multicast = false;  // the interface can send and receive multicast
};

// The IPv4 addresses of this machine's interfaces that are up, read afresh at every call (an
// adapter may come and go while the bridge runs). Empty when the list cannot be read; never
// throws.
std::vector<LocalAddress> LocalIpv4Addresses();

// True when `address` (host byte order) is this machine's own: one of `local`, or any loopback
// address (127.0.0.0/8 is the machine itself, whatever the interface list shows).
inline bool IsOwnIpv4Address(std::uint32_t address, const std::vector<LocalAddress>& local) {
    return address >> 24 == 127 ||
           std::any_of(local.begin(), local.end(),
                       [&](const LocalAddress& l) { return l.address == address; });
}

// The addresses a multicast query goes out of: each interface's that can multicast, once, or
// loopback's alone when none can (loopback carries the query to a responder on this machine).
inline std::vector<std::uint32_t> MulticastSendAddresses(const std::vector<LocalAddress>& local) {
    std::vector<std::uint32_t> usable;
    std::vector<std::uint32_t> loopback;
    for (const LocalAddress& entry : local) {
        if (entry.loopback) loopback.push_back(entry.address);
        if (entry.multicast &&
            std::find(usable.begin(), usable.end(), entry.address) == usable.end()) {
            usable.push_back(entry.address);
        }
    }
    return usable.empty() ? loopback : usable;
}

}  // namespace bridge::platform
