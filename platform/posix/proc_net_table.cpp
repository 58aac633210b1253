/*
 * Turns one text line of a kernel socket table into a record, and reduces a record's address to
 * IPv4 form. A line is consumed from left to right: ParseProcNetLine passes a shrinking view to
 * NextField and checks the fields it needs as they come off, so the order of its calls is the
 * order of the columns. One malformed field rejects the whole line. IPv4 addresses are stored in
 * mapped IPv6 form, so AsIpv4 handles both kinds of table alike.
 */
#include "platform/posix/proc_net_table.h"

#include <algorithm>
#include <cstring>

namespace bridge::platform {

namespace {

std::optional<unsigned> HexDigit(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return std::nullopt;
}

// A hexadecimal number of 1 to `maxDigits` digits, the whole of `text`.
std::optional<std::uint64_t> Hex(std::string_view text, std::size_t maxDigits) {
    if (text.empty() || text.size() > maxDigits) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        const std::optional<unsigned> digit = HexDigit(c);
        if (!digit) return std::nullopt;
        // Shifts before it ORs: "1F" gives 1, then 16 | 15 = 31.
        value = value << 4 | *digit;
    }
    return value;
}

std::optional<std::uint64_t> Decimal(std::string_view text) {
    // 19 nines still fit in 64 bits, so the loop needs no overflow check.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// The next field separated by spaces, taken off the front of `rest`.
std::string_view NextField(std::string_view& rest) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    // The last field has no space after it; the minimum turns npos into the remaining length.
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end);
    return field;
}

// "ADDRESS:PORT": each 8 digits of ADDRESS are one 32-bit word as the kernel holds it, so its
// bytes in memory are the address's bytes in order.
bool ParseEndpoint(std::string_view text, bool ipv6, std::array<std::uint8_t, 16>& address,
                   std::uint16_t& port) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view hexAddress = text.substr(0, colon);
    const std::size_t words = ipv6 ? 4 : 1;
    if (hexAddress.size() != words * 8) return false;
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < words; ++i) {
        const std::optional<std::uint64_t> word = Hex(hexAddress.substr(i * 8, 8), 8);
        if (!word) return false;
        const auto native = static_cast<std::uint32_t>(*word);
        // Copying the native word restores network order: on a little-endian machine "0100007F"
        // lands as 7F 00 00 01, which is 127.0.0.1. An IPv4 word fills bytes 12 to 15.
        std::memcpy(bytes.data() + (ipv6 ? i * 4 : 12), &native, sizeof native);
    }
    if (!ipv6) bytes[10] = bytes[11] = 0xFF;  // ::ffff:a.b.c.d
    const std::optional<std::uint64_t> number = Hex(text.substr(colon + 1), 4);
    if (!number) return false;
    // The outputs are written only after both parts have parsed, so a failure leaves them
    // unchanged.
    address = bytes;
    port = static_cast<std::uint16_t>(*number);
    return true;
}

}  // namespace

std::optional<ProcNetSocket> ParseProcNetLine(std::string_view line, bool ipv6) {
    std::string_view rest = line;
    const std::string_view slot = NextField(rest);
    if (slot.size() < 2 || slot.back() != ':' || !Decimal(slot.substr(0, slot.size() - 1))) {
        return std::nullopt;  // the header, or not a table line
    }
    ProcNetSocket socket;
    std::array<std::uint8_t, 16> remote{};
    std::uint16_t remotePort = 0;
    // || runs left to right, so the local endpoint is taken first. The remote one is only
    // validated and stepped over.
    if (!ParseEndpoint(NextField(rest), ipv6, socket.localAddress, socket.localPort) ||
        !ParseEndpoint(NextField(rest), ipv6, remote, remotePort)) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> state = Hex(NextField(rest), 2);
    if (!state) return std::nullopt;
    socket.state = static_cast<unsigned>(*state);
    // tx_queue:rx_queue, tr:tm->when, retrnsmt, uid, timeout, then the inode.
    for (int skipped = 0; skipped < 5; ++skipped) {
        // An empty field means the line ended early.
        if (NextField(rest).empty()) return std::nullopt;
    }
    const std::optional<std::uint64_t> inode = Decimal(NextField(rest));
    if (!inode) return std::nullopt;
    socket.inode = *inode;
    return socket;
}

std::optional<Ipv4Listener> AsIpv4(const ProcNetSocket& socket) {
    const std::array<std::uint8_t, 16>& a = socket.localAddress;
    const bool mapped =
        std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
        a[10] == 0xFF && a[11] == 0xFF;
    // This accepts ::, which yields address 0, as does a mapped 0.0.0.0.
    const bool any = std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });
    if (!mapped && !any) return std::nullopt;
    const std::uint32_t address =
        std::uint32_t{a[12]} << 24 | std::uint32_t{a[13]} << 16 | std::uint32_t{a[14]} << 8 | a[15];
    return Ipv4Listener{address, socket.localPort};
}

}  // namespace bridge::platform
