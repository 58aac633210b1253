// The scenarios: the loads the tool can drive, and the choice of them.
#include <algorithm>
#include <cmath>

#include "load_tool/load_tool.h"

namespace bridge::load {

std::vector<Scenario> ChosenScenarios(const Options& options, const tools::Take* take) {
    const Scenario all[] = {
        {"max", "face packets as fast as possible, to one at a time", INFINITY, 0,
         options.maxSeconds},
        {"20k", "20,000 face packets per second, to one at a time", 20000, 0, options.rateSeconds},
        {"realistic",
         take ? "90 face (a recorded face) and 90 body packets per second, to both at once"
              : "90 face and 90 body packets per second, to both at once",
         90, 90, options.realisticSeconds, true, take},
        {"idle", "no packets, SteamVR present, other processes running; both at once", 0, 0,
         options.idleSeconds, true},
    };
    std::vector<Scenario> chosen;
    for (const Scenario& scenario : all) {
        if (std::find(options.scenarios.begin(), options.scenarios.end(), scenario.name) !=
            options.scenarios.end()) {
            chosen.push_back(scenario);
        }
    }
    return chosen;
}

}  // namespace bridge::load
