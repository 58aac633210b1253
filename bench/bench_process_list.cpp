#include "platform/process_list.h"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace bridge::platform {
namespace {

namespace fs = std::filesystem;

// Children sleep this long and then end by themselves, should the benchmark be killed.
constexpr const char* kChildLifetimeSeconds = "600";

// The watch loop asks four times a second; the budget is 0.02% of one core.
constexpr double kCallsPerSecond = 4.0;
constexpr double kCoreShareBudget = 0.0002;

pid_t StartSleeper(const fs::path& program) {
    std::string path = program.string();
    std::string seconds = kChildLifetimeSeconds;
    char* arguments[] = {path.data(), seconds.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, arguments, environ) != 0) return -1;
    return pid;
}

void StopAndReap(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Sleeping children that stand for the other processes of a busy desktop; reaped at exit.
class OtherProcesses {
public:
    OtherProcesses() = default;
    OtherProcesses(const OtherProcesses&) = delete;
    OtherProcesses& operator=(const OtherProcesses&) = delete;
    ~OtherProcesses() { Resize(0); }

    void Resize(std::size_t count) {
        while (pids_.size() > count) {
            StopAndReap(pids_.back());
            pids_.pop_back();
        }
        while (pids_.size() < count) {
            const pid_t pid = StartSleeper("/bin/sleep");
            if (pid < 0) return;
            pids_.push_back(pid);
        }
    }

private:
    std::vector<pid_t> pids_;
};

// Copies of /bin/sleep under chosen names in a private folder, one running process each.
class NamedProcesses {
public:
    NamedProcesses() {
        std::string pattern = (fs::temp_directory_path() / "bridge_bench_XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
    }
    NamedProcesses(const NamedProcesses&) = delete;
    NamedProcesses& operator=(const NamedProcesses&) = delete;
    ~NamedProcesses() {
        for (pid_t pid : pids_) StopAndReap(pid);
        std::error_code ignored;
        if (!folder_.empty()) fs::remove_all(folder_, ignored);
    }

    bool Start(const std::string& name) {
        std::error_code error;
        const fs::path program = folder_ / name;
        fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing, error);
        if (error || folder_.empty()) return false;
        const pid_t pid = StartSleeper(program);
        if (pid < 0) return false;
        pids_.push_back(pid);
        return true;
    }

private:
    fs::path folder_;
    std::vector<pid_t> pids_;
};

OtherProcesses otherProcesses;
NamedProcesses namedProcesses;

void ReportAgainstBudget(benchmark::State& state) {
    // CPU time per call * calls per second / budget; below 1 meets the budget.
    state.counters["budget_ratio"] = benchmark::Counter(
        kCoreShareBudget / kCallsPerSecond,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Steady state of the watch loop: the process found by the previous call still runs.
void BM_ProcessRunningHit(benchmark::State& state, const std::string& name) {
    otherProcesses.Resize(static_cast<std::size_t>(state.range(0)));
    if (!IsProcessRunning(name) && !(namedProcesses.Start(name) && IsProcessRunning(name))) {
        state.SkipWithError("the probe process could not be started");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(IsProcessRunning(name));
    ReportAgainstBudget(state);
}

// No such process: every call walks the whole process list.
void BM_ProcessRunningMiss(benchmark::State& state) {
    otherProcesses.Resize(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(IsProcessRunning("bridge_no_such_process"));
    ReportAgainstBudget(state);
}

void HitShortName(benchmark::State& state) { BM_ProcessRunningHit(state, "vrprobe"); }
// 15 bytes and more: every hit also confirms the full name through the executable link.
void HitLongName(benchmark::State& state) {
    BM_ProcessRunningHit(state, "vrprobe_with_a_long_name");
}

BENCHMARK(HitShortName)->Name("BM_ProcessRunningHit")->ArgName("others")->Arg(0);
BENCHMARK(HitLongName)->Name("BM_ProcessRunningHitLongName")->ArgName("others")->Arg(0);
BENCHMARK(BM_ProcessRunningMiss)->ArgName("others")->Arg(0);
BENCHMARK(HitShortName)->Name("BM_ProcessRunningHit")->ArgName("others")->Arg(500);
BENCHMARK(HitLongName)->Name("BM_ProcessRunningHitLongName")->ArgName("others")->Arg(500);
BENCHMARK(BM_ProcessRunningMiss)->ArgName("others")->Arg(500);

}  // namespace
}  // namespace bridge::platform
