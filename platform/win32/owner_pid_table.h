#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/port_owner.h"

// The tables that GetExtendedTcpTable and GetExtendedUdpTable fill with their owner-PID classes,
// read from the bytes as Microsoft documents their layout (a DWORD count, then fixed-size rows;
// see platform/win32/port_owner.cpp), so that no count in them is trusted beyond the bytes that
// hold it. Plain C++ without Windows headers: the layout is checked against them where the tables
// are read, and the reading is tested and fuzzed on any system.
namespace bridge::platform {

enum class OwnerTable {
    kTcp4,  // MIB_TCPTABLE_OWNER_PID
    kTcp6,  // MIB_TCP6TABLE_OWNER_PID
    kUdp4,  // MIB_UDPTABLE_OWNER_PID
    kUdp6,  // MIB_UDP6TABLE_OWNER_PID
};

// The size of one row of each table, and where its fields lie in it.
struct OwnerRowLayout {
    std::size_t size;
    std::size_t localAddress;  // 4 bytes (IPv4) or 16 (IPv6), network order
    std::size_t localPort;     // a DWORD whose first two bytes are the port in network order
    std::size_t owningPid;     // a little-endian DWORD
    std::size_t state;         // a DWORD for TCP; unused for UDP
};
OwnerRowLayout LayoutOf(OwnerTable table);
// The rows begin after the count, a DWORD.
inline constexpr std::size_t kOwnerTableRows = 4;

struct OwnerRow {
    Ipv4Listener local;  // as an IPv4 client reaches it
    std::uint32_t owningPid = 0;
    std::uint32_t state = 0;  // TCP only: MIB_TCP_STATE, 2 for a listener
};

// The rows whose local address an IPv4 client reaches (IPv6: :: and ::ffff:a.b.c.d only), at
// most as many as both the count and the bytes hold.
std::vector<OwnerRow> ReadOwnerTable(std::span<const std::uint8_t> bytes, OwnerTable table);

}  // namespace bridge::platform
