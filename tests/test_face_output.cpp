/*
 * Checks the OSC bundles that carry face weights, from an incoming tracking packet to the bytes on
 * the wire. FaceRig hands packets straight to a listener whose output goes to local UDP sinks, and
 * FaceMessages reads a received bundle back into addresses, type tags and raw float bits.
 * ParameterBundleTest calls SendParameterBundle on hand-made slots without a listener. The last
 * tests compare reused bundle buffers byte for byte with ReferenceBundle, since a writer keeps its
 * buffer from one bundle to the next.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include <ip/IpEndpointName.h>
#include <osc/OscOutboundPacketStream.h>

#include "face/osc_output.h"
#include "support/face_bundles.h"
#include "support/osc_reader.h"
#include "support/recording_log.h"
#include "support/udp_sink.h"
#include "tools/tracking_packets.h"
#include "tracking/packet_listener.h"

namespace bridge::face {
namespace {

using fixtures::Datagram;
using fixtures::RecordingLog;
using fixtures::ReferenceBundle;
using fixtures::UdpSink;

// The float is kept as its bits because NaN does not equal itself and -0.0 equals 0.0, so
// comparing floats would fail on the one and miss the other. The bits stay 0 for a boolean, whose
// value is in the type tag.
struct FaceMessage {
    std::string address;
    char typeTag;
    std::uint32_t floatBits = 0;
};

// A face bundle's messages, each of one argument, in an immediate bundle.
std::vector<FaceMessage> FaceMessages(const Datagram& bytes) {
    const fixtures::ParsedPacket packet = fixtures::ReadOsc(bytes);
    EXPECT_EQ(packet.problem, "");
    EXPECT_TRUE(packet.isBundle);
    // A time tag of 1 is OSC's special value for "immediately".
    EXPECT_EQ(packet.timeTag, 1u);
    std::vector<FaceMessage> messages;
    for (const fixtures::ParsedMessage& message : packet.messages) {
        EXPECT_EQ(message.typeTags.size(), 1u);
        // A message without tags has already failed the check above. The null character keeps this
        // line from reading past an empty string.
        FaceMessage parsed{message.address, message.typeTags.empty() ? '\0' : message.typeTags[0]};
        if (parsed.typeTag == 'f') {
            parsed.floatBits = std::bit_cast<std::uint32_t>(message.floats[0]);
        }
        messages.push_back(parsed);
    }
    return messages;
}

std::vector<float> Weights(float first = 0.0f) {
    // There are 72 weights, as many as the longest record carries. Steps of 1/128 are exact in a
    // float, so every slot has its own value that can be compared exactly: slot 60 holds 60/128 =
    // 0.46875.
    std::vector<float> weights(72);
    for (std::size_t i = 0; i < weights.size(); ++i) {
        weights[i] = first + static_cast<float>(i) / 128.0f;
    }
    return weights;
}

// The order of the members matters: the listener is built from the sinks' ports and the logger, so
// it is declared last and is also destroyed first. The sink `third` takes both of the other ports,
// which keeps face bundles alone on `osc`.
struct FaceRig {
    explicit FaceRig(std::int32_t mergeType, spdlog::level::level_enum level = spdlog::level::info,
                     bool viveInFaceBundle = false)
        : log(level),
          listener({osc.Port(), third.Port(), third.Port(), mergeType, false, 0, false, 60,
                    face::GazeMapping(), 0, viveInFaceBundle},
                   log.logger) {
        listener.OpenSenders();
    }
    void Process(const Datagram& bytes) {
        listener.ProcessPacket(bytes.data(), static_cast<int>(bytes.size()),
                               IpEndpointName(0x7F000001, 40000));
    }
    UdpSink osc, third;
    RecordingLog log;
    tracking::LumoDataPacketListener listener;
};

TEST(FaceBundle, SizesAddressesAndValuesFollowTheRecord) {
    struct Case {
        char extendedWeights;
        std::size_t bundleSize;
        std::size_t messages;
    };
    // The 20 further messages add 720 bytes, 36 each: 4 of size, 24 of padded address, 4 of type
    // tag and 4 of float.
    for (const Case c : {Case{0, 2364, 52}, Case{1, 3084, 72}, Case{'\xFF', 3084, 72}}) {
        FaceRig rig(0);
        const std::vector<float> weights = Weights();
        Datagram packet = tools::MakeFacePacket(weights, true);
        // Byte 3 says whether the extended weights count. The values 1 and 0xFF both give 72
        // messages, so the listener must test it for non-zero and not for 1.
        packet[3] = c.extendedWeights;
        rig.Process(packet);

        const auto bundles = rig.osc.Drain();
        ASSERT_EQ(bundles.size(), 1u);
        EXPECT_EQ(bundles[0].size(), c.bundleSize);
        const auto messages = FaceMessages(bundles[0]);
        ASSERT_EQ(messages.size(), c.messages);
        // The order of the messages is part of what is checked: message i must carry name i and
        // weight i.
        for (std::size_t i = 0; i < messages.size(); ++i) {
            EXPECT_EQ(messages[i].address,
                      std::string("/avatar/parameters/") + kExpressionNames[i]);
            EXPECT_EQ(messages[i].typeTag, 'f');
            EXPECT_EQ(messages[i].floatBits, std::bit_cast<std::uint32_t>(weights[i]));
        }
        EXPECT_EQ(messages.front().address, "/avatar/parameters/EyeLookDown_L");
        EXPECT_EQ(messages.back().address,
                  c.messages == 52 ? "/avatar/parameters/TongueOut" : "/avatar/parameters/sil");
    }
}

TEST(FaceBundle, NamesThatDifferOnlyInCaseStayDistinct) {
    const std::pair<std::size_t, const char*> names[] = {
        {54, "o"}, {55, "O"}, {56, "I"}, {61, "i"}, {57, "u"}, {63, "U"}, {67, "e"}, {69, "E"}};
    // EXPECT_STREQ minds letter case, so swapping entries 54 and 55 in the name table would fail
    // here.
    for (const auto& [index, name] : names) EXPECT_STREQ(kExpressionNames[index], name);
}

TEST(FaceBundle, JawOpenElementMatchesTheWorkedExample) {
    FaceRig rig(0);
    std::vector<float> weights(72, 0.0f);
    weights[7] = 0.5f;  // JawOpen
    rig.Process(tools::MakeFacePacket(weights, false));
    const auto bundle = rig.osc.Receive();
    ASSERT_TRUE(bundle);

    const std::string address = "/avatar/parameters/JawOpen";
    // 0x24 is 36, the element's length without these four size bytes: 26 characters of address
    // padded to 28, 4 bytes of type tag and 4 of float. 0.5 is 0x3F000000, high byte first.
    Datagram element = {0, 0, 0, 0x24};
    element.insert(element.end(), address.begin(), address.end());
    element.insert(element.end(), {0, 0, ',', 'f', 0, 0, 0x3F, 0, 0, 0});
    ASSERT_EQ(element.size(), 40u);
    // The element may stand anywhere in the bundle; its place among the others is not checked
    // here.
    const auto found = std::search(bundle->begin(), bundle->end(), element.begin(), element.end());
    EXPECT_NE(found, bundle->end());

    // Every bundle opens with these 16 bytes: the null-terminated "#bundle" and an eight-byte time
    // tag of 1.
    const Datagram header = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_TRUE(std::equal(header.begin(), header.end(), bundle->begin()));
}

TEST(FaceBundle, ShorterRecordAfterLongerOneSendsOnlyItsOwnWeights) {
    // Merge type 3 sends bundles just as type 0 does.
    FaceRig rig(3);
    rig.Process(tools::MakeFacePacket(Weights(), true));
    rig.Process(tools::MakeFacePacket(Weights(), false));
    const auto bundles = rig.osc.Drain();
    ASSERT_EQ(bundles.size(), 2u);
    EXPECT_EQ(FaceMessages(bundles[0]).size(), 72u);
    EXPECT_EQ(FaceMessages(bundles[1]).size(), 52u);

    const auto slots = rig.listener.Expressions().Slots();
    // The short record disables slots 52 to 71 but does not clear them, so code that reads the
    // table must look at `enabled` before it uses a value.
    EXPECT_EQ(rig.listener.Expressions().ActiveCount(), 52);
    EXPECT_FALSE(slots[60].enabled);
    EXPECT_STREQ(slots[60].name, "aa");  // disabled slots keep their last name and value
    EXPECT_EQ(slots[60].floatValue, Weights()[60]);
}

TEST(FaceBundle, UnusualWeightsTravelBitForBit) {
    // Values outside 0 to 1, infinities, NaN payloads, the sign of zero and the smallest denormal
    // must all arrive unchanged, so nothing on the way may clamp, round or normalise a weight.
    const float unusual[] = {std::numeric_limits<float>::quiet_NaN(),
                             std::bit_cast<float>(0x7FC12345u),  // NaN with a payload
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             -0.75f,
                             -0.0f,
                             3.5f,
                             std::numeric_limits<float>::denorm_min()};
    std::vector<float> weights(72, 0.25f);
    std::copy(std::begin(unusual), std::end(unusual), weights.begin());
    FaceRig rig(0);
    rig.Process(tools::MakeFacePacket(weights, true));
    const auto bundle = rig.osc.Receive();
    ASSERT_TRUE(bundle);
    const auto messages = FaceMessages(*bundle);
    for (std::size_t i = 0; i < std::size(unusual); ++i) {
        EXPECT_EQ(messages[i].floatBits, std::bit_cast<std::uint32_t>(unusual[i])) << i;
    }
}

TEST(FaceBundle, OtherMergeTypesDecodeWithoutSendingAndBridgeTypesSkipDecoding) {
    struct Case {
        std::int32_t mergeType;
        std::int32_t activeCountAfter;
    };
    // Types 1, 2, 4 and -7 still fill the table with 72 active slots, though no datagram leaves.
    // Types 5 and 6 leave it untouched at 0. Each case has its own rig, so a count cannot come
    // from the case before.
    for (const Case c : {Case{1, 72}, {2, 72}, {4, 72}, {-7, 72}, {5, 0}, {6, 0}}) {
        FaceRig rig(c.mergeType);
        rig.Process(tools::MakeFacePacket(Weights(), true));
        EXPECT_TRUE(rig.osc.Drain().empty()) << c.mergeType;
        EXPECT_EQ(rig.listener.Expressions().ActiveCount(), c.activeCountAfter) << c.mergeType;
    }
}

TEST(FaceBundle, FaceDatagramOfWrongLengthChangesNothing) {
    for (const int size : {911, 913}) {
        FaceRig rig(0);
        rig.Process(tools::MakeFacePacket(Weights(), true));
        ASSERT_EQ(rig.osc.Drain().size(), 1u);
        // The packet differs from the accepted one in its values and in its number of weights, so
        // even a partial decode would show in slot 0 or in the active count.
        Datagram wrong = tools::MakeFacePacket(Weights(0.5f), false);
        // A face packet is 912 bytes, so these sizes miss it by one on either side. Growing to 913
        // appends a zero byte.
        wrong.resize(static_cast<std::size_t>(size));
        rig.Process(wrong);

        EXPECT_TRUE(rig.osc.Drain().empty());
        EXPECT_EQ(rig.listener.Expressions().ActiveCount(), 72);
        EXPECT_EQ(rig.listener.Expressions().Slots()[0].floatValue, Weights()[0]);
        EXPECT_EQ(rig.log.sink->Texts(),
                  std::vector<std::string>{"error face msg len  " + std::to_string(size)});

        // A refused datagram must not stop the next good one from being sent.
        rig.Process(tools::MakeFacePacket(Weights(0.5f), false));
        EXPECT_EQ(rig.osc.Drain().size(), 1u);
    }
}

TEST(FaceBundle, BeforeAnyRecordNoSlotIsEnabled) {
    FaceRig rig(0);
    EXPECT_EQ(rig.listener.Expressions().ActiveCount(), 0);
    for (const ExpressionSlot& slot : rig.listener.Expressions().Slots())
        EXPECT_FALSE(slot.enabled);
}

TEST(FaceBundle, TraceLinesListEachParameterThenTheBundle) {
    // The parameter lines are written at trace level, so the rig's usual info level would hide
    // them.
    FaceRig rig(0, spdlog::level::trace);
    std::vector<float> weights(72, 0.0f);
    weights[0] = -0.25f;
    weights[7] = 0.5f;
    rig.Process(tools::MakeFacePacket(weights, false));
    const auto texts = rig.log.sink->Texts();
    ASSERT_EQ(texts.size(), 52u + 2u);  // 52 parameter lines, "#bundle", the cost line
    // The number has a place for its sign: a minus fills it for negative values and a space for
    // the others, as in the next line.
    EXPECT_EQ(texts[0], "key=EyeLookDown_L valuse=-0.250000");
    EXPECT_EQ(texts[7], "key=JawOpen valuse= 0.500000");
    EXPECT_EQ(texts[51], "key=TongueOut valuse= 0.000000");
    EXPECT_EQ(texts[52], "#bundle");
}

// SendParameterBundle on hand-made slots: boolean slots, an empty table, a merge type that sends
// nothing.
class ParameterBundleTest : public ::testing::Test {
protected:
    // The sink is declared before the sender and already has its port when this body runs.
    ParameterBundleTest() { sender.Open(static_cast<std::uint16_t>(osc.Port())); }
    UdpSink osc;
    platform::UdpSender sender;
    RecordingLog log{spdlog::level::trace};
    // The test of the empty table relies on these slots starting out disabled.
    std::array<ExpressionSlot, 3> slots{};
};

TEST_F(ParameterBundleTest, BooleanSlotsCarryTheirValueInTheTypeTag) {
    slots[0] = {"EyeTrackingActive", 0.0f, true, kBoolValue, true};
    slots[1] = {"LipTrackingActive", 0.0f, false, kBoolValue, true};
    slots[2] = {"JawOpen", 0.5f, false, kFloatValue, true};
    // A boolean goes out as tag T or F and has no argument bytes.
    SendParameterBundle(sender, slots, 0, log.logger);
    const auto bundle = osc.Receive();
    ASSERT_TRUE(bundle);
    const auto messages = FaceMessages(*bundle);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].typeTag, 'T');
    EXPECT_EQ(messages[1].typeTag, 'F');
    // Each boolean element: 4 size bytes, a 40-byte address, 4 tag bytes and no argument.
    EXPECT_EQ(bundle->size(), 16u + 2 * 48u + 40u);
    // The log line prints the slot's float field even for a boolean slot, so it shows 0.000000
    // although the value sent is true.
    EXPECT_EQ(log.sink->Texts()[0], "key=EyeTrackingActive valuse= 0.000000");
}

TEST_F(ParameterBundleTest, EmptyTableStillSendsTheBundleHeader) {
    SendParameterBundle(sender, slots, 3, log.logger);
    const auto bundle = osc.Receive();
    ASSERT_TRUE(bundle);
    // With no slot enabled a datagram still goes out, holding the 16 header bytes and no element.
    EXPECT_EQ(bundle->size(), 16u);
}

TEST_F(ParameterBundleTest, MergeTypesOtherThanZeroAndThreeSendAndLogNothing) {
    slots[0] = {"JawOpen", 0.5f, false, kFloatValue, true};
    for (const std::int32_t mergeType : {1, 2, 4, 5, 6}) {
        SendParameterBundle(sender, slots, mergeType, log.logger);
    }
    EXPECT_TRUE(osc.Drain().empty());
    // The fixture logs at trace level, so an empty log means that no line was written, not that
    // one was filtered out.
    EXPECT_TRUE(log.sink->Lines().empty());
}

// A listener sends the bundle of the same layout by rewriting its floats in place; across changes
// of layout and value every datagram must still be the bundle written afresh.
TEST(BundleReuse, ListenerBundlesEqualFreshOnesAcrossRecordSequences) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> unusual = Weights(0.25f);
    unusual[0] = nan;
    // A signalling NaN can turn quiet when it passes through float arithmetic or some conversions,
    // which would change its bits.
    unusual[3] = std::bit_cast<float>(0x7FA00001u);  // a signalling NaN with a payload
    // Index 51 is the last weight of a short record and 71 the last of a long one, so the end of
    // both layouts carries an unusual value.
    unusual[51] = -std::numeric_limits<float>::infinity();
    unusual[71] = -0.0f;
    struct Step {
        std::vector<float> weights;
        bool extended;
    };
    // The layouts come in pairs: two long records, two short, two long, two short. The second of a
    // pair meets the layout it already has, and the first of the next pair changes it.
    const std::vector<Step> steps = {
        {Weights(), true}, {Weights(0.5f), true}, {Weights(), false}, {unusual, false},
        {unusual, true},   {Weights(1.0f), true}, {Weights(), false}, {Weights(2.0f), false}};
    for (const std::int32_t runMode : {0, 1}) {
        // One rig serves all the steps, since the reuse depends on what the listener kept from the
        // bundle before.
        FaceRig rig(0, spdlog::level::info, runMode == tracking::kRunModeLumoToVrc);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "run mode " << runMode << ", step " << i);
            rig.Process(tools::MakeFacePacket(steps[i].weights, steps[i].extended));
            const auto bundle = rig.osc.Receive();
            ASSERT_TRUE(bundle);
            EXPECT_EQ(*bundle, ReferenceBundle(rig.listener.Expressions().Slots()));
        }
    }
}

// Hand-made layouts that differ from the previous bundle in one way each, written over a buffer
// that starts full of garbage.
TEST(BundleReuse, EveryChangeOfLayoutGivesTheFreshBundle) {
    const char* const jawOpen = "JawOpen";
    // A slot stores a bare pointer to its name, so this string must outlive the slots. A writer
    // that compares pointers alone sees a new name here, but the bundle must come out the same.
    const std::string jawOpenCopy = jawOpen;  // the same name at another address
    std::array<ExpressionSlot, 4> slots{};
    slots[0] = {"EyeTrackingActive", 0.0f, true, kBoolValue, true};
    slots[1] = {jawOpen, 0.5f, false, kFloatValue, true};
    slots[2] = {"sil", 0.125f, false, kFloatValue, false};
    slots[3] = {"o", -2.0f, false, kFloatValue, true};
    using Change = std::function<void(std::array<ExpressionSlot, 4>&)>;
    // The changes add up, each applied to the slots as the one before left them, so their order
    // matters. "aaa" takes the place of "sil", for example, after that slot has been enabled;
    // otherwise the new name would not show in the bundle.
    const std::vector<std::pair<const char*, Change>> changes = {
        {"first bundle", [](auto&) {}},
        {"same layout, new floats",
         [](auto& s) { s[1].floatValue = 0.75f, s[3].floatValue = 9.0f; }},
        {"boolean turns false", [](auto& s) { s[0].boolValue = false; }},
        {"a float slot's unused boolean changes", [](auto& s) { s[1].boolValue = true; }},
        {"slot in the middle enabled", [](auto& s) { s[2].enabled = true; }},
        {"last slot disabled", [](auto& s) { s[3].enabled = false; }},
        {"same name at another address", [&](auto& s) { s[1].name = jawOpenCopy.c_str(); }},
        {"another name of the same length", [](auto& s) { s[2].name = "aaa"; }},
        {"float slot becomes boolean", [](auto& s) { s[1].valueKind = kBoolValue; }},
        {"boolean slot becomes float", [](auto& s) { s[0].valueKind = kFloatValue; }},
        {"nothing enabled",
         [](auto& s) {
             // The bundle shrinks to its 16-byte header, so the next change has to write every
             // element again.
             for (auto& slot : s) slot.enabled = false;
         }},
        {"everything enabled again",
         [](auto& s) {
             // The slots now hold all the earlier changes: the first is a float, the second a
             // boolean that is true, the third is named "aaa" and the fourth holds 9.0.
             for (auto& slot : s) slot.enabled = true;
         }},
    };
    std::vector<char> buffer(platform::UdpSender::kPacketBufferSize, '\xA5');
    // This writer lives through all the changes and may reuse what it wrote before, which is the
    // behaviour under test.
    ParameterBundleWriter writer(buffer.data(), buffer.size());
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        change(slots);
        const std::size_t size = writer.Write(slots);
        // Just the first `size` bytes count; what lies beyond them in the buffer may be left over
        // from a longer bundle.
        EXPECT_EQ(Datagram(buffer.data(), buffer.data() + size), ReferenceBundle(slots));

        std::vector<char> garbage(platform::UdpSender::kPacketBufferSize, '\x5A');
        // A writer with no earlier bundle gets the same slots over a different filler byte. If it
        // passes where the long-lived one fails, the trouble lies in the reuse and not in the
        // layout itself.
        ParameterBundleWriter fresh(garbage.data(), garbage.size());
        const std::size_t freshSize = fresh.Write(slots);
        EXPECT_EQ(Datagram(garbage.data(), garbage.data() + freshSize), ReferenceBundle(slots));
    }
}

}  // namespace
}  // namespace bridge::face
