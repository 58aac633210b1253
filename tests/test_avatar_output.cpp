// Avatar discovery's output: an avatar's Unified Expressions parameters matched in VRChat's tree
// and sent in the forms the avatar has (floats, binary-encoded bools, status bools), read back
// with oscpack's receiving side.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "avatar/avatar_layout.h"
#include "avatar/layout_builder.h"
#include "avatar/oscquery.h"
#include "support/avatar_trees.h"
#include "support/face_bundles.h"
#include "support/listener_rig.h"
#include "support/receiver_rig.h"
#include "support/recording_log.h"
#include "support/udp_sink.h"
#include "support/wait_until.h"
#include "tracking/packet_listener.h"

namespace bridge::avatar {
namespace {

using fixtures::Datagram;

using fixtures::ParameterIndex;
using fixtures::Tree;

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
        const std::array<float, face::kViveFloatCount> vive{};
        const std::size_t datagrams = layout.Send(values, vive, sender, log.logger);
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
        {std::string("/avatar/parameters/Foo\0/v2/JawOpen", 34), 'f', false},
        {"/avatar/parameters/Foo\x01\x1b/v2/JawOpen", 'f', false},
        {"/avatar/parameters/F o/v2/JawOpen", 'f', false},
        {"/avatar/parameters/F*/v2/JawOpen", 'f', false},
        {"/avatar/parameters/{A,B}/v2/JawOpen", 'f', false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.type);
        LayoutSummary summary;
        const auto layout = BuildAvatarLayout(Tree({{c.path, c.type}}), {}, summary);
        EXPECT_EQ(layout->ParameterCount(), c.matches ? 1u : 0u);
        EXPECT_EQ(summary.parameters, c.matches ? 1u : 0u);
    }
}

