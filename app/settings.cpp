#include "app/settings.h"

#include <iterator>

#include "platform/ini_reader.h"

namespace bridge::app {

namespace {
std::int32_t ReadSetting(const char* key, std::int32_t defaultValue) {
    // The reader answers unsigned, as Windows does; the bits are kept as they come.
    return static_cast<std::int32_t>(platform::ReadProfileInt(
        "Function", key, static_cast<std::uint32_t>(defaultValue), "./Tracking.ini"));
}
}  // namespace

Settings LoadSettings(spdlog::logger& log) {
    const Settings defaults;
    Settings settings;
    settings.oscport = ReadSetting("oscport", defaults.oscport);
    log.info(" vrchat osc port ={: d}\n", settings.oscport);
    settings.driverport = ReadSetting("driverport", defaults.driverport);
    log.info("driver port ={: d}\n", settings.driverport);
    settings.thirdport = ReadSetting("thirdport", defaults.thirdport);
    log.info("thrid port ={: d}\n", settings.thirdport);
    settings.mergetype = ReadSetting("mergetype", defaults.mergetype);
    log.info("osc mergetype {: d}\n", settings.mergetype);
    settings.loglevel = ReadSetting("loglevel", defaults.loglevel);
    log.info("osc loglevel ={: d}\n", settings.loglevel);
    settings.allowremote = ReadSetting("allowremote", defaults.allowremote);
    log.info("allowremote ={: d}\n", settings.allowremote);
    settings.statusinterval = ReadSetting("statusinterval", defaults.statusinterval);
    log.info("statusinterval ={: d}\n", settings.statusinterval);
    settings.nativeeyes = ReadSetting("nativeeyes", defaults.nativeeyes);
    log.info("nativeeyes ={: d}\n", settings.nativeeyes);
    settings.unifiedexpressions = ReadSetting("unifiedexpressions", defaults.unifiedexpressions);
    log.info("unifiedexpressions ={: d}\n", settings.unifiedexpressions);
    settings.avatardiscovery = ReadSetting("avatardiscovery", defaults.avatardiscovery);
    log.info("avatardiscovery ={: d}\n", settings.avatardiscovery);
    // After every setting line, and before the log level takes effect, so that a loglevel that
    // silences the log can still be warned of.
    CheckSettings(settings, log);
    return settings;
}

void CheckSettings(const Settings& settings, spdlog::logger& log) {
    struct Port {
        const char* key;
        std::int32_t value;
        std::int32_t used;  // the low 16 bits, which the senders take
    };
    const Port ports[] = {{"oscport", settings.oscport, settings.oscport & 0xFFFF},
                          {"driverport", settings.driverport, settings.driverport & 0xFFFF},
                          {"thirdport", settings.thirdport, settings.thirdport & 0xFFFF}};
    for (const Port& port : ports) {
        if (port.value < 1 || port.value > 65535) {
            log.warn("{} {} is outside 1-65535: its low 16 bits, {}, are the port used", port.key,
                     port.value, port.used);
        }
    }
    for (std::size_t i = 0; i < std::size(ports); ++i) {
        for (std::size_t j = i + 1; j < std::size(ports); ++j) {
            if (ports[i].used == ports[j].used && ports[i].used != 0) {
                log.warn("{} and {} are both port {}: both destinations get the same datagrams",
                         ports[i].key, ports[j].key, ports[i].used);
            }
        }
    }
    const std::int32_t merge = settings.mergetype;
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
    if (settings.allowremote != 0 && settings.allowremote != 1) {
        log.warn("allowremote {} is neither 0 nor 1: only senders on this machine are accepted",
                 settings.allowremote);
    }
}

}  // namespace bridge::app
