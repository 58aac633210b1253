// Live Link Face takes as the tools read them, and the gaze fitted and measured on them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "face/expression_table.h"
#include "tools/gaze_fit.h"
#include "tools/live_link_take.h"

namespace bridge::tools {
namespace {

// The take's column of a record name: "EyeBlink_L" is "EyeBlinkLeft".
std::string ColumnOf(std::string name) {
    // The underscore decides: "JawLeft" is a record name of its own and passes unchanged, as does
    // any name without such an ending.
    if (name.ends_with("_L")) return name.substr(0, name.size() - 2) + "Left";
    if (name.ends_with("_R")) return name.substr(0, name.size() - 2) + "Right";
    return name;
}

// A take's text: its header names the extra column "HeadYaw", the angles, then the weights in
// reverse order, then the timecode and the count, so that no reader can count on the order.
struct TakeText {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;

    TakeText() {
        header = {"HeadYaw", "LeftEyeYaw", "LeftEyePitch", "RightEyeYaw", "RightEyePitch"};
        for (std::size_t i = kTakeWeightCount; i-- > 0;) {
            header.push_back(ColumnOf(face::kExpressionNames[i]));
        }
        header.push_back("Timecode");
        header.push_back("BlendShapeCount");
    }
    // An absent name gives header.size(), which is no valid index, so callers must ask for a
    // column that the header has.
    std::size_t Column(const std::string& name) const {
        return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) -
                                        header.begin());
    }
    // A row of zero weights and angles at `timecode`, with weights set by record name.
    std::vector<std::string>& AddRow(
        const std::string& timecode,
        const std::vector<std::pair<std::string, std::string>>& set = {},
        const std::string& count = "61") {
        std::vector<std::string> row(header.size(), "0");
        row[Column("Timecode")] = timecode;
        row[Column("BlendShapeCount")] = count;
        for (const auto& [name, value] : set) row[Column(ColumnOf(name))] = value;
        // The reference lets a test change single cells afterwards. It points into `rows`, so
        // adding another row may leave it dangling.
        return rows.emplace_back(row);
    }
    // Rows at `rate` a second over `seconds` whole seconds and part of those either side.
    void AddSeconds(int rate, int seconds) {
        // The first second starts at its middle frame and the last stops there, so only those
        // between are whole. At 30 a second over 3 seconds that is 15 + 90 + 15 = 120 rows.
        for (int s = 0; s < seconds + 2; ++s) {
            for (int f = (s == 0 ? rate / 2 : 0); f < (s == seconds + 1 ? rate / 2 : rate); ++f) {
                AddRow("10:00:" + std::to_string(10 + s) + ":" + std::to_string(f) + ".5");
            }
        }
    }
    std::string Text(const char* lineEnd = "\n") const {
        std::string text;
        for (const auto* line : {&header}) {
            for (std::size_t i = 0; i < line->size(); ++i) text += (i ? "," : "") + (*line)[i];
            text += lineEnd;
        }
        for (const auto& row : rows) {
            for (std::size_t i = 0; i < row.size(); ++i) text += (i ? "," : "") + row[i];
            text += lineEnd;
        }
        return text;
    }
};

std::size_t SlotOf(const char* name) {
    const auto& names = face::kExpressionNames;
    // An unknown name gives the size of the table, so callers pass only names it holds. Searching
    // for a std::string compares text, not addresses.
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), std::string(name)) -
                                    names.begin());
}

