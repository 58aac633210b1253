#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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

// How closely a UDP socket bound at `local` (in the IPv6 table where `ipv6`) matches a datagram
// sent to 127.0.0.1:`port`, 0 for not at all. Linux delivers to the best match (its UDP lookup
// scores a bound address above the wildcard, and an IPv4 socket above a dual-stack IPv6 one), and
// so does Windows ("Using SO_REUSEADDR and SO_EXCLUSIVEADDRUSE",
// learn.microsoft.com/windows/win32/winsock/using-so-reuseaddr-and-so-exclusiveaddruse: a
// specific bind takes what is sent to its address), where an IPv6 socket takes IPv4 only when
// made dual-stack ("Dual-Stack Sockets for IPv6 and IPv4",
// learn.microsoft.com/windows/win32/winsock/dual-stack-sockets). Only the sockets of the best rank
// present receive it: a wildcard or IPV6_V6ONLY bind beside the game's own gets nothing.
inline int LoopbackRank(const Ipv4Listener& local, bool ipv6, std::uint16_t port) {
    constexpr std::uint32_t kLoopback = 0x7F000001;
    if (local.port != port) return 0;
    if (local.address == kLoopback) return 3;
    if (local.address != 0) return 0;
    return ipv6 ? 1 : 2;
}

// How long one lookup may take, its tables read and (Linux, where the owners are found that way)
// the processes' descriptors walked: a machine with a great many of them gets no answer rather
// than a slow one.
inline constexpr std::chrono::milliseconds kOwnerLookupDeadline{250};

// The TCP listeners of every process that holds a UDP socket that receives what is sent to
// 127.0.0.1:`udpPort` (of the best LoopbackRank present: bound to it, IPv4-mapped in the IPv6
// table too, else to every address). A process's name plays no part. Empty when the system does
// not tell: no such socket, a process of another user, a system that hides the owners (Wine gives
// process id 0 for every socket). Nothing when it could not be known: the tables or the walk
// took longer than `kOwnerLookupDeadline`, or memory ran out.
// Reads the system's tables afresh at every call, at a cost that grows with the machine's
// processes and sockets; any thread; never throws.
std::optional<std::vector<Ipv4Listener>> ListenersOfUdpPortHolders(std::uint16_t udpPort);

}  // namespace bridge::platform