// A NUL would cut the address to "/avatar/parameters/Foo", which may name any parameter: from
// the tree's text to the wire, such a node takes nothing, and nothing goes out for it.
TEST(AvatarLayout, APathWithANulOrControlsSendsNothingToTheAddressItWouldCutTo) {
    const std::string body =
        R"({"FULL_PATH":"/avatar","CONTENTS":{"parameters":{"CONTENTS":{)"
        R"("a":{"FULL_PATH":"/avatar/parameters/Foo\u0000/v2/JawOpen","TYPE":"f"},)"
        R"("b":{"FULL_PATH":"/avatar/parameters/Foo\u0001\u001f/v2/JawOpen1","TYPE":"T"},)"
        R"("c":{"FULL_PATH":"/avatar/parameters/Foo\r\n/v2/JawOpenNegative","TYPE":"T"}}}}})";
    std::string problem;
    const auto tree = ParseAvatarTree(body, problem);
    ASSERT_TRUE(tree) << problem;
    EXPECT_EQ(tree->skippedPaths, 3u);
    LayoutSummary described;
    (void)BuildAvatarLayout(*tree, {}, described);
    EXPECT_TRUE(DescribeAvatar(*tree, described)
                    .ends_with("; 3 parameter paths skipped: not plain OSC addresses"));
    // The layout refuses such paths itself too, whatever hands it the tree.
    AvatarTree unchecked;
    unchecked.parameters.push_back({std::string("/avatar/parameters/Foo\0/v2/JawOpen", 34), 'f'});
    for (const AvatarTree& wearing : {*tree, unchecked}) {
        LayoutSummary summary;
        const auto layout = BuildAvatarLayout(wearing, {}, summary);
        EXPECT_EQ(layout->ParameterCount(), 0u);
        LayoutRig rig;
        const Sent sent = rig.SendValues(*layout, {{"JawOpen", 0.6f}});
        EXPECT_TRUE(sent.tags.empty());
        EXPECT_FALSE(sent.tags.contains("/avatar/parameters/Foo"));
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
                                          {}, summary);
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(summary.parameters, 7u);
    EXPECT_EQ(summary.floats, 1u);
    EXPECT_EQ(summary.binaries, 2u);
    EXPECT_EQ(summary.prefix, "FT/");

    // Without any v2 parameter the status bools still go out, under no prefix of a v2 name.
    EXPECT_EQ(BuildAvatarLayout(Tree({{"/avatar/parameters/EyeTrackingActive", 'T'},
                                      {"/avatar/parameters/LipTrackingActive", 'T'}}),
                                {}, summary)
                  ->ParameterCount(),
              2u);
    EXPECT_EQ(summary.parameters, 2u);
    EXPECT_EQ(summary.prefix, "");
    EXPECT_EQ(BuildAvatarLayout(Tree({}), {}, summary)->ParameterCount(), 0u);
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
        auto layout = BuildAvatarLayout(Tree(nodes), {}, summary);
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

// The listener with avatar discovery's link (unless `withLink` is false).
struct AvatarRig : fixtures::ListenerRig {
    explicit AvatarRig(bool unified = false, std::int32_t mergeType = 0, bool withLink = true)
        : ListenerRig({0, unified}, 0, mergeType, withLink) {}
    void Post(const std::vector<std::pair<std::string, char>>& nodes) { Wear(nodes); }
};

const Datagram kFace = fixtures::FaceByName({{"JawOpen", 0.6f},
                                             {"EyeBlink_L", 0.25f},
                                             {"MouthSmile_L", 0.5f},
                                             {"MouthFrown_L", 0.25f},
                                             {"MouthPucker", 0.5f}});

// Floats under FT/v2/ take the derived values, the parameters only this output has among them,
// with unifiedexpressions on or off; the bundles before stay byte for byte what they were.
TEST(AvatarOutput, FloatsFollowTheFaceAfterTheUnchangedBundles) {
    for (const bool unified : {false, true}) {
        SCOPED_TRACE(unified ? "unifiedexpressions=1" : "unifiedexpressions=0");
        AvatarRig plain(unified, 0, /*withLink=*/false);
        const std::vector<Datagram> before = plain.DatagramsFor(kFace);

        AvatarRig rig(unified);
        rig.Post({{"/avatar/parameters/FT/v2/JawOpen", 'f'},
                  {"/avatar/parameters/FT/v2/EyeOpenLeft", 'f'},
                  {"/avatar/parameters/FT/v2/EyeClosed", 'f'},
                  {"/avatar/parameters/FT/v2/MouthCornerYLeft", 'f'},
                  {"/avatar/parameters/FT/v2/LipPuckerLeft", 'f'}});
        const std::vector<Datagram> datagrams = rig.DatagramsFor(kFace);
        ASSERT_EQ(datagrams.size(), before.size() + 1);
        EXPECT_TRUE(std::equal(before.begin(), before.end(), datagrams.begin()));
        const Sent sent = ReadSent({datagrams.back()});
        const std::map<std::string, float> expected = {
            {"/avatar/parameters/FT/v2/JawOpen", 0.6f},
            {"/avatar/parameters/FT/v2/EyeOpenLeft", 0.75f},
            {"/avatar/parameters/FT/v2/EyeClosed", 0.125f},
            {"/avatar/parameters/FT/v2/MouthCornerYLeft", 0.25f},
            {"/avatar/parameters/FT/v2/LipPuckerLeft", 0.5f}};
        EXPECT_EQ(sent.floats, expected);
        EXPECT_NE(rig.link.faceActivity.LastFace(), FaceActivity::Clock::time_point{});
    }
}

TEST(AvatarOutput, BinaryParametersUnderAPrefixCarryTheirBits) {
    AvatarRig rig;
    rig.Post({{"/avatar/parameters/FT/v2/JawOpen1", 'T'},
              {"/avatar/parameters/FT/v2/JawOpen2", 'T'},
              {"/avatar/parameters/FT/v2/JawOpen4", 'T'},
              {"/avatar/parameters/FT/v2/SmileFrownLeft1", 'T'},
              {"/avatar/parameters/FT/v2/SmileFrownLeft2", 'T'},
              {"/avatar/parameters/FT/v2/SmileFrownLeftNegative", 'T'},
              {"/avatar/parameters/FT/v2/MouthX1", 'T'},
              {"/avatar/parameters/FT/v2/MouthX2", 'T'}});
    const Datagram face = fixtures::FaceByName(
        {{"JawOpen", 0.6f}, {"MouthSmile_L", 0.1f}, {"MouthFrown_L", 0.6f}, {"MouthLeft", 0.8f}});
    const Sent sent = ReadSent({rig.DatagramsFor(face).back()});
    const std::string ft = std::string(kRoot) + "FT/v2/";
    const std::map<std::string, char> expected = {
        {ft + "JawOpen1", 'F'},        {ft + "JawOpen2", 'F'},
        {ft + "JawOpen4", 'T'},        {ft + "SmileFrownLeft1", 'F'},  // -0.5: floor(0.5 * 4) = 2
        {ft + "SmileFrownLeft2", 'T'}, {ft + "SmileFrownLeftNegative", 'T'},
        {ft + "MouthX1", 'F'},         {ft + "MouthX2", 'F'}};  // -0.8 without Negative: all off
    EXPECT_EQ(sent.tags, expected);
}

// Status bools go out only where the avatar has them, true with every face record.
TEST(AvatarOutput, StatusBoolsAreSentTrueOnlyWhereTheAvatarHasThem) {
    AvatarRig rig;
    rig.Post({{"/avatar/parameters/v2/JawOpen", 'f'},
              {"/avatar/parameters/FT/EyeTrackingActive", 'T'},
              {"/avatar/parameters/LipTrackingActive", 'T'},
              {"/avatar/parameters/v1/ExpressionTrackingActive", 'T'}});
    const Sent sent = ReadSent({rig.DatagramsFor(kFace).back()});
    const std::map<std::string, char> expected = {
        {std::string(kRoot) + "v2/JawOpen", 'f'},
        {std::string(kRoot) + "FT/EyeTrackingActive", 'T'},
        {std::string(kRoot) + "LipTrackingActive", 'T'}};
    EXPECT_EQ(sent.tags, expected);
}

// Every node of the largest avatar the hub could drive gets exactly one message, in bundles of at
// most 4096 bytes; the next record rewrites them in place into the same bytes a fresh layout
// writes.
TEST(AvatarOutput, ABigAvatarFitsInBundlesOfAtMost4096BytesRewrittenInPlace) {
    std::vector<std::pair<std::string, char>> nodes;
    const std::string prefix = "/avatar/parameters/FaceTracking/Unified/v2/";
    for (std::size_t i = 0; i < face::kDerivedParameterCount; ++i) {
        const std::string name = prefix + face::DerivedParameter(i).name;
        nodes.push_back({name, 'f'});
        for (const char* k : {"1", "2", "4", "8", "16", "32", "64", "128"}) {
            nodes.push_back({name + k, 'T'});
        }
        nodes.push_back({name + "Negative", 'T'});
    }
    nodes.push_back({"/avatar/parameters/EyeTrackingActive", 'T'});
    AvatarRig rig;
    rig.Post(nodes);
    const std::vector<Datagram> first = rig.DatagramsFor(kFace);
    const std::vector<Datagram> avatarBundles(first.begin() + 1, first.end());
    const Sent sent = ReadSent(avatarBundles);
    EXPECT_EQ(sent.tags.size(), nodes.size());
    EXPECT_GT(avatarBundles.size(), 1u);
    for (const std::size_t size : sent.datagramSizes) EXPECT_LE(size, 4096u);

    const Datagram other = fixtures::FaceByName({{"JawOpen", 0.3f}, {"MouthLeft", 0.9f}});
    const std::vector<Datagram> rewritten = rig.DatagramsFor(other);
    AvatarRig fresh;
    fresh.Post(nodes);
    EXPECT_EQ(rewritten, fresh.DatagramsFor(other));
    EXPECT_NE(rewritten, first);
}

// A new layout replaces the old at the next face packet; an avatar without parameters and a null
// post leave the face bundle alone.
TEST(AvatarOutput, LayoutsChangeAtTheNextFacePacketAndNullStopsTheOutput) {
    AvatarRig rig;
    EXPECT_EQ(rig.DatagramsFor(kFace).size(), 1u);  // nothing posted yet
    rig.Post({{"/avatar/parameters/v2/JawOpen", 'f'}});
    EXPECT_EQ(ReadSent({rig.DatagramsFor(kFace).back()}).floats.size(), 1u);
    rig.Post(
        {{"/avatar/parameters/Other/v2/MouthX", 'f'}, {"/avatar/parameters/Other/v2/JawX", 'f'}});
    const Sent changed = ReadSent({rig.DatagramsFor(kFace).back()});
    const std::map<std::string, float> expected = {{std::string(kRoot) + "Other/v2/MouthX", 0.0f},
                                                   {std::string(kRoot) + "Other/v2/JawX", 0.0f}};
    EXPECT_EQ(changed.floats, expected);
    rig.Post({{"/avatar/parameters/VRCEmote", 'i'}});
    EXPECT_EQ(rig.DatagramsFor(kFace).size(), 1u);
    rig.Post({{"/avatar/parameters/v2/JawOpen", 'f'}});
    EXPECT_EQ(rig.DatagramsFor(kFace).size(), 2u);
    rig.link.layouts.Post(nullptr);
    EXPECT_EQ(rig.DatagramsFor(kFace).size(), 1u);
    EXPECT_EQ(rig.DatagramsFor(kFace).size(), 1u);
}

TEST(AvatarOutput, OnlyMergeTypesThatSendTheFaceBundleSendTheAvatarsParameters) {
    for (const std::int32_t mergeType : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE(mergeType);
        AvatarRig rig(false, mergeType);
        rig.Post({{"/avatar/parameters/v2/JawOpen", 'f'}});
        const bool sends = mergeType == 0 || mergeType == 3;
        EXPECT_EQ(rig.DatagramsFor(kFace).size(), sends ? 2u : 0u);
    }
}

// The receiver thread with avatar discovery's link: the status bools go false once, when face
// data stops, and the status lines count the avatar's parameters and datagrams.
TEST(AvatarOutput, StatusBoolsGoFalseOnceFaceDataStopsAndStatusLinesCountTheOutput) {
    AvatarLink avatarLink;
    fixtures::ReceiverRig rig(0, /*statusInterval=*/1, &avatarLink);
    fixtures::UdpSink& osc = rig.osc;
    const int port = rig.Port();

    LayoutSummary summary;
    avatarLink.layouts.Post(BuildAvatarLayout(Tree({{"/avatar/parameters/v2/JawOpen", 'f'},
                                                    {"/avatar/parameters/v2/JawOpen1", 'T'},
                                                    {"/avatar/parameters/EyeTrackingActive", 'T'}}),
                                              {}, summary));
    for (int i = 0; i < 3; ++i) fixtures::SendDatagram(port, kFace);
    std::vector<Datagram> datagrams;
    ASSERT_TRUE(fixtures::WaitUntil(
        [&] {
            for (Datagram& datagram : osc.Drain(std::chrono::milliseconds(1))) {
                datagrams.push_back(std::move(datagram));
            }
            return datagrams.size() == 6;
        },
        std::chrono::seconds(5)));
    EXPECT_EQ(ReadSent({datagrams.back()}).tags.at(std::string(kRoot) + "EyeTrackingActive"), 'T');

    // The silence is noticed 5 s after the last datagram; then one bundle says false.
    const auto statusOff = osc.Receive(std::chrono::seconds(12));
    ASSERT_TRUE(statusOff);
    const std::map<std::string, char> expected = {{std::string(kRoot) + "EyeTrackingActive", 'F'}};
    EXPECT_EQ(ReadSent({*statusOff}).tags, expected);
    EXPECT_FALSE(osc.Receive(std::chrono::milliseconds(1500)));

    rig.Stop();
    std::uint64_t sentAvatar = 0;
    bool paramsShown = false;
    const std::regex pairs(" avatar_params=(\\d+) sent_avatar=(\\d+)$");
    for (const std::string& text : rig.log.sink->Texts()) {
        std::smatch match;
        if (!text.starts_with("status ") || !std::regex_search(text, match, pairs)) continue;
        paramsShown = paramsShown || match[1] == "3";
        sentAvatar += std::stoull(match[2]);
    }
    EXPECT_TRUE(paramsShown);
    EXPECT_EQ(sentAvatar, 4u);  // three records, then the status bools false
}

// Face packets stop while body packets go on: the status bools still go false, once.
TEST(AvatarOutput, StatusBoolsGoFalseWhenFacePacketsStopWhileBodyPacketsGoOn) {
    AvatarLink avatarLink;
    fixtures::ReceiverRig rig(0, /*statusInterval=*/0, &avatarLink);
    fixtures::UdpSink& osc = rig.osc;
    const int port = rig.Port();
    LayoutSummary summary;
    avatarLink.layouts.Post(BuildAvatarLayout(Tree({{"/avatar/parameters/v2/JawOpen", 'f'},
                                                    {"/avatar/parameters/LipTrackingActive", 'T'}}),
                                              {}, summary));
    fixtures::SendDatagram(port, kFace);
    ASSERT_EQ(osc.Drain(std::chrono::milliseconds(200)).size(), 2u);

    const auto body = tools::MakeBodyPacket(std::vector<std::int32_t>{0, 1});
    std::vector<Datagram> received;
    const bool statusOff = fixtures::WaitUntil(
        [&] {
            fixtures::SendDatagram(port, body);
            for (Datagram& datagram : osc.Drain(std::chrono::milliseconds(100))) {
                received.push_back(std::move(datagram));
            }
            return !received.empty();
        },
        std::chrono::seconds(14));
    fixtures::SendDatagram(port, body);
    for (Datagram& datagram : osc.Drain(std::chrono::milliseconds(1500))) {
        received.push_back(std::move(datagram));
    }
    rig.Stop();
    ASSERT_TRUE(statusOff);
    ASSERT_EQ(received.size(), 1u);
    const std::map<std::string, char> expected = {{std::string(kRoot) + "LipTrackingActive", 'F'}};
    EXPECT_EQ(ReadSent(received).tags, expected);
}

// A layout whose status bools were sent true sends them false before it is replaced: by no
// avatar (the game is lost or its tree unreadable) or by one without the same bools. One with the
// same bools sends them true with the same packet, and nothing says false in between.
TEST(AvatarOutput, AReplacedLayoutSendsItsStatusBoolsFalseFirst) {
    const std::string eyes = std::string(kRoot) + "EyeTrackingActive";
    const std::string lips = std::string(kRoot) + "FT/LipTrackingActive";
    AvatarRig rig;
    rig.Post({{eyes, 'T'}, {lips, 'T'}, {"/avatar/parameters/v2/JawOpen", 'f'}});
    rig.DatagramsFor(kFace);
    rig.Post({{eyes, 'T'}, {lips, 'T'}, {"/avatar/parameters/v2/MouthX", 'f'}});
    std::vector<Datagram> datagrams = rig.DatagramsFor(kFace);
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(ReadSent({datagrams.back()}).tags.at(eyes), 'T');

    rig.Post({{eyes, 'T'}});
    datagrams = rig.DatagramsFor(kFace);
    ASSERT_EQ(datagrams.size(), 3u);  // the old bools false, the face bundle, the new bool
    const std::map<std::string, char> off = {{eyes, 'F'}, {lips, 'F'}};
    EXPECT_EQ(ReadSent({datagrams.front()}).tags, off);

    rig.link.layouts.Post(nullptr);
    datagrams = rig.DatagramsFor(kFace);
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(ReadSent({datagrams.front()}).tags, (std::map<std::string, char>{{eyes, 'F'}}));
    EXPECT_EQ(rig.DatagramsFor(kFace).size(), 1u);
}

// With -lumo_to_vrc the face bundle says EyeTrackingActive and LipTrackingActive true; when face
// data stops they go false once, with or without avatar discovery.
TEST(AvatarOutput, TheFaceBundlesStatusBoolsGoFalseOnceFaceDataStops) {
    for (const bool discovery : {false, true}) {
        SCOPED_TRACE(discovery ? "avatardiscovery=1" : "avatardiscovery=0");
        AvatarLink avatarLink;
        fixtures::ReceiverRig rig(0, /*statusInterval=*/0, discovery ? &avatarLink : nullptr,
                                  tracking::kRunModeLumoToVrc);
        fixtures::SendDatagram(rig.Port(), kFace);
        const auto faceBundle = rig.osc.Receive(std::chrono::seconds(5));
        ASSERT_TRUE(faceBundle);
        EXPECT_EQ(ReadSent({*faceBundle}).tags.at(std::string(kRoot) + "LipTrackingActive"), 'T');
        const auto statusOff = rig.osc.Receive(std::chrono::seconds(12));
        ASSERT_TRUE(statusOff);
        const std::map<std::string, char> expected = {
            {std::string(kRoot) + "EyeTrackingActive", 'F'},
            {std::string(kRoot) + "LipTrackingActive", 'F'}};
        EXPECT_EQ(ReadSent({*statusOff}).tags, expected);
        EXPECT_FALSE(rig.osc.Receive(std::chrono::milliseconds(1500)));
    }
}

}  // namespace
}  // namespace bridge::avatar
