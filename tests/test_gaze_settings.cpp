// The gaze keys of Tracking.ini: how their text reads as degrees, and what the bridge takes when
// a value cannot be used.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "app/settings.h"

namespace bridge::app {
namespace {

TEST(GazeSettings, OnlyPlainDecimalNumbersReadAsDegrees) {
    const std::pair<std::string_view, float> numbers[] = {
        {"35.92", 35.92f}, {"-3.85", -3.85f}, {"+4", 4.0f},  {"45.", 45.0f},
        {".5", 0.5f},      {"-0", -0.0f},     {"007", 7.0f}, {"0.000", 0.0f},
    };
    for (const auto& [text, degrees] : numbers) EXPECT_EQ(ParseDegrees(text), degrees) << text;
    // clang-format off
    const std::string_view others[] = {
        "3,5", "1e1", "nan", "inf", "-inf", "0x10", "+-4", "--4", "++4", "4 5", "4 ", " 4", ".",
        "-", "+", "", "degrees", "35.92°", "1000000000000000000000000000000000000000000"};
    // clang-format on
    for (const std::string_view text : others) EXPECT_EQ(ParseDegrees(text), std::nullopt) << text;
}

// Each value outside its range, or no number (NaN, as the settings hold it), gives that key's
// default and leaves the others as set; the range's ends are values like any other.
TEST(GazeSettings, AValueTheBridgeCannotTakeGivesItsDefaultAlone) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const face::GazeMapping defaults;
    const face::GazeMapping set{40, 30, 20, 10, 1, 2, 3, 4};
    const struct {
        const char* what;
        float face::GazeMapping::*field;
        float value;
        bool usable;
    } cases[] = {
        {"in at 0", &face::GazeMapping::in, 0, true},
        {"in at 90", &face::GazeMapping::in, 90, true},
        {"in below 0", &face::GazeMapping::in, -0.5f, false},
        {"out above 90", &face::GazeMapping::out, 90.5f, false},
        {"up no number", &face::GazeMapping::up, nan, false},
        {"down infinite", &face::GazeMapping::down, std::numeric_limits<float>::infinity(), false},
        {"left yaw at -45", &face::GazeMapping::leftYaw, -45, true},
        {"left yaw below -45", &face::GazeMapping::leftYaw, -46, false},
        {"left pitch above 45", &face::GazeMapping::leftPitch, 45.5f, false},
        {"right yaw at 45", &face::GazeMapping::rightYaw, 45, true},
        {"right pitch no number", &face::GazeMapping::rightPitch, nan, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Settings settings;
        settings.gaze = set;
        settings.gaze.*c.field = c.value;
        face::GazeMapping expected = set;
        expected.*c.field = c.usable ? c.value : defaults.*c.field;
        const face::GazeMapping used = UsableGaze(settings);
        for (const auto field :
             {&face::GazeMapping::in, &face::GazeMapping::out, &face::GazeMapping::up,
              &face::GazeMapping::down, &face::GazeMapping::leftYaw, &face::GazeMapping::leftPitch,
              &face::GazeMapping::rightYaw, &face::GazeMapping::rightPitch}) {
            EXPECT_EQ(used.*field, expected.*field);
        }
    }
}

}  // namespace
}  // namespace bridge::app
