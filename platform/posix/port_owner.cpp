#include "platform/port_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "platform/posix/proc_net_table.h"

namespace bridge::platform {

namespace {
using Clock = std::chrono::steady_clock;

// Far more lines than a desktop's socket tables hold; the read stops there.
constexpr int kMaxTableLines = 65536;

// Every socket of the table at `path` (e.g. "/proc/net/udp") that `keep` takes; nothing once
// `deadline` has passed (the kernel writes a table of tens of thousands of sockets slowly).
template <typename Keep>
std::optional<std::vector<ProcNetSocket>> ReadTable(const char* path, bool ipv6,
                                                    Clock::time_point deadline, Keep keep) {
    std::vector<ProcNetSocket> sockets;
    std::ifstream file(path);
    std::string line;
    for (int count = 1; count <= kMaxTableLines && std::getline(file, line); ++count) {
        if (count % 256 == 0 && Clock::now() >= deadline) return std::nullopt;
        const std::optional<ProcNetSocket> socket = ParseProcNetLine(line, ipv6);
        if (socket && keep(*socket)) sockets.push_back(*socket);
    }
    return sockets;
}

// The inode of a descriptor's link "socket:[inode]", or 0 for anything else.
std::uint64_t SocketInode(std::string_view link) {
    constexpr std::string_view kPrefix = "socket:[";
    if (!link.starts_with(kPrefix) || !link.ends_with(']')) return 0;
    link.remove_prefix(kPrefix.size());
    link.remove_suffix(1);
    if (link.empty() || link.size() > 19) return 0;
    std::uint64_t inode = 0;
    for (const char c : link) {
        if (c < '0' || c > '9') return 0;
        inode = inode * 10 + static_cast<unsigned>(c - '0');
    }
    return inode;
}

bool Contains(const std::vector<std::uint64_t>& sorted, std::uint64_t inode) {
    return std::binary_search(sorted.begin(), sorted.end(), inode);
}

// Calls `each` with the socket inode of every descriptor of process directory `pid` (under
// `procFd`); false once `deadline` has passed. Another user's process cannot be read and holds
// nothing here.
template <typename Each>
bool EachSocketOf(int procFd, const char* pid, Clock::time_point deadline, Each each) {
    const std::string fdPath = std::string(pid) + "/fd";
    const int fdFolder = ::openat(procFd, fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdFolder < 0) return true;
    // Closed however the walk ends, an exception from `each` (out of memory) included.
    const std::unique_ptr<DIR, int (*)(DIR*)> descriptors(::fdopendir(fdFolder), ::closedir);
    if (!descriptors) {
        ::close(fdFolder);
        return true;
    }
    bool inTime = true;
    char target[64];
    for (unsigned count = 1; const dirent* entry = ::readdir(descriptors.get()); ++count) {
        if (count % 256 == 0 && Clock::now() >= deadline) {
            inTime = false;
            break;
        }
        const ssize_t length = ::readlinkat(fdFolder, entry->d_name, target, sizeof target);
        if (length <= 0) continue;
        const std::uint64_t inode =
            SocketInode(std::string_view(target, static_cast<std::size_t>(length)));
        if (inode != 0) each(inode);
    }
    return inTime;
}
}  // namespace

std::optional<std::vector<Ipv4Listener>> ListenersOfUdpPortHolders(std::uint16_t udpPort) {
    const Clock::time_point deadline = Clock::now() + kOwnerLookupDeadline;
    try {
        // The sockets that receive what is sent to 127.0.0.1:udpPort: those of the best rank.
        // Without one nothing is looked up further, which is the usual case while no game runs.
        std::vector<std::uint64_t> udpInodes;
        int bestRank = 0;
        for (const bool ipv6 : {false, true}) {
            const auto sockets =
                ReadTable(ipv6 ? "/proc/net/udp6" : "/proc/net/udp", ipv6, deadline,
                          [&](const ProcNetSocket& s) { return AsIpv4(s).has_value(); });
            if (!sockets) return std::nullopt;
            for (const ProcNetSocket& socket : *sockets) {
                const int rank = LoopbackRank(*AsIpv4(socket), ipv6, udpPort);
                if (rank == 0 || rank < bestRank) continue;
                if (rank > bestRank) udpInodes.clear();
                bestRank = rank;
                udpInodes.push_back(socket.inode);
            }
        }
        if (udpInodes.empty()) return std::vector<Ipv4Listener>{};
        std::sort(udpInodes.begin(), udpInodes.end());

        struct Listener {
            std::uint64_t inode;
            Ipv4Listener endpoint;
        };
        std::vector<Listener> listeners;
        for (const bool ipv6 : {false, true}) {
            const auto sockets =
                ReadTable(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp", ipv6, deadline,
                          [](const ProcNetSocket& s) {
                              return s.state == kTcpStateListen && AsIpv4(s).has_value();
                          });
            if (!sockets) return std::nullopt;
            for (const ProcNetSocket& socket : *sockets) {
                listeners.push_back({socket.inode, *AsIpv4(socket)});
            }
        }
        std::sort(listeners.begin(), listeners.end(),
                  [](const Listener& a, const Listener& b) { return a.inode < b.inode; });

        // Every process that holds one of the UDP sockets: under Wine the server holds each
        // program's sockets beside the program, and then all of them count.
        const std::unique_ptr<DIR, int (*)(DIR*)> processes(::opendir("/proc"), ::closedir);
        if (!processes) return std::vector<Ipv4Listener>{};
        const int procFd = ::dirfd(processes.get());
        std::vector<bool> held(listeners.size(), false);
        std::vector<std::size_t> ofProcess;
        while (const dirent* entry = ::readdir(processes.get())) {
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
            bool holdsUdp = false;
            ofProcess.clear();
            const bool inTime =
                EachSocketOf(procFd, entry->d_name, deadline, [&](std::uint64_t inode) {
                    if (Contains(udpInodes, inode)) holdsUdp = true;
                    const auto found = std::lower_bound(
                        listeners.begin(), listeners.end(), inode,
                        [](const Listener& l, std::uint64_t i) { return l.inode < i; });
                    if (found != listeners.end() && found->inode == inode) {
                        ofProcess.push_back(static_cast<std::size_t>(found - listeners.begin()));
                    }
                });
            if (!inTime || Clock::now() >= deadline) return std::nullopt;
            if (holdsUdp) {
                for (const std::size_t index : ofProcess) held[index] = true;
            }
        }
        std::vector<Ipv4Listener> result;
        for (std::size_t i = 0; i < listeners.size(); ++i) {
            if (held[i] &&
                std::find(result.begin(), result.end(), listeners[i].endpoint) == result.end()) {
                result.push_back(listeners[i].endpoint);
            }
        }
        return result;
    } catch (const std::exception&) {  // out of memory
        return std::nullopt;
    }
}

}  // namespace bridge::platform
