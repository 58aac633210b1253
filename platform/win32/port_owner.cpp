#include "platform/port_owner.h"

#include <cstddef>
#include <exception>
#include <vector>

#include "platform/win32/utf8.h"
// clang-format off
#include "platform/win32/windows_include.h"
#include <winsock2.h>
#include <iphlpapi.h>
// clang-format on

namespace bridge::platform {

namespace {
// A few tries: the table may grow between asking its size and reading it.
constexpr int kTableTries = 4;

// The listening IPv4 sockets with their owners' process ids ("GetExtendedTcpTable function
// (iphlpapi.h)" and "TCP_TABLE_CLASS enumeration", learn.microsoft.com:
// TCP_TABLE_OWNER_PID_LISTENER gives MIB_TCPTABLE_OWNER_PID, the size needed in the size argument
// with ERROR_INSUFFICIENT_BUFFER).
std::vector<unsigned char> ListenerTable() {
    std::vector<unsigned char> table;
    DWORD size = 0;
    for (int attempt = 0; attempt < kTableTries; ++attempt) {
        table.resize(size);
        const DWORD result = ::GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size,
                                                   FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (result == NO_ERROR) return table;
        if (result != ERROR_INSUFFICIENT_BUFFER) break;
    }
    return {};
}

// The image file's name of process `processId` ("QueryFullProcessImageNameW function
// (winbase.h)", learn.microsoft.com; PROCESS_QUERY_LIMITED_INFORMATION is enough for it, and is
// granted for most processes of the same user: "Process Security and Access Rights").
std::optional<std::string> ImageName(DWORD processId) {
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (process == nullptr) return std::nullopt;
    wchar_t image[MAX_PATH * 4];
    DWORD length = MAX_PATH * 4;
    const BOOL named = ::QueryFullProcessImageNameW(process, 0, image, &length);
    ::CloseHandle(process);
    if (!named || length == 0) return std::nullopt;
    const std::wstring_view path(image, length);
    const std::size_t slash = path.find_last_of(L"\\/");
    return Utf8FromWide(slash == path.npos ? path : path.substr(slash + 1));
}
}  // namespace

std::optional<std::string> ListeningProcessName(std::uint32_t address, std::uint16_t port) {
    try {
        const std::vector<unsigned char> bytes = ListenerTable();
        if (bytes.size() < sizeof(MIB_TCPTABLE_OWNER_PID)) return std::nullopt;
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(bytes.data());
        const std::size_t rows =
            (bytes.size() - offsetof(MIB_TCPTABLE_OWNER_PID, table)) / sizeof(MIB_TCPROW_OWNER_PID);
        // dwLocalAddr and the low 16 bits of dwLocalPort are in network byte order
        // ("MIB_TCPROW_OWNER_PID structure (tcpmib.h)", learn.microsoft.com).
        for (std::size_t i = 0; i < table->dwNumEntries && i < rows; ++i) {
            const MIB_TCPROW_OWNER_PID& row = table->table[i];
            const std::uint32_t local = ntohl(row.dwLocalAddr);
            if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port ||
                (local != 0 && local != address)) {
                continue;
            }
            return ImageName(row.dwOwningPid);
        }
        return std::nullopt;
    } catch (const std::exception&) {  // out of memory
        return std::nullopt;
    }
}

}  // namespace bridge::platform
