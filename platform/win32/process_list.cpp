#include "platform/process_list.h"

#include <cstdio>
#include <string>

#include "platform/win32/windows_include.h"
// After <windows.h>, which it needs.
#include <tlhelp32.h>

namespace bridge::platform {

const char* const kSteamVrServerName = "vrserver.exe";

namespace {
// Executable names are ASCII, so widening them byte by byte is exact.
std::wstring Widen(std::string_view ascii) { return std::wstring(ascii.begin(), ascii.end()); }

class HandleCloser {
public:
    explicit HandleCloser(HANDLE handle) : handle_(handle) {}
    ~HandleCloser() { ::CloseHandle(handle_); }
    HandleCloser(const HandleCloser&) = delete;
    HandleCloser& operator=(const HandleCloser&) = delete;

private:
    HANDLE handle_;
};

// True when process `processId` still runs and its image file is named `name` exactly: the
// answer a snapshot walk would give for that process.
bool StillRunsAs(DWORD processId, const std::wstring& name) {
    HANDLE process =
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, processId);
    if (process == nullptr) return false;
    HandleCloser closer(process);
    // An ended process whose handle somebody still holds can be opened, but is not in a snapshot.
    if (::WaitForSingleObject(process, 0) != WAIT_TIMEOUT) return false;
    wchar_t image[MAX_PATH * 4];
    DWORD length = MAX_PATH * 4;
    if (!::QueryFullProcessImageNameW(process, 0, image, &length)) return false;
    const std::wstring_view path(image, length);
    const std::size_t slash = path.find_last_of(L"\\/");
    const std::wstring_view fileName = slash == path.npos ? path : path.substr(slash + 1);
    return fileName == name;
}

// One walk over a fresh snapshot, stopping at the first process named `name` exactly. szExeFile is
// "the name of the executable file for the process", without its folder (PROCESSENTRY32W,
// learn.microsoft.com/windows/win32/api/tlhelp32/ns-tlhelp32-processentry32w): SteamVR's
// vrserver.exe and Resonite's Resonite.exe are found by that name.
bool WalkSnapshot(const std::wstring& name, DWORD& foundId) {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        std::printf("CreateToolhelp32Snapshot fail!!\n\n");
        std::fflush(stdout);
        return false;
    }
    HandleCloser closer(snapshot);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!::Process32FirstW(snapshot, &entry)) {
        std::printf("Process32FirstW fail!!\n\n");
        std::fflush(stdout);
        return false;
    }
    do {
        if (name == entry.szExeFile) {
            foundId = entry.th32ProcessID;
            return true;
        }
    } while (::Process32NextW(snapshot, &entry));
    return false;
}
}  // namespace

// Remembers the process found by the last walk, checked first on the next call.
class ProcessFinder::Implementation {
public:
    std::optional<ProcessId> Find(std::string_view name);

private:
    std::wstring name_;
    DWORD processId_ = 0;
};

std::optional<ProcessId> ProcessFinder::Implementation::Find(std::string_view name) {
    // Every executable has a file name, but a snapshot taken while another process starts can
    // list that one with none yet: szExeFile empty (Microsoft Learn, "PROCESSENTRY32W structure
    // (tlhelp32.h)", documents no rule against it; seen under Wine).
    if (name.empty()) return std::nullopt;
    const std::wstring wideName = Widen(name);
    if (processId_ != 0 && name_ == wideName && StillRunsAs(processId_, wideName)) {
        return processId_;
    }
    DWORD foundId = 0;
    const bool running = WalkSnapshot(wideName, foundId);
    name_ = running ? wideName : std::wstring();
    processId_ = running ? foundId : 0;
    if (!running) return std::nullopt;
    return foundId;
}

ProcessFinder::ProcessFinder() : impl_(std::make_unique<Implementation>()) {}
ProcessFinder::~ProcessFinder() = default;

std::optional<ProcessId> ProcessFinder::Find(std::string_view name) { return impl_->Find(name); }

bool IsProcessRunning(std::string_view name) { return FindProcess(name).has_value(); }

std::optional<ProcessId> FindProcess(std::string_view name) {
    static ProcessFinder finder;
    return finder.Find(name);
}

}  // namespace bridge::platform
