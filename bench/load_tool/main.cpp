// Drives the real, running bridge over loopback and measures what a user feels: throughput, loss,
// added latency, CPU time and memory. Beside it, in the same run, a baseline relay that does the
// same socket work and nothing else stands for the physical limit of this machine; every figure
// is reported for both and as a ratio. Everything it starts ends by itself: the bridge with the
// stand-in SteamVR server, which has a lifetime, and the relay and the idle processes likewise.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "load_tool/load_tool.h"
#include "support/child_process.h"
#include "tools/tool_options.h"
#include "wire/packet_format.h"

namespace bridge::load {
namespace {

using Clock = std::chrono::steady_clock;
using Nanoseconds = std::int64_t;

constexpr char kUsage[] =
    "usage: bridge_load_tool [options]\n"
    "Starts the bridge (with a stand-in SteamVR server) and a baseline relay that does the same\n"
    "socket work and nothing else, drives both over loopback and reports throughput, loss,\n"
    "latency, CPU time and peak memory side by side. The bridge takes the tracking port 29765.\n"
    "  --scenarios LIST   comma-separated: max,20k,realistic,idle (default: all four)\n"
    "  --runs N           runs of every scenario and target, medians reported (default 5)\n"
    "  --max-seconds S    length of the as-fast-as-possible run (default 3)\n"
    "  --rate-seconds S   length of the 20,000 packets/s run (default 5)\n"
    "  --realistic-seconds S  length of the 90 face + 90 body packets/s run (default 20)\n"
    "  --idle-seconds S   length of the idle measurement (default 10)\n"
    "  --idle-processes N other processes running during the idle measurement (default 500)\n"
    "  --samples DIR      write the latencies (microseconds) of every scenario to DIR\n"
    "  --nice N           run the tool, the bridge and the relay at this niceness (-20 to 19),\n"
    "                     to shield the measurement from unrelated work on a shared machine\n"
    "  --bridge PATH      the bridge program (default: the one built beside this tool)\n"
    "  --vrserver PATH    the stand-in SteamVR server (default: the one built beside this tool)\n"
    "  --take FILE        the realistic face packets carry the weights of this Live Link Face\n"
    "                     take (CSV), frame after frame, instead of zeros (e.g.\n"
    "                     tools/takes/alex_rom_3-excerpt.csv); weights 0 and 1 still carry tags\n"
    "  --help             this text\n";

// A temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "bridge-load-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// Stops a child politely, then for good; lets it end on its own first when it is about to.
void Stop(fixtures::ChildProcess& child) {
    child.Signal(SIGTERM);
    if (!child.Wait(std::chrono::seconds(5))) child.Signal(SIGKILL);
    child.Wait(std::chrono::seconds(5));
}

std::string Tail(const fs::path& file, std::size_t lines) {
    std::vector<std::string> all;
    std::ifstream stream(file);
    for (std::string line; std::getline(stream, line);) all.push_back(line);
    std::string text;
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) {
        text += "    " + all[i] + "\n";
    }
    return text;
}

fs::path SelfPath() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self;
}

std::optional<Options> ParseOptions(int argc, char** argv, int& exitCode) {
    Options options;
    tools::OptionWalker walker(argc, argv);
    exitCode = 2;
    while (walker.Next()) {
        const std::string_view name = walker.Name();
        std::optional<double> number;
        if (name == "--help" || name == "-h") {
            std::fputs(kUsage, stdout);
            exitCode = 0;
            return std::nullopt;
        } else if (name == "--scenarios") {
            options.scenarios.clear();
            std::string list(walker.Value());
            std::istringstream items(list);
            for (std::string item; std::getline(items, item, ',');) {
                if (item != "max" && item != "20k" && item != "realistic" && item != "idle") {
                    std::fprintf(stderr, "bridge_load_tool: unknown scenario %s\n", item.c_str());
                    return std::nullopt;
                }
                options.scenarios.push_back(item);
            }
            continue;
        } else if (name == "--samples") {
            options.samples = std::string(walker.Value());
            continue;
        } else if (name == "--bridge") {
            options.bridge = std::string(walker.Value());
            continue;
        } else if (name == "--vrserver") {
            options.vrserver = std::string(walker.Value());
            continue;
        } else if (name == "--take") {
            options.take = std::string(walker.Value());
            continue;
        } else if (name == "--runs") {
            number = tools::ParseNumber(walker.Value(), 1.0, 100.0);
            if (number) options.runs = static_cast<int>(*number);
        } else if (name == "--nice") {
            number = tools::ParseNumber(walker.Value(), -20.0, 19.0);
            if (number) options.niceness = static_cast<int>(*number);
        } else if (name == "--idle-processes") {
            number = tools::ParseNumber(walker.Value(), 0.0, 5000.0);
            if (number) options.idleProcesses = static_cast<int>(*number);
        } else if (name == "--max-seconds" || name == "--rate-seconds" ||
                   name == "--realistic-seconds" || name == "--idle-seconds") {
            number = tools::ParseNumber(walker.Value(), 0.5, 600.0);
            if (number) {
                (name == "--max-seconds"    ? options.maxSeconds
                 : name == "--rate-seconds" ? options.rateSeconds
                 : name == "--idle-seconds" ? options.idleSeconds
                                            : options.realisticSeconds) = *number;
            }
        } else {
            std::fprintf(stderr, "bridge_load_tool: unknown option %.*s\n%s",
                         static_cast<int>(name.size()), name.data(), kUsage);
            return std::nullopt;
        }
        if (!number) {
            std::fprintf(stderr, "bridge_load_tool: %.*s needs a valid value (see --help)\n",
                         static_cast<int>(name.size()), name.data());
            return std::nullopt;
        }
    }
    return options;
}

