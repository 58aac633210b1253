#include "app/settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <limits>
#include <system_error>

#include "platform/executable_path.h"
#include "platform/ini_reader.h"
#include "platform/path_text.h"
#include "tracking/packet_listener.h"

namespace bridge::app {

namespace {

const std::filesystem::path kWorkingFolderIni = "./Tracking.ini";

// Where the settings come from: the working folder's Tracking.ini, else the one beside the
// program (SteamVR starts the programs it launches in no particular folder); empty: neither.
std::filesystem::path FindTrackingIni() {
    std::error_code error;
    if (std::filesystem::exists(kWorkingFolderIni, error)) return kWorkingFolderIni;
    const std::filesystem::path executable = platform::ExecutablePath();
    if (executable.empty()) return {};
    const std::filesystem::path besideProgram = executable.parent_path() / "Tracking.ini";
    if (std::filesystem::exists(besideProgram, error)) return besideProgram;
    return {};
}

std::int32_t ReadSetting(const std::filesystem::path& file, const char* key,
                         std::int32_t defaultValue) {
    // The reader answers unsigned, as Windows does; the bits are kept as they come.
    return static_cast<std::int32_t>(
        platform::ReadProfileInt("Function", key, static_cast<std::uint32_t>(defaultValue), file));
}

// The gaze keys, in the order of their setting lines, with the values that make sense: a scale of
// more than 90 degrees a unit, or a rest angle beyond 45 degrees, is a mistake, not a headset.
struct GazeKey {
    const char* key;
    float face::GazeMapping::*field;
    float lowest;
    float highest;
};
constexpr GazeKey kGazeKeys[] = {
    {"gazein", &face::GazeMapping::in, 0.0f, 90.0f},
    {"gazeout", &face::GazeMapping::out, 0.0f, 90.0f},
    {"gazeup", &face::GazeMapping::up, 0.0f, 90.0f},
    {"gazedown", &face::GazeMapping::down, 0.0f, 90.0f},
    {"gazeleftyaw", &face::GazeMapping::leftYaw, -45.0f, 45.0f},
    {"gazeleftpitch", &face::GazeMapping::leftPitch, -45.0f, 45.0f},
    {"gazerightyaw", &face::GazeMapping::rightYaw, -45.0f, 45.0f},
    {"gazerightpitch", &face::GazeMapping::rightPitch, -45.0f, 45.0f},
};

bool Usable(const GazeKey& key, float value) {
    return value >= key.lowest && value <= key.highest;  // false for NaN
}

// The default when the key is missing or empty; NaN when its text is no number.
float ReadDegrees(const std::filesystem::path& file, const char* key, float defaultValue) {
    const std::string text = platform::ReadProfileText("Function", key, file);
    if (text.empty()) return defaultValue;
    return ParseDegrees(text).value_or(std::numeric_limits<float>::quiet_NaN());
}

void LogSettingsFile(const std::filesystem::path& file, spdlog::logger& log) {
    if (file.empty()) {
        log.info("no Tracking.ini in the working folder or beside the program: default settings");
    } else if (file == kWorkingFolderIni) {
        log.info("settings from Tracking.ini in the working folder");
    } else {
        log.info("settings from {} (none in the working folder)", platform::PathText(file));
    }
}

}  // namespace

Settings LoadSettings(spdlog::logger& log) {
    const Settings defaults;
    Settings settings;
    const std::filesystem::path found = FindTrackingIni();
    // A missing file gives every default, as no file at all does.
    const std::filesystem::path& file = found.empty() ? kWorkingFolderIni : found;
    settings.oscport = ReadSetting(file, "oscport", defaults.oscport);
    log.info(" vrchat osc port ={: d}\n", settings.oscport);
    settings.driverport = ReadSetting(file, "driverport", defaults.driverport);
    log.info("driver port ={: d}\n", settings.driverport);
    settings.thirdport = ReadSetting(file, "thirdport", defaults.thirdport);
    log.info("thrid port ={: d}\n", settings.thirdport);
    settings.mergetype = ReadSetting(file, "mergetype", defaults.mergetype);
    log.info("osc mergetype {: d}\n", settings.mergetype);
    settings.loglevel = ReadSetting(file, "loglevel", defaults.loglevel);
    log.info("osc loglevel ={: d}\n", settings.loglevel);
    settings.allowremote = ReadSetting(file, "allowremote", defaults.allowremote);
    log.info("allowremote ={: d}\n", settings.allowremote);
    settings.statusinterval = ReadSetting(file, "statusinterval", defaults.statusinterval);
    log.info("statusinterval ={: d}\n", settings.statusinterval);
    settings.nativeeyes = ReadSetting(file, "nativeeyes", defaults.nativeeyes);
    log.info("nativeeyes ={: d}\n", settings.nativeeyes);
    settings.unifiedexpressions =
        ReadSetting(file, "unifiedexpressions", defaults.unifiedexpressions);
    log.info("unifiedexpressions ={: d}\n", settings.unifiedexpressions);
    settings.avatardiscovery = ReadSetting(file, "avatardiscovery", defaults.avatardiscovery);
    log.info("avatardiscovery ={: d}\n", settings.avatardiscovery);
    for (const GazeKey& key : kGazeKeys) {
        float& value = settings.gaze.*key.field;
        value = ReadDegrees(file, key.key, defaults.gaze.*key.field);
        log.info("{} ={: g}\n", key.key, value);
    }
    settings.babbleport = ReadSetting(file, "babbleport", defaults.babbleport);
    log.info("babbleport ={: d}\n", settings.babbleport);
    LogSettingsFile(found, log);
    // After every setting line, and before the log level takes effect, so that a loglevel that
    // silences the log can still be warned of.
    CheckSettings(settings, log);
    return settings;
}

void CheckSettings(const Settings& settings, spdlog::logger& log) {
    const std::int32_t merge = settings.mergetype;
    struct Port {
        const char* key;
        std::int32_t value;
        std::int32_t used;  // the low 16 bits, which the senders take
        bool sentTo;        // whether the mergetype sends there at all
    };
    // Only the destinations the mergetype sends to are checked: the others' values do no harm.
    const Port ports[] = {
        {"oscport", settings.oscport, settings.oscport & 0xFFFF, tracking::SendsToOsc(merge)},
        {"driverport", settings.driverport, settings.driverport & 0xFFFF, true},
        {"thirdport", settings.thirdport, settings.thirdport & 0xFFFF,
         tracking::SendsToThirdPort(merge)},
        {"babbleport", settings.babbleport, settings.babbleport & 0xFFFF,
         tracking::SendsToOsc(merge) && settings.babbleport != 0}};
    for (const Port& port : ports) {
        if (port.sentTo && (port.value < 1 || port.value > 65535)) {
            log.warn("{} {} is outside 1-65535: its low 16 bits, {}, are the port used", port.key,
                     port.value, port.used);
        }
    }
    for (std::size_t i = 0; i < std::size(ports); ++i) {
        for (std::size_t j = i + 1; j < std::size(ports); ++j) {
            if (ports[i].sentTo && ports[j].sentTo && ports[i].used == ports[j].used &&
                ports[i].used != 0) {
                log.warn("{} and {} are both port {}: both destinations get the same datagrams",
                         ports[i].key, ports[j].key, ports[i].used);
            }
        }
    }
    if (merge != 0 && merge != 3 && merge != 5 && merge != 6) {
        log.warn(
            "mergetype {} sends face expressions nowhere: faces are decoded but go neither to "
            "VRChat (mergetype 0 or 3) nor to the third port (5 or 6)",
            merge);
    }
    if (settings.loglevel < 0) {
        log.warn("loglevel {} is outside 0-6: every line is logged, as with 0 (trace)",
                 settings.loglevel);
    } else if (settings.loglevel > 6) {
        log.warn("loglevel {} is outside 0-6: nothing more is logged, as with 6 (off)",
                 settings.loglevel);
    }
    if (settings.statusinterval < 0) {
        log.warn("statusinterval {} is below 0: no status lines, as with 0",
                 settings.statusinterval);
    }
    if (settings.avatardiscovery != 0 && settings.avatardiscovery != 1) {
        log.warn("avatardiscovery {} is neither 0 nor 1: VRChat is looked for, as with 1",
                 settings.avatardiscovery);
    }
    if (settings.nativeeyes < 0 || settings.nativeeyes > 2) {
        log.warn(
            "nativeeyes {} is not 0, 1 or 2: native eyes go where the avatar has none, as "
            "with 2",
            settings.nativeeyes);
    }
    if (settings.allowremote != 0 && settings.allowremote != 1) {
        log.warn("allowremote {} is neither 0 nor 1: only senders on this machine are accepted",
                 settings.allowremote);
    }
    const face::GazeMapping defaults;
    for (const GazeKey& key : kGazeKeys) {
        const float value = settings.gaze.*key.field;
        if (std::isnan(value)) {
            log.warn("{} is not a number of degrees: the default, {}, is used", key.key,
                     defaults.*key.field);
        } else if (!Usable(key, value)) {
            log.warn("{} {} is outside {} to {}: the default, {}, is used", key.key, value,
                     key.lowest, key.highest, defaults.*key.field);
        }
    }
}

face::GazeMapping UsableGaze(const Settings& settings) {
    face::GazeMapping gaze = settings.gaze;
    const face::GazeMapping defaults;
    for (const GazeKey& key : kGazeKeys) {
        if (!Usable(key, gaze.*key.field)) gaze.*key.field = defaults.*key.field;
    }
    return gaze;
}

std::optional<float> ParseDegrees(std::string_view text) {
    // from_chars takes a '-' but not a '+', and "inf" and "nan" even in the fixed format; whatever
    // the locale, a '.' is its decimal point.
    const std::string_view number = text.substr(text.starts_with('+') || text.starts_with('-'));
    const bool plain =
        std::ranges::count(number, '.') <= 1 &&
        std::ranges::any_of(number, [](char c) { return c >= '0' && c <= '9'; }) &&
        std::ranges::all_of(number, [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    if (!plain) return std::nullopt;
    if (text.starts_with('+')) text.remove_prefix(1);
    float value = 0.0f;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

}  // namespace bridge::app
