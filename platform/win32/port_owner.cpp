#include "platform/port_owner.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <vector>

#include "platform/win32/owner_pid_table.h"
// clang-format off
#include "platform/win32/windows_include.h"
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
// clang-format on

namespace bridge::platform {

namespace {
// The layouts read by ReadOwnerTable are the documented structures': "MIB_TCPROW_OWNER_PID
// structure (tcpmib.h)", "MIB_TCP6ROW_OWNER_PID structure (tcpmib.h)", "MIB_UDPROW_OWNER_PID
// structure (udpmib.h)" and "MIB_UDP6ROW_OWNER_PID structure (udpmib.h)", learn.microsoft.com.
static_assert(offsetof(MIB_TCPTABLE_OWNER_PID, table) == kOwnerTableRows);
static_assert(offsetof(MIB_TCP6TABLE_OWNER_PID, table) == kOwnerTableRows);
static_assert(offsetof(MIB_UDPTABLE_OWNER_PID, table) == kOwnerTableRows);
static_assert(offsetof(MIB_UDP6TABLE_OWNER_PID, table) == kOwnerTableRows);
static_assert(sizeof(MIB_TCPROW_OWNER_PID) == 24 && offsetof(MIB_TCPROW_OWNER_PID, dwState) == 0 &&
              offsetof(MIB_TCPROW_OWNER_PID, dwLocalAddr) == 4 &&
              offsetof(MIB_TCPROW_OWNER_PID, dwLocalPort) == 8 &&
              offsetof(MIB_TCPROW_OWNER_PID, dwOwningPid) == 20);
static_assert(sizeof(MIB_TCP6ROW_OWNER_PID) == 56 &&
              offsetof(MIB_TCP6ROW_OWNER_PID, ucLocalAddr) == 0 &&
              offsetof(MIB_TCP6ROW_OWNER_PID, dwLocalPort) == 20 &&
              offsetof(MIB_TCP6ROW_OWNER_PID, dwState) == 48 &&
              offsetof(MIB_TCP6ROW_OWNER_PID, dwOwningPid) == 52);
static_assert(sizeof(MIB_UDPROW_OWNER_PID) == 12 &&
              offsetof(MIB_UDPROW_OWNER_PID, dwLocalAddr) == 0 &&
              offsetof(MIB_UDPROW_OWNER_PID, dwLocalPort) == 4 &&
              offsetof(MIB_UDPROW_OWNER_PID, dwOwningPid) == 8);
static_assert(sizeof(MIB_UDP6ROW_OWNER_PID) == 28 &&
              offsetof(MIB_UDP6ROW_OWNER_PID, ucLocalAddr) == 0 &&
              offsetof(MIB_UDP6ROW_OWNER_PID, dwLocalPort) == 20 &&
              offsetof(MIB_UDP6ROW_OWNER_PID, dwOwningPid) == 24);

// A few tries: a table may grow between asking its size and reading it.
constexpr int kTableTries = 4;
constexpr DWORD kTcpStateListen = 2;  // MIB_TCP_STATE_LISTEN

// One table's bytes: the size needed comes back in the size argument with
// ERROR_INSUFFICIENT_BUFFER. "GetExtendedTcpTable function (iphlpapi.h)" with
// TCP_TABLE_OWNER_PID_LISTENER ("TCP_TABLE_CLASS enumeration"), and "GetExtendedUdpTable function
// (iphlpapi.h)", learn.microsoft.com/windows/win32/api/iphlpapi/nf-iphlpapi-getextendedudptable,
// with UDP_TABLE_OWNER_PID ("UDP_TABLE_CLASS enumeration"), for AF_INET or AF_INET6.
template <typename Read>
std::vector<std::uint8_t> TableBytes(Read read) {
    std::vector<std::uint8_t> bytes;
    DWORD size = 0;
    for (int attempt = 0; attempt < kTableTries; ++attempt) {
        bytes.resize(size);
        const DWORD result = read(bytes.empty() ? nullptr : bytes.data(), &size);
        if (result == NO_ERROR) {
            bytes.resize(std::min<std::size_t>(bytes.size(), size));
            return bytes;
        }
        if (result != ERROR_INSUFFICIENT_BUFFER) break;
    }
    return {};
}

std::vector<OwnerRow> TcpListeners(ULONG family) {
    return ReadOwnerTable(TableBytes([&](void* table, DWORD* size) {
                              return ::GetExtendedTcpTable(table, size, FALSE, family,
                                                           TCP_TABLE_OWNER_PID_LISTENER, 0);
                          }),
                          family == AF_INET6 ? OwnerTable::kTcp6 : OwnerTable::kTcp4);
}

std::vector<OwnerRow> UdpSockets(ULONG family) {
    return ReadOwnerTable(TableBytes([&](void* table, DWORD* size) {
                              return ::GetExtendedUdpTable(table, size, FALSE, family,
                                                           UDP_TABLE_OWNER_PID, 0);
                          }),
                          family == AF_INET6 ? OwnerTable::kUdp6 : OwnerTable::kUdp4);
}
}  // namespace

std::optional<std::vector<Ipv4Listener>> ListenersOfUdpPortHolders(std::uint16_t udpPort) {
    try {
        // Process id 0 is the idle process, which holds no socket: a table that gives 0 does not
        // know the owner (Wine gives 0 for the sockets of programs that are not its own). Only
        // the sockets of the best rank present receive what is sent to 127.0.0.1.
        std::vector<std::uint32_t> holders;
        int bestRank = 0;
        for (const ULONG family : {AF_INET, AF_INET6}) {
            for (const OwnerRow& row : UdpSockets(family)) {
                const int rank = LoopbackRank(row.local, family == AF_INET6, udpPort);
                if (row.owningPid == 0 || rank == 0 || rank < bestRank) continue;
                if (rank > bestRank) holders.clear();
                bestRank = rank;
                holders.push_back(row.owningPid);
            }
        }
        std::vector<Ipv4Listener> listeners;
        if (holders.empty()) return listeners;
        for (const ULONG family : {AF_INET, AF_INET6}) {
            for (const OwnerRow& row : TcpListeners(family)) {
                if (row.state == kTcpStateListen &&
                    std::find(holders.begin(), holders.end(), row.owningPid) != holders.end() &&
                    std::find(listeners.begin(), listeners.end(), row.local) == listeners.end()) {
                    listeners.push_back(row.local);
                }
            }
        }
        return listeners;
    } catch (const std::exception&) {  // out of memory
        return std::nullopt;
    }
}

}  // namespace bridge::platform
