// Feeds arbitrary text and bytes to the readers of the systems' socket tables: the first byte
// chooses Linux's /proc/net line reader (IPv4 or IPv6 table), whose input is cut into lines, or
// one of Windows' owner-PID table layouts, whose input is the table's bytes. Checks that what
// they accept holds together: no more rows than the bytes hold, and IPv4 as an IPv4 client
// reaches it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/posix/proc_net_table.h"
#include "platform/win32/owner_pid_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace bridge::platform;
    if (size == 0) return 0;
    const unsigned choice = data[0] % 6;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    if (choice < 2) {
        std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
        while (!text.empty()) {
            const std::size_t end = std::min(text.find('\n'), text.size());
            const std::optional<ProcNetSocket> socket =
                ParseProcNetLine(text.substr(0, end), choice == 1);
            if (socket) {
                if (socket->state > 0xFF) std::abort();
                const std::optional<Ipv4Listener> local = AsIpv4(*socket);
                if (local && local->port != socket->localPort) std::abort();
                if (choice == 0 && !local) std::abort();  // every IPv4 row reaches IPv4
            }
            text.remove_prefix(std::min(end + 1, text.size()));
        }
        return 0;
    }
    const OwnerTable table = static_cast<OwnerTable>(choice - 2);
    const std::vector<OwnerRow> rows = ReadOwnerTable(rest, table);
    const std::size_t fit =
        rest.size() < kOwnerTableRows ? 0 : (rest.size() - kOwnerTableRows) / LayoutOf(table).size;
    if (rows.size() > fit) std::abort();
    return 0;
}
