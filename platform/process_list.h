#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace bridge::platform {

// Executable file name of SteamVR's server process on this operating system.
extern const char* const kSteamVrServerName;

// True when a process whose executable file name equals `name` exactly (letter case counts, no
// prefix matches) exists now; false when none does or the process list cannot be read, in which
// case one line goes to standard output. Call from one thread only: it remembers the process it
// found last so that the steady state costs almost nothing.
bool IsProcessRunning(std::string_view name);

// The system's identifier of a process.
using ProcessId = std::uint32_t;

// As IsProcessRunning, also naming the process found (the one found last time, while it runs).
std::optional<ProcessId> FindProcess(std::string_view name);

// FindProcess with a memory of its own, for a thread that looks for a process apart from the one
// that calls FindProcess. One thread per finder.
class ProcessFinder {
public:
    ProcessFinder();
    ~ProcessFinder();
    ProcessFinder(const ProcessFinder&) = delete;
    ProcessFinder& operator=(const ProcessFinder&) = delete;

    // As FindProcess, remembering the process found in this finder.
    std::optional<ProcessId> Find(std::string_view name);

private:
    class Implementation;
    std::unique_ptr<Implementation> impl_;
};

}  // namespace bridge::platform