// "JawLeft" is itself a slot and keeps its name, while "EyeBlinkLeft" must be turned into the
// record's spelling. A record name with "_L", a bare "Left" or another letter case names no
// weight.
TEST(LiveLinkTake, ColumnsNameTheRecordsSlots) {
    const struct {
        const char* column;
        const char* slot;  // empty: no weight
    } cases[] = {
        {"EyeBlinkLeft", "EyeBlink_L"},
        {"MouthSmileRight", "MouthSmile_R"},
        {"JawLeft", "JawLeft"},
        {"JawRight", "JawRight"},
        {"MouthLeft", "MouthLeft"},
        {"MouthRight", "MouthRight"},
        {"JawOpen", "JawOpen"},
        {"TongueOut", "TongueOut"},
        {"CheekPuff", "CheekPuff"},
        {"EyeBlink_L", ""},
        {"HeadYaw", ""},
        {"LeftEyeYaw", ""},
        {"aa", ""},
        {"Left", ""},
        {"eyeblinkleft", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(SlotNameOfColumn(c.column), c.slot) << c.column;
}

// Two rows lie in second 09, thirty in second 10 and one in second 11, 33 in all. Only second 10
// is complete, so the frame numbers 58 and 59 before it must not affect the rate.
TEST(LiveLinkTake, RowsBecomeFramesInTheRecordsOrder) {
    TakeText text;
    text.AddRow("10:00:09:58.5");
    // A count of 0 makes the frame untracked, yet its weights are still read.
    text.AddRow("10:00:09:59.5", {{"EyeBlink_L", "0.25"}, {"JawLeft", "0.5"}}, "0");
    for (int f = 0; f < 30; ++f) text.AddRow("10:00:10:" + std::to_string(f) + ".5");
    auto& last = text.AddRow("10:00:11:00.5", {{"EyeLookIn_R", "1e-1"}, {"MouthLeft", "-0.75"}});
    // to_string writes six decimals, 0.785398, which is about 44.99999 degrees; hence the
    // tolerance of 1e-4 below.
    last[text.Column("LeftEyeYaw")] = std::to_string(std::numbers::pi / 4);
    last[text.Column("RightEyePitch")] = "-0.5";
    // With CRLF the last cell of a line would end in a CR if the parser kept it, and the count
    // would be no whole number.
    for (const char* lineEnd : {"\n", "\r\n"}) {
        std::string error;
        const std::optional<Take> take = ParseTake(text.Text(lineEnd), error);
        ASSERT_TRUE(take) << error;
        ASSERT_EQ(take->frames.size(), 33u);
        EXPECT_DOUBLE_EQ(take->rate, 30.0);  // the one whole second
        const TakeFrame& lost = take->frames[1];
        EXPECT_FALSE(lost.tracked);
        EXPECT_EQ(lost.weights[SlotOf("EyeBlink_L")], 0.25f);
        EXPECT_EQ(lost.weights[SlotOf("JawLeft")], 0.5f);
        // The 52 weights less the two set: nothing has strayed into another slot.
        EXPECT_EQ(std::count(lost.weights.begin(), lost.weights.end(), 0.0f), 50);
        const TakeFrame& end = take->frames.back();
        EXPECT_TRUE(end.tracked);
        EXPECT_EQ(end.weights[SlotOf("EyeLookIn_R")], 0.1f);
        EXPECT_EQ(end.weights[SlotOf("MouthLeft")], -0.75f);
        EXPECT_NEAR(end.leftYaw, 45.0f, 1e-4);
        EXPECT_NEAR(end.rightPitch, -0.5 * 180 / std::numbers::pi, 1e-4);
        EXPECT_EQ(end.leftPitch, 0.0f);
        EXPECT_EQ(end.rightYaw, 0.0f);
    }
}

// Counting the cut seconds too would lower the rate: at 30 that would be 120 rows over 5 seconds,
// or 24.
TEST(LiveLinkTake, TheRateIsTheMeanOfTheWholeSeconds) {
    for (const int rate : {30, 60}) {
        TakeText text;
        text.AddSeconds(rate, 3);
        std::string error;
        const std::optional<Take> take = ParseTake(text.Text(), error);
        ASSERT_TRUE(take) << error;
        EXPECT_DOUBLE_EQ(take->rate, rate);
    }
}

TEST(LiveLinkTake, ATakeThatCannotBeReadSaysWhy) {
    auto with = [](auto change) {
        TakeText text;
        text.AddSeconds(2, 1);
        change(text);
        return text.Text();
    };
    const std::string tooLong(kMaxTakeCellChars + 1, '1');
    const struct {
        const char* what;
        std::string text;
        // The exact message, which also fixes what is reported first: an empty text lacks every
        // column but names Timecode, and the oversized one fails on its size. In the row with 3e38
        // radians the value fits a float, but times 180 / pi it is about 1.7e40, beyond the
        // largest float, about 3.4e38.
        std::string error;
    } cases[] = {
        {"empty", "", "no column Timecode"},
        {"no weight column", with([](TakeText& t) { t.header[t.Column("JawOpen")] = "Jaw"; }),
         "no column JawOpen"},
        {"no angle column",
         with([](TakeText& t) { t.header[t.Column("RightEyeYaw")] = "RightEyeRoll"; }),
         "no column RightEyeYaw"},
        {"a column twice", with([](TakeText& t) { t.header[0] = "EyeBlinkLeft"; }),
         "the column EyeBlinkLeft appears twice"},
        {"too many columns", with([](TakeText& t) { t.header.resize(kMaxTakeColumns + 1, "x"); }),
         "more than 256 columns"},
        {"a short row", with([](TakeText& t) { t.rows[2].pop_back(); }),
         "line 4: 58 cells where the header has 59"},
        {"a long row", with([](TakeText& t) { t.rows[0].push_back("0"); }),
         "line 2: 60 cells where the header has 59"},
        {"a weight that is no number",
         with([](TakeText& t) { t.rows[1][t.Column("JawOpen")] = "0;5"; }),
         "line 3: JawOpen is not a finite number"},
        {"a NaN weight", with([](TakeText& t) { t.rows[1][t.Column("CheekPuff")] = "nan"; }),
         "line 3: CheekPuff is not a finite number"},
        {"an infinite angle",
         with([](TakeText& t) { t.rows[0][t.Column("LeftEyePitch")] = "-inf"; }),
         "line 2: LeftEyePitch is not a finite number"},
        {"an angle finite in radians but not in degrees",
         with([](TakeText& t) { t.rows[0][t.Column("LeftEyeYaw")] = "3e38"; }),
         "line 2: LeftEyeYaw is not a finite number"},
        {"an empty angle", with([](TakeText& t) { t.rows[0][t.Column("LeftEyeYaw")] = ""; }),
         "line 2: LeftEyeYaw is not a finite number"},
        {"a count that is no number",
         with([](TakeText& t) { t.rows[3][t.Column("BlendShapeCount")] = "61.0"; }),
         "line 5: BlendShapeCount is not a whole number"},
        {"a timecode without frames",
         with([](TakeText& t) { t.rows[0][t.Column("Timecode")] = "10:00:10"; }),
         "line 2: the timecode is not HH:MM:SS:FF"},
        {"a cell too long", with([&](TakeText& t) { t.rows[0][0] = tooLong; }),
         "line 2: a cell of more than 64 characters"},
        {"no whole second", with([](TakeText& t) { t.rows.resize(1); }),
         "the take spans no whole second of timecode, which tells its rate"},
        {"too large", std::string(kMaxTakeBytes + 1, '\n'), "larger than 64 MiB"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseTake(c.text, error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
}

// A take whose eye angles the mapping `truth` gives exactly, looking every way with both eyes.
Take TakeOf(const face::GazeMapping& truth, bool looksOut) {
    // Builds 41 frames in which `look` runs from -1 to 1 in steps of 0.05. With looksOut one eye
    // turns in while the other turns out, so all four directions occur; without it both use the
    // size of `look` and only turn in. The right eye moves half as far up and down, and the other
    // way, so the eyes' angles differ.
    Take take{30, {}};
    for (int i = 0; i <= 40; ++i) {
        const float look = static_cast<float>(i - 20) / 20.0f;  // -1 to 1
        TakeFrame frame;
        frame.tracked = true;
        auto set = [&](const char* toward, const char* away, float amount) {
            // Each direction has a weight of its own, so a signed amount becomes a positive weight
            // in one slot: -0.5 puts 0.5 into `away` and does not touch `toward`.
            frame.weights[SlotOf(amount >= 0 ? toward : away)] = std::abs(amount);
        };
        set("EyeLookDown_L", "EyeLookUp_L", look);
        set("EyeLookUp_R", "EyeLookDown_R", 0.5f * look);
        set("EyeLookIn_L", "EyeLookOut_L", looksOut ? -look : std::abs(look));
        set("EyeLookIn_R", "EyeLookOut_R", looksOut ? look : std::abs(look) * 0.8f);
        // The angles come from the same weights through `truth`, so a fit has an exact answer to
        // find. Their order is left pitch, left yaw, right pitch, right yaw, as in the tally's
        // errors.
        const GazeAngles angles = MappedAngles(truth, frame);
        frame.leftPitch = angles[0];
        frame.leftYaw = angles[1];
        frame.rightPitch = angles[2];
        frame.rightYaw = angles[3];
        take.frames.push_back(frame);
    }
    return take;
}

constexpr std::array<float face::GazeMapping::*, 8> kFields = {
    &face::GazeMapping::in,       &face::GazeMapping::out,       &face::GazeMapping::up,
    &face::GazeMapping::down,     &face::GazeMapping::leftYaw,   &face::GazeMapping::leftPitch,
    &face::GazeMapping::rightYaw, &face::GazeMapping::rightPitch};

TEST(GazeFit, FindsTheMappingThatMadeTheAngles) {
    const face::GazeMapping truth{30, 40, 20, 35, -4, 1, 5, -2};
    const std::vector<Take> takes = {TakeOf(truth, true)};
    const GazeFit fit = FitGaze(takes, face::GazeMapping{});
    ASSERT_TRUE(fit.fitted);
    EXPECT_TRUE(fit.kept.empty());
    for (const auto field : kFields) EXPECT_NEAR(fit.mapping.*field, truth.*field, 1e-3);
    // Index 1 is the left yaw. This compares with exactly zero, although the fields above are
    // allowed 1e-3.
    EXPECT_EQ(MappingErrors(fit.mapping, takes[0]).Errors()[1].largest, 0.0);
}

TEST(GazeFit, ADirectionNeverLookedInKeepsItsStartingScale) {
    const face::GazeMapping truth{30, 40, 20, 35, -4, 1, 5, -2};
    // All scales start at 45, unlike any in `truth`, so a kept value cannot be mistaken for a
    // fitted one.
    const face::GazeMapping start{45, 45, 45, 45, 0, 0, 0, 0};
    const std::vector<Take> takes = {TakeOf(truth, false)};  // the eyes look only in
    const GazeFit fit = FitGaze(takes, start);
    ASSERT_TRUE(fit.fitted);
    // Kept directions are named by their settings key, not by the member.
    EXPECT_EQ(fit.kept, std::vector<std::string>{"gazeout"});
    EXPECT_EQ(fit.mapping.out, 45.0f);
    EXPECT_NEAR(fit.mapping.in, truth.in, 1e-3);
    EXPECT_NEAR(fit.mapping.leftYaw, truth.leftYaw, 1e-3);
    EXPECT_NEAR(fit.mapping.rightYaw, truth.rightYaw, 1e-3);
}

TEST(GazeFit, TooFewTrackedFramesFitNothing) {
    Take take = TakeOf(face::GazeMapping{}, true);
    // Five of the 41 frames stay tracked. The others keep their weights and angles, so the flag
    // alone must exclude them.
    for (std::size_t i = 5; i < take.frames.size(); ++i) take.frames[i].tracked = false;
    const GazeFit fit = FitGaze(std::vector<Take>{take}, face::GazeMapping{});
    EXPECT_FALSE(fit.fitted);
}

TEST(GazeFit, ErrorsAreTheRmsAndTheLargestInSize) {
    TakeFrame frame;
    frame.leftPitch = 10;
    frame.leftYaw = -10;
    GazeErrorTally tally;
    // Against a left pitch of 10, the values 13 and 6 are off by 3 and -4: the rms is sqrt((9 +
    // 16) / 2), about 3.54, and the largest is 4, as the sign is dropped. The left yaw is off by 0
    // and 1.
    tally.Add(frame, {13, -10, 0, 0});
    tally.Add(frame, {6, -9, 0, 0});
    const auto errors = tally.Errors();
    EXPECT_EQ(tally.Frames(), 2u);
    EXPECT_DOUBLE_EQ(errors[0].rms, std::sqrt((9.0 + 16.0) / 2));
    EXPECT_DOUBLE_EQ(errors[0].largest, 4.0);
    EXPECT_DOUBLE_EQ(errors[1].rms, std::sqrt(0.5));
    EXPECT_DOUBLE_EQ(errors[1].largest, 1.0);
    EXPECT_EQ(errors[2].largest, 0.0);
    // An empty tally must answer 0; dividing zero by its zero frames would give NaN, which equals
    // nothing.
    EXPECT_EQ(GazeErrorTally().Errors()[0].rms, 0.0);
}

// The floats are not exact decimals (35.93f is slightly more than 35.93), so the values must be
// rounded to read as written here.
TEST(GazeFit, TheIniLinesReadBackAsTheSettings) {
    EXPECT_EQ(GazeIniLines({35.93f, 33.19f, 25.87f, 35.26f, -3.85f, -0.09f, 3.76f, -0.09f}),
              "gazein=35.93\ngazeout=33.19\ngazeup=25.87\ngazedown=35.26\ngazeleftyaw=-3.85\n"
              "gazeleftpitch=-0.09\ngazerightyaw=3.76\ngazerightpitch=-0.09\n");
}

}  // namespace
}  // namespace bridge::tools
