/*
 * Decodes the raw bytes of a socket table into rows of IPv4 address, port, process id and TCP
 * state. ReadOwnerTable takes field offsets from LayoutOf and assembles each value byte by byte,
 * so neither the buffer's alignment nor the host's byte order matters.
 */
#include "platform/win32/owner_pid_table.h"

#include <algorithm>

namespace bridge::platform {

namespace {
std::uint32_t LittleEndian32(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

std::uint32_t NetworkOrder32(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
           std::uint32_t{bytes[2]} << 8 | bytes[3];
}
}  // namespace

OwnerRowLayout LayoutOf(OwnerTable table) {
    switch (table) {
        case OwnerTable::kTcp4: return {24, 4, 8, 20, 0};
        case OwnerTable::kTcp6: return {56, 0, 20, 52, 48};
        case OwnerTable::kUdp4: return {12, 0, 4, 8, 0};
        case OwnerTable::kUdp6: return {28, 0, 20, 24, 0};
    }
    // Reached only by a value outside the enumerators; a nonzero row size keeps ReadOwnerTable's
    // division defined.
    return {12, 0, 4, 8, 0};
}

std::vector<OwnerRow> ReadOwnerTable(std::span<const std::uint8_t> bytes, OwnerTable table) {
    std::vector<OwnerRow> rows;
    if (bytes.size() < kOwnerTableRows) return rows;
    const OwnerRowLayout layout = LayoutOf(table);
    const bool ipv6 = table == OwnerTable::kTcp6 || table == OwnerTable::kUdp6;
    const bool tcp = table == OwnerTable::kTcp4 || table == OwnerTable::kTcp6;
    // The size check above keeps this subtraction from wrapping. For kTcp4, 60 bytes give (60 - 4)
    // / 24 = 2 rows, even if the table's count says 5.
    const std::size_t fit = (bytes.size() - kOwnerTableRows) / layout.size;
    const std::size_t count = std::min<std::size_t>(LittleEndian32(bytes.data()), fit);
    rows.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* row = bytes.data() + kOwnerTableRows + i * layout.size;
        const std::uint8_t* address = row + layout.localAddress;
        if (ipv6) {
            // Only :: and ::ffff:a.b.c.d take IPv4 connections and datagrams.
            const bool zeros =
                std::all_of(address, address + 10, [](std::uint8_t b) { return b == 0; });
            const bool mapped = zeros && address[10] == 0xFF && address[11] == 0xFF;
            const bool any = zeros && std::all_of(address + 10, address + 16,
                                                  [](std::uint8_t b) { return b == 0; });
            if (!mapped && !any) continue;
            address += 12;
        }
        const std::uint8_t* port = row + layout.localPort;
        OwnerRow parsed;
        parsed.local.address = NetworkOrder32(address);
        // Bytes 0x1F 0x90 give 8080.
        parsed.local.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
        parsed.owningPid = LittleEndian32(row + layout.owningPid);
        // The UDP layouts' state offset of 0 points at other data, so UDP rows keep the default 0.
        if (tcp) parsed.state = LittleEndian32(row + layout.state);
        rows.push_back(parsed);
    }
    return rows;
}

}  // namespace bridge::platform
