#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/port_owner.h"

// The lines of Linux's socket tables, /proc/net/tcp, tcp6, udp and udp6 (proc(5)), as pure
// functions of their text, so that they can be tested and fuzzed apart from the system.
namespace bridge::platform {

// One socket of such a table.
struct ProcNetSocket {
    // The local address's bytes in network order; an IPv4 table's as ::ffff:a.b.c.d.
    std::array<std::uint8_t, 16> localAddress{};
    std::uint16_t localPort = 0;
    unsigned state = 0;  // the kernel's TCP state number; 0x0A is a listener
    std::uint64_t inode = 0;
};

inline constexpr unsigned kTcpStateListen = 0x0A;

// One line, "sl: local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout
// inode ...", the addresses as hexadecimal words in the kernel's byte order (for IPv4 the address
// in network order printed as a native 32-bit number), 8 digits for IPv4 and 32 for IPv6 (`ipv6`,
// the tables ending in 6). Nothing for the header line or a line of any other form.
std::optional<ProcNetSocket> ParseProcNetLine(std::string_view line, bool ipv6);

// The socket's local address as an IPv4 client reaches it: nothing for an IPv6 address other
// than :: and ::ffff:a.b.c.d.
std::optional<Ipv4Listener> AsIpv4(const ProcNetSocket& socket);

}  // namespace bridge::platform
