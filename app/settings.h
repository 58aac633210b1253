#pragma once

#include <cstdint>

#include <spdlog/logger.h>

namespace bridge::app {

// Read once at start-up from section [Function] of ./Tracking.ini; never changed afterwards.
struct Settings {
    std::int32_t oscport = 9000;
    std::int32_t driverport = 29769;
    std::int32_t thirdport = 29763;
    std::int32_t mergetype = 0;
    std::int32_t loglevel = 2;
    std::int32_t allowremote = 0;  // 1 accepts tracking datagrams from other machines
    std::int32_t nativeeyes = 0;   // 1 adds VRChat's native eye-tracking messages to each bundle
    std::int32_t unifiedexpressions = 0;  // 1 also sends the Unified Expressions parameters
    std::int32_t statusinterval = 60;     // seconds between status lines in the log; 0: none
    std::int32_t avatardiscovery = 1;     // 1 finds VRChat and serves the avatar's own parameters
};

// Reads the settings from ./Tracking.ini, a missing file, section or key giving the default, and
// logs each value at info as it is read; then warns of values that cannot work as meant.
Settings LoadSettings(spdlog::logger& log);

// Warns, one line each, of a port setting outside 1-65535, two destinations on one port, a
// mergetype that sends faces nowhere, and a loglevel, statusinterval or allowremote the bridge
// cannot take as it stands.
void CheckSettings(const Settings& settings, spdlog::logger& log);

}  // namespace bridge::app
