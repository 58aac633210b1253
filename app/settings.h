#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <spdlog/logger.h>

#include "face/babble_output.h"
#include "face/gaze_mapping.h"

namespace bridge::app {

// Read once at start-up from section [Function] of Tracking.ini; never changed afterwards.
struct Settings {
    std::int32_t oscport = 9000;
    std::int32_t driverport = 29769;
    std::int32_t thirdport = 29763;
    std::int32_t mergetype = 0;
    std::int32_t loglevel = 2;
    std::int32_t allowremote = 0;  // 1 accepts tracking datagrams from other machines
    // VRChat's native eye-tracking messages in each face bundle: 0 never, 1 always, 2 for an
    // avatar found to have no eye parameters of its own.
    std::int32_t nativeeyes = 2;
    std::int32_t unifiedexpressions = 0;  // 1 also sends the Unified Expressions parameters
    std::int32_t statusinterval = 60;     // seconds between status lines in the log; 0: none
    std::int32_t avatardiscovery = 1;     // 1 finds VRChat and serves the avatar's own parameters
    // gazein, gazeout, gazeup, gazedown, gazeleftyaw, gazeleftpitch, gazerightyaw and
    // gazerightpitch as read, in degrees: NaN where the text is no number. UsableGaze gives what
    // the bridge takes.
    face::GazeMapping gaze{};
    // Where the face goes on 127.0.0.1 in Project Babble's form while Resonite runs; 0: never.
    std::int32_t babbleport = face::kDefaultBabblePort;
};

// Reads the settings from Tracking.ini in the working folder or, when there is none, from the one
// beside the program; a missing file, section or key gives the default. Logs each value at info as
// it is read, then which file that was, then warns of values that cannot work as meant.
Settings LoadSettings(spdlog::logger& log);

// Warns, one line each, of a port setting outside 1-65535 and of two destinations on one port,
// among the destinations the mergetype sends to (babbleport 0 sends nowhere); of a mergetype that
// sends faces nowhere; and of a loglevel, statusinterval, allowremote or nativeeyes the bridge
// cannot take as it stands, and of a gaze value that is no number or lies outside its range.
void CheckSettings(const Settings& settings, spdlog::logger& log);

// The gaze mapping as set, with the default in place of each value CheckSettings warns of.
face::GazeMapping UsableGaze(const Settings& settings);

// A gaze setting's text as a number of degrees: digits with an optional sign and decimal point,
// as "35.5", "-3.8" or "+4"; nothing for any other text (a comma, an exponent, "nan").
std::optional<float> ParseDegrees(std::string_view text);

}  // namespace bridge::app
