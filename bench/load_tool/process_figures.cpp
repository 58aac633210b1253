// CPU time, wake-ups, dropped datagrams and peak memory of a process, from the system.
#include "load_tool/process_figures.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

namespace bridge::load {

// Reads figures the system keeps for a process or a port, afresh on each call. All but the peak
// memory are running totals, so a caller measures a span by subtracting two readings. This
// function asks the process's CPU clock; the others parse text under /proc. When the source cannot
// be read, CPU times and peak memory come back as -1, wake-ups and drops as 0.
Nanoseconds ProcessCpuTime(pid_t pid) {
    clockid_t clock;
    timespec time{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &time) != 0) return -1;
    return time.tv_sec * 1'000'000'000LL + time.tv_nsec;
}

Nanoseconds ProcessStatCpuTime(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or a ')', so fields are
    // counted from the last one. Skipping two characters lands on the state, field 3.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {  // field 3 is the state
        if (index == 14) utime = std::stoll(field);
        if (index == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    // At 100 ticks per second a tick is 10,000,000 ns, so 7 user and 3 system ticks give
    // 100,000,000.
    return (utime + stime) * (1'000'000'000LL / ::sysconf(_SC_CLK_TCK));
}

std::uint64_t VoluntaryWakeUps(pid_t pid) {
    std::uint64_t total = 0;
    std::error_code error;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) {
                // The label is 24 characters long; matching it at the line's start keeps out the
                // nonvoluntary count.
                total += std::strtoull(line.c_str() + 24, nullptr, 10);
            }
        }
    }
    return total;
}

std::uint64_t SocketDrops(int port) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);
    std::uint64_t drops = 0;
    char portText[8];
    // The table writes ports as four upper-case hex digits after the address: 9000 becomes
    // ":2328".
    std::snprintf(portText, sizeof portText, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, field;
        fields >> slot >> local;
        if (!local.ends_with(portText)) continue;
        std::uint64_t last = 0;
        while (fields >> field) last = std::strtoull(field.c_str(), nullptr, 10);
        drops += last;
    }
    return drops;
}

// Peak resident memory (VmHWM) of process `pid`, in KiB.
long PeakResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

}  // namespace bridge::load
