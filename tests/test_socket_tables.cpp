// The socket tables' readers as pure functions of their text or bytes: Linux's /proc/net lines
// (POSIX builds) and the owner-PID tables of Windows' IP Helper (both builds).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/owner_pid_table.h"
#ifndef _WIN32
#include "platform/posix/proc_net_table.h"
#endif

namespace bridge::platform {
namespace {

#ifndef _WIN32
// Lines as the kernel writes them on a little-endian machine (the words' bytes in memory order).
TEST(SocketTables, ProcNetLinesGiveTheLocalEndpointStateAndInode) {
    // One line of text, the family it is read as, and what must come out of it.
    struct Case {
        const char* line;
        bool ipv6;
        std::optional<Ipv4Listener> local;  // as IPv4 reaches it; nothing for another IPv6
        unsigned state;
        std::uint64_t inode;
    };
    // An address is printed as 32-bit words in hex, each with its bytes reversed: 0100007F stands
    // for 127.0.0.1. The port is plain hex, so 2328 is 9000 and 1F90 is 8080. An IPv6 address is
    // four such words, which is why the mapped prefix shows up as FFFF0000. The state is hex as
    // well, while the inode is decimal.
    const Case cases[] = {
        {"   0: 0100007F:2328 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        "
         "0 "
         "123456 2 0000000000000000 0",
         false, Ipv4Listener{0x7F000001, 9000}, 0x07, 123456},
        {"  12: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
         "0 "
         "98765 1 0000000000000000 100 0 0 10 0",
         false, Ipv4Listener{0, 8080}, 0x0A, 98765},
        {"   1: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A "
         "00000000:00000000 00:00000000 00000000  1000        0 555 1 0000000000000000 100 0 0 10 "
         "0",
         true, Ipv4Listener{0, 8080}, 0x0A, 555},
        // ::ffff:127.0.0.1, an IPv4-mapped listener.
        {"   2: 0000000000000000FFFF00000100007F:1F91 00000000000000000000000000000000:0000 0A "
         "00000000:00000000 00:00000000 00000000  1000        0 556 1 0000000000000000 100 0 0 10 "
         "0",
         true, Ipv4Listener{0x7F000001, 8081}, 0x0A, 556},
        // ::1 takes no IPv4.
        {"   3: 00000000000000000000000001000000:1F92 00000000000000000000000000000000:0000 0A "
         "00000000:00000000 00:00000000 00000000  1000        0 557 1 0000000000000000 100 0 0 10 "
         "0",
         true, std::nullopt, 0x0A, 557},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::optional<ProcNetSocket> socket = ParseProcNetLine(c.line, c.ipv6);
        ASSERT_TRUE(socket.has_value());
        // Parsing and reachability are separate steps: the ::1 line parses and keeps its state and
        // inode, and only AsIpv4 gives nothing for it.
        EXPECT_EQ(AsIpv4(*socket), c.local);
        EXPECT_EQ(socket->state, c.state);
        EXPECT_EQ(socket->inode, c.inode);
    }
}

TEST(SocketTables, ProcNetHeadersAndMalformedLinesGiveNothing) {
    // Rejection has to be strict, or a wrong value would pass for a real one: 12x4 must not be
    // read as inode 12, and the five digits 12345 exceed a 16-bit port. The address length has to
    // fit the family asked for, 8 digits for IPv4 and 32 for IPv6, which is tried in both
    // directions.
    const std::pair<const char*, bool> lines[] = {
        {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
         "timeout inode",
         false},
        {"", false},
        {"   0: 0100007F:2328 00000000:0000 07", false},                        // cut short
        {"   0: 0100007F:2328 00000000:0000 07 0:0 0:0 0 1000 0 12x4", false},  // inode
        {"   0: 0100007F:12345 00000000:0000 07 0:0 0:0 0 1000 0 1", false},    // port digits
        {"   0: 0100007G:2328 00000000:0000 07 0:0 0:0 0 1000 0 1", false},     // not hex
        {"   0: 0100007F:2328 00000000:0000 07 0:0 0:0 0 1000 0 1", true},      // IPv4 in v6
        {"   0: 00000000000000000000000000000000:1F90 0:0 0A 0:0 0:0 0 0 0 1", false},
        {"x: 0100007F:2328 00000000:0000 07 0:0 0:0 0 1000 0 1", false},  // slot
    };
    for (const auto& [line, ipv6] : lines) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(ParseProcNetLine(line, ipv6).has_value());
    }
}
#endif

// Writes a table as Windows lays it out: a little-endian count, then rows of the table's layout.
class TableWriter {
public:
    // The count is written as given and never adjusted to the rows added, so a test can make a
    // table claim more or fewer rows than it holds.
    explicit TableWriter(OwnerTable table, std::uint32_t count)
        : layout_(LayoutOf(table)), tcp_(table == OwnerTable::kTcp4 || table == OwnerTable::kTcp6) {
        Put32(0, count);
    }
    // One row: its address bytes (4 or 16), port, owner and state (TCP).
    TableWriter& Row(std::vector<std::uint8_t> address, std::uint16_t port, std::uint32_t pid,
                     std::uint32_t state = 2) {
        const std::size_t start = bytes.size();
        // The filler is not zero, so a reader that took a field from the wrong offset would get a
        // conspicuous value instead of a plausible 0.
        bytes.resize(start + layout_.size, 0xEE);
        std::copy(address.begin(), address.end(),
                  bytes.begin() + static_cast<long>(start + layout_.localAddress));
        // The port is stored high byte first, unlike the other numbers of the row: 9000 becomes
        // 0x23 0x28.
        bytes[start + layout_.localPort] = static_cast<std::uint8_t>(port >> 8);
        bytes[start + layout_.localPort + 1] = static_cast<std::uint8_t>(port);
        Put32(start + layout_.owningPid, pid);
        // UDP rows have no state field, so the layout's offset for it may be used for TCP tables
        // only.
        if (tcp_) Put32(start + layout_.state, state);
        return *this;
    }
    std::vector<std::uint8_t> bytes;

private:
    void Put32(std::size_t at, std::uint32_t value) {
        // Grows the buffer only for the count at the very start; Row has already made room for its
        // fields.
        if (bytes.size() < at + 4) bytes.resize(at + 4);
        // Lowest byte first, whatever the machine running the test: 4242, which is 0x1092, becomes
        // 92 10 00 00.
        for (int i = 0; i < 4; ++i)
            bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    OwnerRowLayout layout_;
    bool tcp_;
};

const std::vector<std::uint8_t> kLoopback4 = {127, 0, 0, 1};
// Parentheses are needed here: they give sixteen zero bytes, while braces would give a vector of
// the two values 16 and 0.
const std::vector<std::uint8_t> kAny6(16, 0);
// The IPv4-mapped form: ten zero bytes, two of 0xFF, then the four bytes of 127.0.0.1.
const std::vector<std::uint8_t> kMapped6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
const std::vector<std::uint8_t> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST(SocketTables, OwnerPidTablesGiveEachRowAsIpv4ReachesIt) {
    for (const OwnerTable table : {OwnerTable::kTcp4, OwnerTable::kUdp4}) {
        TableWriter writer(table, 2);
        writer.Row(kLoopback4, 9000, 4242).Row({0, 0, 0, 0}, 9001, 7);
        const std::vector<OwnerRow> rows = ReadOwnerTable(writer.bytes, table);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].local, (Ipv4Listener{0x7F000001, 9000}));
        EXPECT_EQ(rows[0].owningPid, 4242u);
        EXPECT_EQ(rows[1].local, (Ipv4Listener{0, 9001}));
        EXPECT_EQ(rows[1].owningPid, 7u);
    }
    for (const OwnerTable table : {OwnerTable::kTcp6, OwnerTable::kUdp6}) {
        TableWriter writer(table, 3);
        writer.Row(kAny6, 9000, 1).Row(kMapped6, 9001, 2).Row(kLoopback6, 9002, 3);
        const std::vector<OwnerRow> rows = ReadOwnerTable(writer.bytes, table);
        ASSERT_EQ(rows.size(), 2u) << "::1 takes no IPv4";
        EXPECT_EQ(rows[0].local, (Ipv4Listener{0, 9000}));
        EXPECT_EQ(rows[1].local, (Ipv4Listener{0x7F000001, 9001}));
        EXPECT_EQ(rows[1].owningPid, 2u);
    }
    TableWriter tcp(OwnerTable::kTcp6, 1);
    // Uses state 5 because it differs from the writer's default of 2, so the value read must come
    // from this row.
    tcp.Row(kAny6, 80, 9, 5);
    EXPECT_EQ(ReadOwnerTable(tcp.bytes, OwnerTable::kTcp6).at(0).state, 5u);
}

TEST(SocketTables, AnOwnerPidTableGivesNoMoreRowsThanItsBytesHold) {
    // The count claims a million rows while the bytes hold one whole row and one that lacks its
    // last byte. The reader must stop at the bytes and drop the partial row.
    TableWriter writer(OwnerTable::kUdp4, 1000000);
    writer.Row(kLoopback4, 9000, 1).Row(kLoopback4, 9001, 2);
    writer.bytes.resize(writer.bytes.size() - 1);  // the second row cut
    EXPECT_EQ(ReadOwnerTable(writer.bytes, OwnerTable::kUdp4).size(), 1u);
    // Two bytes are too few even for the four-byte count, which gives an empty result.
    EXPECT_TRUE(ReadOwnerTable(std::vector<std::uint8_t>{1, 0}, OwnerTable::kTcp4).empty());
    TableWriter none(OwnerTable::kTcp4, 0);
    // The opposite case: a whole row is present but the count says 0, so it must not be reported.
    // Both the count and the bytes limit the result.
    none.Row(kLoopback4, 9000, 1);
    EXPECT_TRUE(ReadOwnerTable(none.bytes, OwnerTable::kTcp4).empty());
}

}  // namespace
}  // namespace bridge::platform
