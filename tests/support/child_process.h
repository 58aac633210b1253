#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/wait_until.h"

namespace bridge::fixtures {

struct LaunchOptions {
    std::filesystem::path workingDirectory = ".";
    // Variables set for the child (an empty value removes the variable); the rest is inherited.
    std::map<std::string, std::string> environment;
    // Where the child's standard output and error go; /dev/null when empty.
    std::filesystem::path outputFile;
    // Where its standard error goes instead, when not empty.
    std::filesystem::path errorFile{};
};

// A program started by a test. Killed and reaped on destruction if still running.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& command, const LaunchOptions& options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }
    void Signal(int signal) const;

    // The exit code once the child has ended within `timeout`; nothing if it still runs. A child
    // ended by a signal reports 128 + the signal number.
    std::optional<int> Wait(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
};

std::string ReadFile(const std::filesystem::path& file);

}  // namespace bridge::fixtures
