#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/settings.h"
#include "platform/ini_reader.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;

std::string ReadWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string WithCrlf(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The gaze keys, whose values are degrees, with their defaults.
std::vector<std::pair<const char*, float>> DefaultGaze() {
    const face::GazeMapping defaults;
    return {{"gazein", defaults.in},
            {"gazeout", defaults.out},
            {"gazeup", defaults.up},
            {"gazedown", defaults.down},
            {"gazeleftyaw", defaults.leftYaw},
            {"gazeleftpitch", defaults.leftPitch},
            {"gazerightyaw", defaults.rightYaw},
            {"gazerightpitch", defaults.rightPitch}};
}

struct ShippedKey {
    const char* name;
    std::int32_t defaultValue;
};

// The Tracking.ini that the zip, the installer and the Debian package ship: each key it sets holds
// the program's default, and its ';' lines stay comments, with the LF line ends of the Debian copy
// and the CRLF of the Windows one.
TEST(ReleaseFiles, ShippedTrackingIniHoldsTheDefaultsAndItsCommentsStayComments) {
    const std::string shipped = ReadWhole(BRIDGE_SHIPPED_TRACKING_INI);
    ASSERT_FALSE(shipped.empty()) << "cannot read " << BRIDGE_SHIPPED_TRACKING_INI;
    const app::Settings defaults;
    const ShippedKey keys[] = {{"oscport", defaults.oscport},
                               {"driverport", defaults.driverport},
                               {"thirdport", defaults.thirdport},
                               {"mergetype", defaults.mergetype},
                               {"loglevel", defaults.loglevel},
                               {"allowremote", defaults.allowremote},
                               {"statusinterval", defaults.statusinterval},
                               {"nativeeyes", defaults.nativeeyes},
                               {"unifiedexpressions", defaults.unifiedexpressions},
                               {"avatardiscovery", defaults.avatardiscovery},
                               {"babbleport", defaults.babbleport}};

    // Every setting line of the file is a key of the table.
    std::set<std::string> known;
    for (const ShippedKey& key : keys) known.insert(key.name);
    for (const auto& [key, value] : DefaultGaze()) known.insert(key);
    std::istringstream lines(shipped);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == ';' || line[0] == '[') continue;
        EXPECT_TRUE(known.count(line.substr(0, line.find('=')))) << "unexpected line: " << line;
    }

    std::error_code ec;
    const fs::path file = fs::temp_directory_path(ec) / "bridge-shipped-Tracking.ini";
    ASSERT_FALSE(ec) << ec.message();
    for (const std::string& text : {shipped, WithCrlf(shipped)}) {
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << text;
        }
        // A default no key holds, so that each answer must come from the file.
        constexpr std::uint32_t kAbsent = 0xDEADu;
        for (const ShippedKey& key : keys) {
            EXPECT_EQ(platform::ReadProfileInt("Function", key.name, kAbsent, file),
                      static_cast<std::uint32_t>(key.defaultValue))
                << key.name << (text.find('\r') != std::string::npos ? " (CRLF)" : " (LF)");
        }
    }
    fs::remove(file, ec);
}

// The gaze keys it sets hold the default mapping too.
TEST(ReleaseFiles, ShippedTrackingIniHoldsTheDefaultGaze) {
    for (const auto& [key, value] : DefaultGaze()) {
        EXPECT_EQ(app::ParseDegrees(
                      platform::ReadProfileText("Function", key, BRIDGE_SHIPPED_TRACKING_INI)),
                  value)
            << key;
    }
}

}  // namespace
}  // namespace bridge
