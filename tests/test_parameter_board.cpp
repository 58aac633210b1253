/*
 * Checks how a ParameterBoard turns raw OSC datagrams into a list of named values, and how
 * InDisplayOrder sorts such a list. In most of the tests OscWriter builds a datagram in memory,
 * Take hands its bytes to a board, and the test reads back the names, texts, levels and counters.
 * No socket is involved, so a datagram can be filtered, cut or altered byte by byte before the
 * board sees it. A board gathers state from one datagram to the next, so the order of the Take
 * calls within a test matters; each test starts with a board of its own.
 */
#include "tools/osc_monitor_order.h"
#include "tools/parameter_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <osc/OscOutboundPacketStream.h>

namespace bridge::tools {
namespace {

// OSC datagrams written by oscpack's own writer, independent of the board that reads them.
class OscWriter {
public:
    OscWriter() : stream_(buffer_.data(), buffer_.size()) {}

    // The writing methods return the writer itself, so a whole datagram can be chained on a
    // temporary. That temporary dies at the end of the full expression, so Bytes() has to be
    // called in the same chain. Bundles may nest, and each BeginBundle needs its own EndBundle.
    OscWriter& BeginBundle() {
        stream_ << osc::BeginBundleImmediate;
        return *this;
    }
    OscWriter& EndBundle() {
        stream_ << osc::EndBundle;
        return *this;
    }
    // The C++ type of the value picks the OSC type tag: 0.5f is written as a float, whereas a
    // plain 0.5 would go out as a double. Hence the f suffixes and the explicit std::int32_t in
    // the tests.
    template <typename Value>
    OscWriter& Message(const std::string& address, Value value) {
        stream_ << osc::BeginMessage(address.c_str()) << value << osc::EndMessage;
        return *this;
    }
    // Writes all values as arguments of one message, not as one message per value.
    OscWriter& Floats(const std::string& address, const std::vector<float>& values) {
        stream_ << osc::BeginMessage(address.c_str());
        for (const float value : values) stream_ << value;
        stream_ << osc::EndMessage;
        return *this;
    }
    // Copies the written part of the buffer, so the result outlives the writer.
    std::vector<char> Bytes() const { return {stream_.Data(), stream_.Data() + stream_.Size()}; }

private:
    // stream_ writes through pointers into this array, so it is declared first and the writer must
    // stay where it was constructed. oscpack throws when a datagram would outgrow the 4096 bytes.
    std::array<char, 4096> buffer_{};
    osc::OutboundPacketStream stream_;
};

void Take(ParameterBoard& board, const std::vector<char>& datagram) {
    board.Take(datagram.data(), static_cast<int>(datagram.size()));
}

// Keeps the board's own order, so comparing the result checks the order as well as the names.
std::vector<std::string> Names(const ParameterBoard& board) {
    std::vector<std::string> names;
    for (const Parameter& p : board.Parameters()) names.push_back(p.name);
    return names;
}

TEST(ParameterBoard, KeepsLatestValuesInFirstSeenOrderWithoutTheAvatarPrefix) {
    ParameterBoard board;
    const auto first = OscWriter()
                           .BeginBundle()
                           .Message("/avatar/parameters/JawOpen", 0.5f)
                           .Message("/avatar/parameters/o", 0.25f)
                           .Message("/avatar/parameters/O", true)
                           .EndBundle()
                           .Bytes();
    // O comes before JawOpen here, the other way round than in the first bundle: an update must
    // change the value in place and not move the entry. The names o and O also have to stay two
    // separate parameters.
    const auto second = OscWriter()
                            .BeginBundle()
                            .Message("/avatar/parameters/O", false)
                            .Message("/other/address", std::int32_t{7})
                            .Message("/avatar/parameters/JawOpen", 0.75f)
                            .EndBundle()
                            .Bytes();
    Take(board, first);
    Take(board, second);

    EXPECT_EQ(Names(board), (std::vector<std::string>{"JawOpen", "o", "O", "/other/address"}));
    EXPECT_EQ(board.Parameters()[0].Exact(), "0.75");
    EXPECT_EQ(board.Parameters()[1].Exact(), "0.25");
    EXPECT_EQ(board.Parameters()[2].Exact(), "false");
    EXPECT_EQ(board.Parameters()[3].Exact(), "7");
    EXPECT_EQ(board.Bundles(), 2u);
    // The size is that of the latest bundle in bytes, not a sum over both.
    EXPECT_EQ(board.LastBundleSize(), static_cast<int>(second.size()));
    EXPECT_EQ(board.Malformed(), 0u);
}

// VRChat's native eye tracking: four angles in degrees in one message, and a closed amount.
TEST(ParameterBoard, KeepsEveryFloatOfAMessageWithSeveral) {
    ParameterBoard board;
    Take(board, OscWriter()
                    .BeginBundle()
                    .Floats("/tracking/eye/LeftRightPitchYaw", {9.0f, 22.25f, -18.0f, 4.75f})
                    .Floats("/tracking/eye/EyesClosedAmount", {0.5f})
                    .EndBundle()
                    .Bytes());
    ASSERT_EQ(board.Parameters().size(), 2u);
    const Parameter& angles = board.Parameters()[0];
    EXPECT_EQ(angles.name, "/tracking/eye/LeftRightPitchYaw");
    EXPECT_EQ(angles.Exact(), "9 22.25 -18 4.75");
    // The short text rounds each float to a whole number: 22.25 becomes 22 and 4.75 becomes 5.
    EXPECT_EQ(angles.Short(), "9 22 -18 5");
    // Several floats have no single bar length, so there is no level at all, rather than a level
    // of 0.
    EXPECT_FALSE(angles.Level().has_value());
    const Parameter& closed = board.Parameters()[1];
    EXPECT_EQ(closed.Exact(), "0.5");
    EXPECT_EQ(closed.Level(), 0.5);

    // The same address with one float, or with a float and an integer, shows its first argument.
    Take(board, OscWriter().Floats("/tracking/eye/LeftRightPitchYaw", {1.5f}).Bytes());
    EXPECT_EQ(board.Parameters()[0].Exact(), "1.5");
    // With a single float the same entry has a level again, and 1.5 is clamped to the top of the
    // bar.
    EXPECT_EQ(board.Parameters()[0].Level(), 1.0);
}

// The monitor's --only: a board of the Unified Expressions alone.
TEST(ParameterBoard, AFilteredBoardKeepsAndCountsOnlyWhatMatches) {
    ParameterBoard board;
    // The slash is part of the filter: it keeps v2Like out although that name begins with v2.
    board.SetFilter("v2/");
    const auto faceBundle = OscWriter()
                                .BeginBundle()
                                .Message("/avatar/parameters/JawOpen", 0.5f)
                                .Message("/avatar/parameters/v2Like", 0.5f)
                                .EndBundle()
                                .Bytes();
    const auto unifiedBundle = OscWriter()
                                   .BeginBundle()
                                   .Message("/avatar/parameters/v2/JawOpen", 0.5f)
                                   .Message("/avatar/parameters/v2/EyeLidLeft", 0.75f)
                                   .EndBundle()
                                   .Bytes();
    Take(board, faceBundle);
    EXPECT_EQ(board.Bundles(), 0u);
    EXPECT_TRUE(board.Parameters().empty());
    Take(board, unifiedBundle);
    // The unwanted bundle comes once more after the wanted one, to show that it replaces neither
    // the count nor the last size. The sizes differ (96 bytes against 108), so a mix-up would be
    // noticed.
    Take(board, faceBundle);
    EXPECT_EQ(Names(board), (std::vector<std::string>{"v2/JawOpen", "v2/EyeLidLeft"}));
    EXPECT_EQ(board.Bundles(), 1u);
    EXPECT_EQ(board.LastBundleSize(), static_cast<int>(unifiedBundle.size()));
}

// 102 is not a multiple of 4, so OSC pads the blob to 104 bytes in the datagram; the text must
// give the declared size, without the padding.
TEST(ParameterBoard, ABlobShowsItsSize) {
    ParameterBoard board;
    const std::array<char, 102> blob{};
    std::array<char, 512> buffer{};
    osc::OutboundPacketStream stream(buffer.data(), buffer.size());
    stream << osc::BeginMessage("/tracking/face/v1") << osc::Blob(blob.data(), 102)
           << osc::EndMessage;
    board.Take(stream.Data(), static_cast<int>(stream.Size()));
    ASSERT_EQ(board.Parameters().size(), 1u);
    EXPECT_EQ(board.Parameters()[0].Exact(), "(102-byte blob)");
    EXPECT_FALSE(board.Parameters()[0].Level().has_value());
}

// The inner bundle's message takes its place in the written order, and the two nested bundles
// count as one because they arrive in one datagram.
TEST(ParameterBoard, ReadsNestedBundlesAndSingleMessages) {
    ParameterBoard board;
    Take(board, OscWriter()
                    .BeginBundle()
                    .Message("/avatar/parameters/A", 0.1f)
                    .BeginBundle()
                    .Message("/avatar/parameters/B", 0.2f)
                    .EndBundle()
                    .EndBundle()
                    .Bytes());
    Take(board, OscWriter().Message("/avatar/parameters/C", 0.3f).Bytes());

    EXPECT_EQ(Names(board), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(board.Bundles(), 1u) << "a lone message is not a bundle";
}

// The exact text is a short decimal that names the float, so 0.01f reads 0.01 and not the longer
// expansion of its binary value. The level clamps instead: -0.5 gives 0 and 2 gives 1.
TEST(ParameterBoard, FloatsShowExactlyAndBarsStayWithinZeroToOne) {
    struct Case {
        float value;
        const char* exact;
        double level;
    };
    const Case cases[] = {{0.01f, "0.01", 0.01},
                          {0.72f, "0.72", 0.72},
                          {-0.5f, "-0.5", 0.0},
                          {2.0f, "2", 1.0},
                          {1e-9f, "1e-09", 1e-9}};
    for (const Case& c : cases) {
        Parameter p{"P", 'f', c.value, 0};
        EXPECT_EQ(p.Exact(), c.exact);
        // The tolerance is needed because a float such as 0.72f, widened to double, is not quite
        // the double 0.72.
        EXPECT_NEAR(*p.Level(), c.level, 1e-7) << c.exact;
    }
}

// Each case spoils a good two-message bundle in one way.
TEST(ParameterBoard, MalformedDatagramsChangeNothingButTheirCount) {
    const std::vector<char> good = OscWriter()
                                       .BeginBundle()
                                       .Message("/avatar/parameters/A", 0.5f)
                                       .Message("/avatar/parameters/B", 0.5f)
                                       .EndBundle()
                                       .Bytes();
    // A bundle starts with 16 bytes, the tag and the time tag, and each element is a 4-byte size
    // plus its message. The names A and B are equally long, so both elements take 36 bytes: the
    // bundle has 88 bytes and the second size field lies at 16 + 72 / 2 = 52.
    const std::size_t secondSizeField = 16 + (good.size() - 16) / 2;  // elements of equal size
    // Overwrites the four bytes at `at` in a copy of the good bundle, high byte first as OSC has
    // it: 0x1000 becomes 00 00 10 00.
    auto withSize = [&](std::size_t at, std::uint32_t size) {
        std::vector<char> bytes = good;
        for (std::size_t i = 0; i < 4; ++i) {
            bytes[at + i] = static_cast<char>(size >> (24 - 8 * i));
        }
        return bytes;
    };
    // A reader that steps on by 4 + size stays in place with a size of -4 and goes back four bytes
    // with -8. Where only the second element is spoilt, the first still holds a whole message
    // setting A to 0.5, which tempts a reader to apply it before it finds the fault.
    const std::pair<const char*, std::vector<char>> cases[] = {
        {"element size -4, which hangs oscpack", withSize(secondSizeField, 0xFFFFFFFC)},
        {"element size -8", withSize(secondSizeField, 0xFFFFFFF8)},
        {"element size past the end", withSize(secondSizeField, 0x1000)},
        {"element size not a multiple of 4", withSize(16, 30)},
        {"cut short", std::vector<char>(good.begin(), good.end() - 4)},
        {"bundle tag alone", std::vector<char>(good.begin(), good.begin() + 8)},
        {"a tracking packet's header", std::vector<char>{'\x13', '\x33', '\x02', '\x00'}},
        {"address without its end", std::vector<char>{'/', 'a', 'b', 'c'}},
    };
    ParameterBoard board;
    // A starts at 0.25 while the spoilt bundles carry 0.5, so a bundle applied in part would show
    // in A's value or as a new name B.
    Take(board,
         OscWriter().BeginBundle().Message("/avatar/parameters/A", 0.25f).EndBundle().Bytes());
    std::uint64_t expectedMalformed = 0;
    for (const auto& [what, datagram] : cases) {
        Take(board, datagram);
        // One board takes all the cases in turn, so each datagram must raise the count by exactly
        // one.
        EXPECT_EQ(board.Malformed(), ++expectedMalformed) << what;
    }
    EXPECT_EQ(Names(board), std::vector<std::string>{"A"});
    EXPECT_EQ(board.Parameters()[0].Exact(), "0.25") << "a spoilt bundle was applied in part";
    EXPECT_EQ(board.Bundles(), 1u);
}

TEST(ParameterBoard, SurvivesEveryCutAndEveryByteFlipOfABundle) {
    const std::vector<char> good = OscWriter()
                                       .BeginBundle()
                                       .Message("/avatar/parameters/A", 0.5f)
                                       .BeginBundle()
                                       .Message("/avatar/parameters/B", true)
                                       .EndBundle()
                                       .EndBundle()
                                       .Bytes();
    ParameterBoard board;
    // The last length is the whole bundle, so the board also holds valid values when the flips
    // begin.
    for (std::size_t length = 1; length <= good.size(); ++length) {
        board.Take(good.data(), static_cast<int>(length));
    }
    for (std::size_t at = 0; at < good.size(); ++at) {
        // Flips the lowest bit, the highest bit or all bits of one byte. In the first byte of a
        // size field, 0x80 makes the size negative.
        for (int flip : {0x01, 0x80, 0xFF}) {
            std::vector<char> bytes = good;
            bytes[at] = static_cast<char>(bytes[at] ^ flip);
            Take(board, bytes);
        }
    }
    // Only a lower bound can be asked for: a flip inside a float or a letter of an address can
    // leave a well-formed datagram with another value or name. The main point is that the loops
    // above finish.
    EXPECT_GT(board.Malformed(), 0u);
}

// Whatever order they arrive in, the monitor shows the face record's weights first, in the
// record's order, then the added outputs group by group, an avatar's binary bits beside their
// name, and unknown names last.
TEST(OscMonitorOrder, GroupsParametersInAFixedOrderWhateverTheyArrivedIn) {
    // Serves both as the arrival order to shuffle and as the expected result. The last two names
    // are unknown ones, and they too must keep this order, so arrival cannot be what decides
    // between them.
    const std::vector<std::string> shown = {"EyeLookDown_L",
                                            "JawOpen",
                                            "sil",
                                            "EyeTrackingActive",
                                            "LeftEyeX",
                                            "ExpressionTrackingActive",
                                            "/tracking/eye/LeftRightPitchYaw",
                                            "/tracking/eye/EyesClosedAmount",
                                            "/tracking/face/v1",
                                            "v2/EyeSquintLeft",
                                            "v2/JawOpen",
                                            "FT/v2/JawOpen1",
                                            "FT/v2/JawOpen2",
                                            "FT/v2/JawOpen4",
                                            "FT/v2/JawOpenNegative",
                                            "Custom",
                                            "v2/NotAUnifiedName"};
    // The reversed round is the one that proves sorting; the other shows that a list already in
    // order is left as it is.
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "arriving in reverse" : "arriving in order");
        std::vector<std::string> arrival = shown;
        if (reversed) std::reverse(arrival.begin(), arrival.end());
        std::vector<Parameter> parameters;
        for (const std::string& name : arrival) parameters.push_back(Parameter{.name = name});
        std::vector<std::string> names;
        for (const Parameter* parameter : InDisplayOrder(parameters))
            names.push_back(parameter->name);
        EXPECT_EQ(names, shown);
    }
}

}  // namespace
}  // namespace bridge::tools
