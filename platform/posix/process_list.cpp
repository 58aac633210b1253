#include "platform/process_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace bridge::platform {

const char* const kSteamVrServerName = "vrserver";

namespace {

// The kernel keeps only the first 15 bytes of the executable file name as a process's comm.
constexpr std::size_t kCommLength = 15;

// An open file descriptor, closed when it goes out of scope.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { Reset(); }

    int Get() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Reads the start of a small /proc file below `directoryFd`; returns the bytes read (0 on failure).
std::string_view ReadProcFile(int directoryFd, const char* path, char* buffer, std::size_t size) {
    const FileDescriptor file(::openat(directoryFd, path, O_RDONLY | O_CLOEXEC));
    if (!file.IsOpen()) return {};
    const ssize_t count = ::read(file.Get(), buffer, size);
    return std::string_view(buffer, count > 0 ? static_cast<std::size_t>(count) : 0);
}

std::string_view BaseName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether the untruncated executable file name of a process whose comm was cut at 15 bytes equals
// `name`, which begins with that comm. The full name is the base name of the executable, or of
// argv[0] when the executable link cannot be read (another user's process) or names another file
// (started through a symbolic link, as comm keeps the name the program was started under).
bool FullExecutableNameIs(int processFd, std::string_view comm, std::string_view name) {
    char buffer[4096];
    const ssize_t linkLength = ::readlinkat(processFd, "exe", buffer, sizeof buffer);
    if (linkLength > 0 && static_cast<std::size_t>(linkLength) < sizeof buffer) {
        std::string_view target(buffer, static_cast<std::size_t>(linkLength));
        // An executable replaced or removed while it runs keeps its name with this suffix.
        constexpr std::string_view kDeleted = " (deleted)";
        if (target.ends_with(kDeleted)) target.remove_suffix(kDeleted.size());
        if (BaseName(target).starts_with(comm)) return BaseName(target) == name;
    }
    const std::string_view arguments = ReadProcFile(processFd, "cmdline", buffer, sizeof buffer);
    const std::size_t end = arguments.find('\0');
    if (end == std::string_view::npos && arguments.size() == sizeof buffer) return false;
    return BaseName(arguments.substr(0, end)) == name;
}

// True when `stat`, the content of /proc/PID/stat of the process behind `processFd` (its /proc
// directory), shows it alive under the executable file name `name`. Zombies count as not running:
// they have exited and only wait to be reaped.
bool StatShowsNamed(std::string_view stat, int processFd, std::string_view name) {
    // "pid (comm) state ...": comm may itself hold spaces and parentheses, the fields after it not.
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
        close + 2 >= stat.size()) {
        return false;
    }
    const char state = stat[close + 2];
    if (state == 'Z' || state == 'X' || state == 'x') return false;
    const std::string_view comm = stat.substr(open + 1, close - open - 1);
    if (comm.size() < kCommLength) return comm == name;
    // A comm this long may be cut from a longer name: never match on the prefix alone.
    return name.starts_with(comm) && FullExecutableNameIs(processFd, comm, name);
}

bool IsProcessNamed(int processFd, std::string_view name) {
    char buffer[512];
    return StatShowsNamed(ReadProcFile(processFd, "stat", buffer, sizeof buffer), processFd, name);
}

bool IsProcessId(const char* entryName) {
    if (*entryName == '\0') return false;
    for (const char* c = entryName; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
    }
    return true;
}

// A cheap first look for the walk: /proc/PID/comm is much cheaper for the kernel to produce than
// /proc/PID/stat, and almost every process fails already here.
bool CommMayMatch(int procFd, const char* processId, std::string_view name) {
    char path[sizeof(dirent::d_name) + sizeof "/comm"];
    std::snprintf(path, sizeof path, "%s/comm", processId);
    char buffer[64];
    std::string_view comm = ReadProcFile(procFd, path, buffer, sizeof buffer);
    if (comm.ends_with('\n')) comm.remove_suffix(1);
    return comm.size() < kCommLength ? comm == name : name.starts_with(comm);
}

void PrintFailure(const char* line) {
    std::printf("%s", line);
    std::fflush(stdout);
}

}  // namespace

// Remembers the process found by the last call. Its /proc directory, and its stat file opened
// through it, stay bound to that very process: once it is reaped every read through them fails,
// even when its pid has gone to another process. Each read of the open stat file from offset 0
// shows the process as it is now, so the steady state costs one system call instead of three.
class ProcessFinder::Implementation {
public:
    std::optional<ProcessId> Find(std::string_view name);

private:
    bool LastFoundStillNamed(std::string_view name) const;
    void Forget() {
        statFile_.Reset();
        processDirectory_.Reset();
    }

    FileDescriptor processDirectory_;
    FileDescriptor statFile_;
    std::string name_;
    ProcessId processId_ = 0;
};

bool ProcessFinder::Implementation::LastFoundStillNamed(std::string_view name) const {
    if (!statFile_.IsOpen() || name_ != name) return false;
    char buffer[512];
    const ssize_t count = ::pread(statFile_.Get(), buffer, sizeof buffer, 0);
    return count > 0 && StatShowsNamed(std::string_view(buffer, static_cast<std::size_t>(count)),
                                       processDirectory_.Get(), name);
}

std::optional<ProcessId> ProcessFinder::Implementation::Find(std::string_view name) {
    if (name.empty()) return std::nullopt;  // every executable has a file name
    // Steady state: the process found last time still runs under the name asked for.
    if (LastFoundStillNamed(name)) return processId_;
    Forget();

    const std::unique_ptr<DIR, int (*)(DIR*)> processes(::opendir("/proc"), ::closedir);
    if (!processes) {
        PrintFailure("opendir /proc fail!!\n\n");
        return std::nullopt;
    }
    const int procFd = ::dirfd(processes.get());
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(processes.get());
        if (entry == nullptr) {
            if (errno != 0) PrintFailure("readdir /proc fail!!\n\n");
            return std::nullopt;
        }
        if (!IsProcessId(entry->d_name) || !CommMayMatch(procFd, entry->d_name, name)) continue;
        FileDescriptor processFd(
            ::openat(procFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (processFd.IsOpen() && IsProcessNamed(processFd.Get(), name)) {
            statFile_ = FileDescriptor(::openat(processFd.Get(), "stat", O_RDONLY | O_CLOEXEC));
            processDirectory_ = std::move(processFd);
            name_ = name;
            processId_ = static_cast<ProcessId>(std::strtoul(entry->d_name, nullptr, 10));
            return processId_;
        }
    }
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
