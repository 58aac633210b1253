#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace bridge::platform {

// A listening TCP socket as an IPv4 client reaches it: `address` in host byte order, 0 for one
// that takes every address (0.0.0.0, or :: in the IPv6 table); an IPv6 listener on ::ffff:a.b.c.d
// is a.b.c.d.
struct Ipv4Listener {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    bool operator==(const Ipv4Listener&) const = default;

    bool Takes(std::uint32_t to, std::uint16_t atPort) const {
        return port == atPort && (address == 0 || address == to);
    }
};

// How long one lookup may walk the processes' descriptors (Linux, where the owners are found that
// way): a machine with a great many of them gets no answer rather than a slow one.
inline constexpr std::chrono::milliseconds kOwnerLookupDeadline{250};

// The TCP listeners of every process that holds a UDP socket taking what is sent to
// 127.0.0.1:`udpPort` (bound to it, to every address, or IPv4-mapped in the IPv6 table). A
// process's name plays no part. Empty when the system does not tell: no such socket, a process of
// another user, a system that hides the owners (Wine gives process id 0 for every socket), or a
// walk past `kOwnerLookupDeadline`.
// Reads the system's tables afresh at every call, at a cost that grows with the machine's
// processes and sockets; any thread; never throws.
std::vector<Ipv4Listener> ListenersOfUdpPortHolders(std::uint16_t udpPort);

}  // namespace bridge::platform
