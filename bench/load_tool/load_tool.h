#pragma once

// The parts of bridge_load_tool: the scenarios it runs, the baseline relay, the measurement of the
// bridge and of the relay, and the report. main.cpp wires them together.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/live_link_take.h"

namespace bridge::load {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Nanoseconds = std::int64_t;

struct Options {
    std::vector<std::string> scenarios = {"max", "20k", "realistic", "idle"};
    int runs = 5;
    double maxSeconds = 3;
    double rateSeconds = 5;
    double realisticSeconds = 20;
    double idleSeconds = 10;
    int idleProcesses = 500;
    std::optional<int> niceness;
    fs::path samples;
    fs::path bridge = BRIDGE_PROGRAM;
    fs::path vrserver = STEAMVR_STANDIN;
    fs::path take;  // empty: the realistic face packets carry no face
};

struct Scenario {
    std::string name;
    std::string title;
    double faceRate = 0;  // packets per second; infinity: as fast as possible
    double bodyRate = 0;
    double seconds = 0;
    // Both targets at once, each with the full load: light loads, where they cannot disturb each
    // other, and where a stall of the machine should hit both alike.
    bool together = false;
    // The recorded face whose weights the face packets carry, frame after frame; null: none.
    const tools::Take* take = nullptr;
};

struct Figures {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
    std::uint64_t receiveDrops = 0;  // dropped by the target's receive socket
    std::uint64_t collectorDrops = 0;
    std::uint64_t strays = 0;
    double seconds = 0;
    double throughput = 0;             // received per second
    double p50 = 0, p99 = 0, max = 0;  // latency, microseconds
    double cpuShare = 0;               // of one core
    double cpuPerPacket = 0;           // microseconds
    double statCpuShare = 0;           // the same from /proc/PID/stat, in clock ticks
    double wakeUps = 0;                // voluntary context switches per second, all threads
    std::vector<double> latencies;
};

struct Target {
    std::string name;
    pid_t pid = -1;
    int port = 0;
};

// Every run's figures, by scenario and by target ("bridge", "baseline").
using Results = std::map<std::string, std::map<std::string, std::vector<Figures>>>;

// scenarios.cpp: the scenarios the options ask for, in the order they run; the realistic one with
// `take`'s face, when there is one (it must outlive them).
std::vector<Scenario> ChosenScenarios(const Options& options, const tools::Take* take);

// relay.cpp
// The relay's own entry, used when the tool starts itself as the baseline process.
inline constexpr char kRelayOption[] = "--relay";
// The baseline relay's main: relays until its time is up or it is stopped.
int RunRelay(int argc, char** argv);
// udp_socket.cpp
bool PortIsFree(int port);
// process_figures.cpp
// Peak resident memory (VmHWM) of process `pid`, in KiB.
long PeakResidentKiB(pid_t pid);

// measurement.cpp, with collector.cpp and sender.h
// Collects what the targets send on (the OSC and driver ports it hands out) on a thread of its
// own, and drives one target or several with a scenario's packets. Throws std::runtime_error when
// its sockets or thread cannot be made.
class Measurement {
public:
    explicit Measurement(Clock::time_point origin);
    ~Measurement();
    Measurement(const Measurement&) = delete;
    Measurement& operator=(const Measurement&) = delete;

    int OscPort() const;
    int DriverPort() const;
    int ThirdPort() const;
    int ReceiveBufferSize() const;
    // Sends probe packets until one comes back through `target`; false after `timeout`.
    bool Probe(const Target& target, std::chrono::milliseconds timeout);
    // Measures `targets` (one, or two together) under `scenario`; figures in the same order.
    std::vector<Figures> Measure(std::span<const Target* const> targets, const Scenario& scenario);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// report.cpp
// The value at `fraction` (0 to 1) of `sorted`, by the nearest-rank rule; 0 when it is empty.
double Percentile(const std::vector<double>& sorted, double fraction);
double LoadAverage();
void PrintScenario(const Scenario& scenario,
                   const std::map<std::string, std::vector<Figures>>& byTarget);
void WriteSamples(const fs::path& folder, const std::string& name,
                  const std::vector<Figures>& runs);
// One line per target with pass or miss, as the performance goals state them.
void PrintTargets(const Results& results, long bridgeKiB);

}  // namespace bridge::load
