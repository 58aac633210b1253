// Avatar discovery's output: an avatar's Unified Expressions parameters matched in VRChat's tree
// and sent in the forms the avatar has (floats, binary-encoded bools, status bools), read back
// with oscpack's receiving side.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "avatar/avatar_layout.h"
#include "support/face_bundles.h"
#include "support/recording_log.h"
#include "support/udp_sink.h"

namespace bridge::avatar {
namespace {

using fixtures::Datagram;

AvatarTree Tree(const std::vector<std::pair<std::string, char>>& nodes) {
    AvatarTree tree;
    tree.avatarId = "avtr_test";
    for (const auto& [path, type] : nodes) tree.parameters.push_back({path, type});
    return tree;
}

std::size_t ParameterIndex(const std::string& name) {
    for (std::size_t i = 0; i < face::kDerivedParameterCount; ++i) {
        if (name == face::DerivedParameter(i).name) return i;
    }
    ADD_FAILURE() << "no derived parameter " << name;
    return 0;
}

// What one send put on the wire: each address with its type tag and float.
struct Sent {
    std::map<std::string, char> tags;
    std::map<std::string, float> floats;
    std::vector<std::size_t> datagramSizes;
};

Sent ReadSent(const std::vector<Datagram>& datagrams) {
    Sent sent;
    for (const Datagram& datagram : datagrams) {
        sent.datagramSizes.push_back(datagram.size());
        for (const auto& message : fixtures::ParseBundle(datagram)) {
            EXPECT_EQ(message.typeTags.size(), 1u) << message.address;
            EXPECT_FALSE(sent.tags.contains(message.address)) << message.address << " twice";
            sent.tags[message.address] = message.typeTags.at(0);
            if (message.typeTags == "f") sent.floats[message.address] = message.floats.at(0);
        }
    }
    return sent;
}

struct LayoutRig {
    LayoutRig() : log(spdlog::level::info) {
        EXPECT_TRUE(sender.Open(static_cast<std::uint16_t>(sink.Port())));
    }
    Sent SendValues(AvatarLayout& layout, const std::map<std::string, float>& named) {
        std::array<float, face::kDerivedParameterCount> values{};
        for (const auto& [name, value] : named) values[ParameterIndex(name)] = value;
        const std::size_t datagrams = layout.Send(values, sender, 0, log.logger);
        Sent sent = ReadSent(sink.Drain());
        EXPECT_EQ(sent.datagramSizes.size(), datagrams);
        return sent;
    }
    fixtures::UdpSink sink;
    platform::UdpSender sender;
    fixtures::RecordingLog log;
};

constexpr char kRoot[] = "/avatar/parameters/";

// Which tree nodes take part: the v2 name at the end of the path under any prefix, never after
// another v<digits> segment; floats as floats, bools as binary bits or Negative; other types and
// names not at all.
TEST(AvatarLayout, MatchesTheHubsNodesUnderAnyPrefixAndNoOthers) {
    struct Case {
        std::string path;
        char type;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"/avatar/parameters/v2/JawOpen", 'f', true},
        {"/avatar/parameters/FT/v2/CheekPuffLeft", 'f', true},
        {"/avatar/parameters/Deep/Nested/v2/MouthX", 'f', true},
        {"/avatar/parameters/FT/v2/EyeOpenLeft", 'f', true},
        {"/avatar/parameters/FT/v2/MouthCornerYRight", 'f', true},
        {"/avatar/parameters/v1/v2/JawOpen", 'f', false},
        {"/avatar/parameters/FT/v12/v2/EyeLidLeft", 'f', false},
        {"/avatar/parameters/v2/JawOpen", 'i', false},
        {"/avatar/parameters/v2/JawOpen", 'T', false},
        {"/avatar/parameters/v2/JawOpen3", 'T', false},
        {"/avatar/parameters/v2/JawOpen0", 'T', false},
        {"/avatar/parameters/v2/JawOpen01", 'T', false},
        {"/avatar/parameters/v2/JawOpen1", 'f', false},
        {"/avatar/parameters/v2/JawOpen1", 'T', true},
        {"/avatar/parameters/v2/JawOpenNegative", 'T', true},
        {"/avatar/parameters/v3/JawOpen", 'f', false},
        {"/avatar/parameters/JawOpen", 'f', false},
        {"/avatar/parameters/FTv2/JawOpen", 'f', false},
        {"/avatar/parameters/v2/jawopen", 'f', false},
        {"/avatar/parameters/v2/NotAParameter", 'f', false},
        {"/avatar/parameters/v2/TongueRoll", 'f', false},
        {"/avatar/change", 's', false},
        {"/avatar/v2/JawOpen", 'f', false},
        {"/avatar/parameters/" + std::string(120, 'x') + "/v2/JawOpen", 'f', false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.type);
        LayoutSummary summary;
        const auto layout = BuildAvatarLayout(Tree({{c.path, c.type}}), summary);
        EXPECT_EQ(layout != nullptr, c.matches);
        EXPECT_EQ(summary.parameters, c.matches ? 1u : 0u);
    }
}

TEST(AvatarLayout, SummaryCountsFloatsBinariesAndNamesThePrefix) {
    LayoutSummary summary;
    const auto layout = BuildAvatarLayout(Tree({{"/avatar/parameters/FT/v2/JawOpen1", 'T'},
                                                {"/avatar/parameters/FT/v2/JawOpen2", 'T'},
                                                {"/avatar/parameters/FT/v2/JawOpen4", 'T'},
                                                {"/avatar/parameters/FT/v2/JawOpenNegative", 'T'},
                                                {"/avatar/parameters/FT/v2/EyeLidLeft", 'f'},
                                                {"/avatar/parameters/FT/v2/MouthX1", 'T'},
                                                {"/avatar/parameters/FT/EyeTrackingActive", 'T'},
                                                {"/avatar/parameters/VRCEmote", 'i'}}),
                                          summary);
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(summary.parameters, 7u);
    EXPECT_EQ(summary.floats, 1u);
    EXPECT_EQ(summary.binaries, 2u);
    EXPECT_EQ(summary.prefix, "FT/");

    // Without any v2 parameter the status bools alone make no face-tracking avatar.
    EXPECT_EQ(BuildAvatarLayout(Tree({{"/avatar/parameters/EyeTrackingActive", 'T'},
                                      {"/avatar/parameters/LipTrackingActive", 'T'}}),
                                summary),
              nullptr);
    EXPECT_EQ(summary.parameters, 0u);
    EXPECT_EQ(BuildAvatarLayout(Tree({}), summary), nullptr);
}

// The bits of a binary parameter for a value, with and without its Negative bool.
TEST(AvatarLayout, BinaryBitsFollowTheHubsEncoding) {
    struct Case {
        float value;
        bool withNegative;
        std::string bits;  // the nodes 1, 2, 4 in that order, then Negative where there is one
    };
    const std::vector<Case> cases = {
        {0.0f, false, "FFF"},      {0.0f, true, "FFFF"},   {0.6f, false, "FFT"},
        {0.6f, true, "FFTF"},      {0.125f, true, "TFFF"}, {0.124f, true, "FFFF"},
        {0.5f, true, "FFTF"},      {0.99f, true, "TTTF"},  {0.99999f, true, "TTTF"},
        {0.999995f, true, "TTTF"}, {1.0f, true, "TTTF"},   {7.0f, false, "TTT"},
        {-0.6f, true, "FFTT"},     {-0.6f, false, "FFF"},  {-1.0f, true, "TTTT"},
        {-1.0f, false, "FFF"},     {-0.0f, true, "FFFF"},  {0.375f, false, "TTF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.value << (c.withNegative ? " with" : " without") << " Negative");
        std::vector<std::pair<std::string, char>> nodes = {
            {"/avatar/parameters/FT/v2/JawOpen4", 'T'},  // out of order on purpose
            {"/avatar/parameters/FT/v2/JawOpen1", 'T'},
            {"/avatar/parameters/FT/v2/JawOpen2", 'T'}};
        if (c.withNegative) nodes.push_back({"/avatar/parameters/FT/v2/JawOpenNegative", 'T'});
        LayoutSummary summary;
        auto layout = BuildAvatarLayout(Tree(nodes), summary);
        ASSERT_NE(layout, nullptr);
        LayoutRig rig;
        const Sent sent = rig.SendValues(*layout, {{"JawOpen", c.value}});
        std::string bits;
        for (const char* node : {"JawOpen1", "JawOpen2", "JawOpen4", "JawOpenNegative"}) {
            const auto found = sent.tags.find(std::string(kRoot) + "FT/v2/" + node);
            if (found != sent.tags.end()) bits += found->second;
        }
        EXPECT_EQ(bits, c.bits);
        EXPECT_EQ(sent.tags.size(), nodes.size());
    }
}

}  // namespace
}  // namespace bridge::avatar
