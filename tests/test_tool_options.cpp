#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "tools/tool_options.h"

namespace bridge::tools {
namespace {

struct NumberCase {
    std::string_view text;
    std::optional<double> expected;
};

// The tools' numeric options within [0, 100]: only a whole, finite number in range passes.
TEST(ToolOptions, OnlyAWholeFiniteNumberInRangeIsTaken) {
    const NumberCase cases[] = {
        {"0", 0.0},  {"90", 90.0},  {"100", 100.0}, {"0.5", 0.5}, {"1e-12", 1e-12},
        {"-1", {}},  {"100.5", {}}, {"", {}},       {"9x", {}},   {" 9", {}},
        {"nan", {}}, {"NaN", {}},   {"inf", {}},    {"-inf", {}}, {"1e400", {}},
    };
    for (const NumberCase& c : cases) {
        EXPECT_EQ(ParseNumber(c.text, 0.0, 100.0), c.expected) << "text: \"" << c.text << '"';
    }
}

}  // namespace
}  // namespace bridge::tools
