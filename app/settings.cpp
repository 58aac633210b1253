#include "app/settings.h"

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
    settings.nativeeyes = ReadSetting("nativeeyes", defaults.nativeeyes);
    log.info("nativeeyes ={: d}\n", settings.nativeeyes);
    settings.unifiedexpressions = ReadSetting("unifiedexpressions", defaults.unifiedexpressions);
    log.info("unifiedexpressions ={: d}\n", settings.unifiedexpressions);
    return settings;
}

}  // namespace bridge::app
