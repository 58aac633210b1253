#include "platform/port_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <string_view>

namespace bridge::platform {

namespace {
constexpr unsigned kStateListen = 0x0A;
// The kernel keeps only the first 15 bytes of the executable file name as a process's comm.
constexpr std::size_t kCommLength = 15;
// Far more lines than a desktop's socket tables hold; the read stops there.
constexpr int kMaxTableLines = 65536;

// The inode of the socket listening on `address`:`port` (or on every address) in one of
// /proc/net/tcp's tables, or 0. Lines read "sl local_address rem_address st ... inode", the
// addresses as hexadecimal in the kernel's byte order, which for IPv4 is network order printed as
// a native 32-bit number (proc(5), "/proc/net/tcp").
unsigned long ListenerInode(const char* table, std::uint32_t address, std::uint16_t port,
                            bool ipv6) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // the header
    for (int count = 0; count < kMaxTableLines && std::getline(file, line); ++count) {
        char local[64] = {};
        unsigned localPort = 0;
        unsigned state = 0;
        unsigned long inode = 0;
        if (std::sscanf(line.c_str(), " %*d: %63[0-9A-Fa-f]:%x %*s %x %*s %*s %*s %*d %*d %lu",
                        local, &localPort, &state, &inode) != 4 ||
            state != kStateListen || localPort != port) {
            continue;
        }
        const std::string_view text(local);
        if (ipv6) {
            // Only a listener on every address ("::") also takes IPv4 connections to `address`.
            if (text.find_first_not_of('0') == std::string_view::npos) return inode;
            continue;
        }
        std::uint32_t raw = 0;
        if (text.size() != 8 || std::sscanf(local, "%x", &raw) != 1) continue;
        std::uint32_t listening = 0;
        std::memcpy(&listening, &raw, sizeof raw);  // raw holds the address's bytes in order
        const auto* bytes = reinterpret_cast<const unsigned char*>(&listening);
        const std::uint32_t host = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                                   std::uint32_t{bytes[2]} << 8 | bytes[3];
        if (host == 0 || host == address) return inode;
    }
    return 0;
}

// Whether process directory `pid` holds a descriptor for socket `link` ("socket:[inode]").
bool HoldsSocket(int procFd, const char* pid, const std::string& link) {
    const std::string fdPath = std::string(pid) + "/fd";
    const int fdFolder = ::openat(procFd, fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdFolder < 0) return false;  // another user's process
    DIR* descriptors = ::fdopendir(fdFolder);
    if (descriptors == nullptr) {
        ::close(fdFolder);
        return false;
    }
    bool found = false;
    char target[64];
    while (const dirent* entry = ::readdir(descriptors)) {
        const ssize_t length = ::readlinkat(fdFolder, entry->d_name, target, sizeof target);
        if (length > 0 && std::string_view(target, static_cast<std::size_t>(length)) == link) {
            found = true;
            break;
        }
    }
    ::closedir(descriptors);
    return found;
}

// The process's executable file name: its comm, which Wine sets to the Windows program's name,
// or the executable's base name where comm may have been cut at 15 bytes.
std::string ProcessName(int procFd, const char* pid) {
    std::ifstream comm(std::string("/proc/") + pid + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.size() < kCommLength) return name;
    char path[4096];
    const std::string exe = std::string(pid) + "/exe";
    const ssize_t length = ::readlinkat(procFd, exe.c_str(), path, sizeof path);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return name;
    std::string_view target(path, static_cast<std::size_t>(length));
    const std::size_t slash = target.rfind('/');
    if (slash != std::string_view::npos) target.remove_prefix(slash + 1);
    return target.starts_with(name) ? std::string(target) : name;
}
}  // namespace

std::optional<std::string> ListeningProcessName(std::uint32_t address, std::uint16_t port) {
    try {
        unsigned long inode = ListenerInode("/proc/net/tcp", address, port, false);
        if (inode == 0) inode = ListenerInode("/proc/net/tcp6", address, port, true);
        if (inode == 0) return std::nullopt;  // none, or in another network namespace
        const std::string link = "socket:[" + std::to_string(inode) + "]";
        const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (procFd < 0) return std::nullopt;
        DIR* processes = ::fdopendir(procFd);
        if (processes == nullptr) {
            ::close(procFd);
            return std::nullopt;
        }
        std::optional<std::string> name;
        while (const dirent* entry = ::readdir(processes)) {
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
            if (HoldsSocket(procFd, entry->d_name, link)) {
                name = ProcessName(procFd, entry->d_name);
                if (name->empty()) name.reset();
                break;
            }
        }
        ::closedir(processes);
        return name;
    } catch (const std::exception&) {  // out of memory
        return std::nullopt;
    }
}

}  // namespace bridge::platform
