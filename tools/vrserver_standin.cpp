// Stands in for SteamVR's server process, whose presence is all the bridge looks for: it does
// nothing but live until it is stopped (SIGINT, SIGTERM, Ctrl-C) or its time is up. It prints one
// line once it runs, for whoever must wait until the bridge can see it.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/shutdown_signal.h"
#include "tools/tool_options.h"

namespace {

std::atomic<bool> stopRequested{false};

void OnShutdownRequest() { stopRequested.store(true); }

}  // namespace

int main(int argc, char** argv) {
    using namespace std::chrono;
    std::optional<double> seconds;
    bridge::tools::OptionWalker walker(argc, argv);
    while (walker.Next()) {
        if (walker.Name() == "--seconds") {
            seconds = bridge::tools::ParseNumber(walker.Value(), 0.0, 1e9);
            if (seconds) continue;
        }
        std::fputs(
            "usage: vrserver [--seconds S]\n"
            "A stand-in for SteamVR's server process: lives until stopped, or for S seconds.\n",
            walker.Name() == "--help" ? stdout : stderr);
        return walker.Name() == "--help" ? 0 : 2;
    }
    bridge::platform::InstallShutdownHandler(OnShutdownRequest);
    std::puts("vrserver running");
    std::fflush(stdout);
    const auto end = seconds ? steady_clock::now() +
                                   duration_cast<steady_clock::duration>(duration<double>(*seconds))
                             : steady_clock::time_point::max();
    // A handler may only set the flag, so the wait looks at it a few times a second.
    while (!stopRequested.load() && steady_clock::now() < end) {
        std::this_thread::sleep_until(std::min(end, steady_clock::now() + milliseconds(50)));
    }
    return 0;
}