int Run(const Options& options) {
    std::optional<tools::Take> take;
    if (!options.take.empty()) {
        std::string error;
        take = tools::ReadTake(options.take, error);
        if (!take) {
            std::fprintf(stderr, "bridge_load_tool: cannot read the take %s: %s\n",
                         options.take.c_str(), error.c_str());
            return 2;
        }
    }
    const std::vector<Scenario> scenarios = ChosenScenarios(options, take ? &*take : nullptr);
    double plannedSeconds = 60;
    for (const Scenario& scenario : scenarios)
        plannedSeconds += 2 * (scenario.seconds + 2) * options.runs;
    const std::string lifetime = std::to_string(static_cast<int>(plannedSeconds * 2));

    if (!PortIsFree(wire::kTrackingPort)) {
        // Another bridge, or an end-to-end test in progress; give it a little while.
        if (!fixtures::WaitUntil([] { return PortIsFree(wire::kTrackingPort); },
                                 std::chrono::seconds(30))) {
            std::fprintf(stderr, "bridge_load_tool: port %d is taken; is a bridge running?\n",
                         wire::kTrackingPort);
            return 1;
        }
    }

    // Set before any thread or child starts, so that all of them inherit it.
    if (options.niceness && ::setpriority(PRIO_PROCESS, 0, *options.niceness) != 0) {
        std::fprintf(stderr, "bridge_load_tool: cannot set niceness %d: %s\n", *options.niceness,
                     std::strerror(errno));
        return 1;
    }
    const Clock::time_point origin = Clock::now();
    Measurement measurement(origin);
    const TempFolder folder;
    const fs::path work = folder.Path() / "work";
    fs::create_directories(work);
    std::ofstream(work / "Tracking.ini")
        << "[Function]\noscport=" << measurement.OscPort()
        << "\ndriverport=" << measurement.DriverPort() << "\nthirdport=" << measurement.ThirdPort()
        << "\nmergetype=0\nloglevel=2\n";

    fixtures::ChildProcess vrserver({options.vrserver.string(), "--seconds", lifetime});
    fixtures::ChildProcess bridge(
        {options.bridge.string(), "-lumo"},
        fixtures::LaunchOptions{work,
                                {{"XDG_DATA_HOME", (folder.Path() / "data").string()}},
                                folder.Path() / "bridge.out"});
    const fs::path relayOutput = folder.Path() / "relay.out";
    fixtures::ChildProcess relay(
        {SelfPath().string(), kRelayOption, "--osc-port", std::to_string(measurement.OscPort()),
         "--driver-port", std::to_string(measurement.DriverPort()), "--seconds", lifetime},
        fixtures::LaunchOptions{".", {}, relayOutput});

    Target bridgeTarget{"bridge", bridge.Pid(), wire::kTrackingPort};
    Target baselineTarget{"baseline", relay.Pid(), 0};
    fixtures::WaitUntil(
        [&] {
            std::ifstream output(relayOutput);
            std::string word;
            return output >> word >> baselineTarget.port && word == "port";
        },
        std::chrono::seconds(5));
    const fs::path log = folder.Path() / "data" / "Vantaro" / "lumo_et_ft_bt_bridge.log";
    if (baselineTarget.port == 0 || !measurement.Probe(baselineTarget, std::chrono::seconds(5))) {
        std::fprintf(stderr, "bridge_load_tool: the baseline relay does not answer\n");
        return 1;
    }
    if (!measurement.Probe(bridgeTarget, std::chrono::seconds(10))) {
        std::fprintf(stderr, "bridge_load_tool: the bridge does not answer. Its log:\n%s",
                     Tail(log, 10).c_str());
        return 1;
    }

    std::printf("bridge_load_tool: bridge pid %d on port %d, baseline relay pid %d on port %d\n",
                bridge.Pid(), bridgeTarget.port, relay.Pid(), baselineTarget.port);
    std::printf("collector receive buffers: %d bytes; niceness %d; load average at start: %.2f\n",
                measurement.ReceiveBufferSize(), ::getpriority(PRIO_PROCESS, 0), LoadAverage());
    std::fflush(stdout);

    std::vector<std::unique_ptr<fixtures::ChildProcess>> others;
    Results results;
    for (int run = 0; run < options.runs; ++run) {
        for (const Scenario& scenario : scenarios) {
            if (scenario.name == "idle" && others.empty()) {
                for (int i = 0; i < options.idleProcesses; ++i) {
                    others.push_back(std::make_unique<fixtures::ChildProcess>(
                        std::vector<std::string>{"/bin/sleep", lifetime}));
                }
            }
            // Alternate which target goes first, so that a drift in the machine's load does not
            // always favour the same one.
            const Target* order[2] = {&bridgeTarget, &baselineTarget};
            if (run % 2 == 1) std::swap(order[0], order[1]);
            if (scenario.together) {
                const auto figures = measurement.Measure(order, scenario);
                for (std::size_t t = 0; t < 2; ++t) {
                    results[scenario.name][order[t]->name].push_back(figures[t]);
                }
            } else {
                for (const Target* target : order) {
                    const Target* const one[] = {target};
                    results[scenario.name][target->name].push_back(
                        measurement.Measure(one, scenario)[0]);
                }
            }
            const Figures& b = results[scenario.name]["bridge"].back();
            const Figures& r = results[scenario.name]["baseline"].back();
            std::fprintf(
                stderr,
                "run %d %-9s bridge %8.0f/s lost %6llu p99 %8.1fus cpu %7.4f%% (stat %5.2f%%)"
                " | baseline %8.0f/s lost %6llu p99 %8.1fus cpu %7.4f%%  load %.2f\n",
                run + 1, scenario.name.c_str(), b.throughput,
                static_cast<unsigned long long>(b.lost), b.p99, 100 * b.cpuShare,
                100 * b.statCpuShare, r.throughput, static_cast<unsigned long long>(r.lost), r.p99,
                100 * r.cpuShare, LoadAverage());
        }
    }
    const long bridgeKiB = PeakResidentKiB(bridge.Pid());
    const long relayKiB = PeakResidentKiB(relay.Pid());
    others.clear();

    for (const Scenario& scenario : scenarios) {
        PrintScenario(scenario, results[scenario.name]);
        if (!options.samples.empty()) {
            fs::create_directories(options.samples);
            for (const char* target : {"bridge", "baseline"}) {
                WriteSamples(options.samples, scenario.name + "-" + target,
                             results[scenario.name][target]);
            }
        }
    }
    std::printf("\npeak resident memory (VmHWM): bridge %.2f MiB, baseline %.2f MiB, ratio %.2f\n",
                double(bridgeKiB) / 1024.0, double(relayKiB) / 1024.0,
                relayKiB > 0 ? double(bridgeKiB) / double(relayKiB) : 0.0);
    PrintTargets(results, bridgeKiB);
    std::printf("load average at end: %.2f\n", LoadAverage());

    Stop(relay);
    Stop(bridge);
    Stop(vrserver);
    if (!fixtures::ReadFile(log).empty() &&
        fixtures::ReadFile(log).find("[error]") != std::string::npos) {
        std::printf("note: the bridge logged errors:\n%s", Tail(log, 5).c_str());
    }
    return 0;
}

}  // namespace
}  // namespace bridge::load

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == bridge::load::kRelayOption) {
        return bridge::load::RunRelay(argc, argv);
    }
    int exitCode = 0;
    const auto options = bridge::load::ParseOptions(argc, argv, exitCode);
    if (!options) return exitCode;
    try {
        return bridge::load::Run(*options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bridge_load_tool: %s\n", error.what());
        return 1;
    }
}