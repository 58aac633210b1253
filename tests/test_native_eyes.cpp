// nativeeyes=1: VRChat's own eye-tracking messages at the end of each face bundle.
#include <gtest/gtest.h>
#include <ip/IpEndpointName.h>
#include <osc/OscOutboundPacketStream.h>

#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "face/osc_output.h"
#include "support/face_bundles.h"
#include "support/recording_log.h"
#include "support/udp_sink.h"
#include "tracking/packet_listener.h"

namespace bridge::face {
namespace {

using fixtures::Datagram;
using fixtures::FaceByName;
using fixtures::ParseBundle;
using fixtures::ReferenceBundle;

// Every scale 45 degrees a unit and no rest offset: the gaze as a plain look weight.
constexpr GazeMapping kPlainGaze{45, 45, 45, 45, 0, 0, 0, 0};

struct EyeRig {
    EyeRig(bool nativeEyes, std::int32_t runMode = 0, std::int32_t mergeType = 0,
           spdlog::level::level_enum level = spdlog::level::info,
           const GazeMapping& gaze = kPlainGaze)
        : log(level),
          listener({osc.Port(), other.Port(), other.Port(), mergeType, false, nativeEyes, false, 60,
                    gaze, 0, runMode == tracking::kRunModeLumoToVrc},
                   log.logger) {
        listener.OpenSenders();
    }
    // The bundle that one face packet sends to VRChat; empty when none arrives.
    Datagram BundleFor(const Datagram& face) {
        listener.ProcessPacket(face.data(), static_cast<int>(face.size()),
                               IpEndpointName(0x7F000001, 40000));
        return osc.Receive().value_or(Datagram{});
    }
    fixtures::UdpSink osc, other;
    fixtures::RecordingLog log;
    tracking::LumoDataPacketListener listener;
};

TEST(NativeEyes, AnglesAndClosedAmountFollowTheFace) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* face;
        std::map<std::string, float> weights;
        // left pitch, left yaw, right pitch, right yaw (degrees), closed amount
        std::array<float, 5> expected;
    };
    const Case cases[] = {
        {"straight ahead", {}, {0, 0, 0, 0, 0}},
        {"look left", {{"EyeLookOut_L", 1}, {"EyeLookIn_R", 1}}, {0, -45, 0, -45, 0}},
        {"look right", {{"EyeLookIn_L", 0.5f}, {"EyeLookOut_R", 0.5f}}, {0, 22.5f, 0, 22.5f, 0}},
        {"look up", {{"EyeLookUp_L", 1}, {"EyeLookUp_R", 1}}, {-45, 0, -45, 0, 0}},
        {"look down", {{"EyeLookDown_L", 0.2f}, {"EyeLookDown_R", 0.2f}}, {9, 0, 9, 0, 0}},
        {"left eye alone, down and in",
         {{"EyeLookDown_L", 0.4f}, {"EyeLookIn_L", 0.6f}},
         {18, 27, 0, 0, 0}},
        {"right eye alone, up and out",
         {{"EyeLookUp_R", 0.8f}, {"EyeLookOut_R", 0.1f}},
         {0, 0, -36, 4.5f, 0}},
        {"up and down at once cancel",
         {{"EyeLookUp_L", 0.7f}, {"EyeLookDown_L", 0.7f}},
         {0, 0, 0, 0, 0}},
        {"out of range is clamped",
         {{"EyeLookDown_L", 3}, {"EyeLookOut_L", 2}, {"EyeLookUp_R", -4}, {"EyeLookIn_R", inf}},
         {45, -45, 45, -45, 0}},
        {"both eyes closed", {{"EyeBlink_L", 1}, {"EyeBlink_R", 1}}, {0, 0, 0, 0, 1}},
        {"one eye closed", {{"EyeBlink_L", 1}}, {0, 0, 0, 0, 0.5f}},
        {"closed beyond range", {{"EyeBlink_L", 5}, {"EyeBlink_R", 5}}, {0, 0, 0, 0, 1}},
        {"negative blink", {{"EyeBlink_L", -3}}, {0, 0, 0, 0, 0}},
        {"NaN weights count as 0",
         {{"EyeLookIn_L", nan},
          {"EyeLookOut_L", 0.5f},
          {"EyeLookUp_R", nan},
          {"EyeBlink_L", nan},
          {"EyeBlink_R", 0.6f}},
         {0, -22.5f, 0, 0, 0.3f}},
        {"infinities that cancel give 0, not NaN",
         {{"EyeLookIn_L", inf}, {"EyeLookOut_L", inf}, {"EyeBlink_L", inf}, {"EyeBlink_R", -inf}},
         {0, 0, 0, 0, 0}},
    };
    EyeRig rig(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.face);
        const Datagram face = FaceByName(c.weights);
        const auto messages = ParseBundle(rig.BundleFor(face));
        ASSERT_EQ(messages.size(), 72u + 2u);
        EXPECT_EQ(messages[71].address, "/avatar/parameters/sil");
        const auto& pitchYaw = messages[72];
        const auto& closed = messages[73];
        EXPECT_EQ(pitchYaw.address, "/tracking/eye/LeftRightPitchYaw");
        ASSERT_EQ(pitchYaw.typeTags, "ffff");
        EXPECT_EQ(closed.address, "/tracking/eye/EyesClosedAmount");
        ASSERT_EQ(closed.typeTags, "f");
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_FALSE(std::isnan(pitchYaw.floats[i])) << i;
            EXPECT_NEAR(pitchYaw.floats[i], c.expected[i], 1e-4) << "argument " << i;
        }
        EXPECT_FALSE(std::isnan(closed.floats[0]));
        EXPECT_NEAR(closed.floats[0], c.expected[4], 1e-6);
    }
}

// Each direction's scale and each eye's rest angles land where they belong: a mapping of distinct
// round figures shows a swapped field at once.
TEST(NativeEyes, EachDirectionHasItsScaleAndEachEyeItsRestAngles) {
    const GazeMapping gaze{10, 20, 30, 40, 1, 2, -3, -4};  // in, out, up, down, rest angles
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* face;
        std::map<std::string, float> weights;
        std::array<float, 4> expected;  // left pitch, left yaw, right pitch, right yaw (degrees)
    };
    const Case cases[] = {
        {"straight ahead: the rest angles", {}, {2, 1, -4, -3}},
        {"left eye in", {{"EyeLookIn_L", 0.5f}}, {2, 1 + 5, -4, -3}},
        {"left eye out", {{"EyeLookOut_L", 0.5f}}, {2, 1 - 10, -4, -3}},
        {"right eye in", {{"EyeLookIn_R", 0.5f}}, {2, 1, -4, -3 - 5}},
        {"right eye out", {{"EyeLookOut_R", 0.5f}}, {2, 1, -4, -3 + 10}},
        {"left eye up", {{"EyeLookUp_L", 0.5f}}, {2 - 15, 1, -4, -3}},
        {"left eye down", {{"EyeLookDown_L", 0.5f}}, {2 + 20, 1, -4, -3}},
        {"right eye up", {{"EyeLookUp_R", 0.5f}}, {2, 1, -4 - 15, -3}},
        {"right eye down", {{"EyeLookDown_R", 0.5f}}, {2, 1, -4 + 20, -3}},
        {"both eyes right and down",
         {{"EyeLookIn_L", 1}, {"EyeLookOut_R", 1}, {"EyeLookDown_L", 1}, {"EyeLookDown_R", 1}},
         {2 + 40, 1 + 10, -4 + 40, -3 + 20}},
        {"both eyes left and up",
         {{"EyeLookOut_L", 1}, {"EyeLookIn_R", 1}, {"EyeLookUp_L", 1}, {"EyeLookUp_R", 1}},
         {2 - 30, 1 - 20, -4 - 30, -3 - 10}},
        // The look is the weight toward less the weight away, as before: its sign picks the scale.
        {"in beyond out takes the in scale",
         {{"EyeLookIn_L", 0.75f}, {"EyeLookOut_L", 0.25f}},
         {2, 1 + 5, -4, -3}},
        {"up beyond down takes the up scale",
         {{"EyeLookUp_R", 0.75f}, {"EyeLookDown_R", 0.25f}},
         {2, 1, -4 - 15, -3}},
        {"out of range is clamped to a full look",
         {{"EyeLookDown_L", 3}, {"EyeLookOut_L", 2}, {"EyeLookUp_R", inf}, {"EyeLookIn_R", -4}},
         {2 + 40, 1 - 20, -4 - 30, -3 + 20}},
        {"NaN counts as 0",
         {{"EyeLookIn_L", nan}, {"EyeLookOut_L", 0.5f}, {"EyeLookUp_R", nan}},
         {2, 1 - 10, -4, -3}},
        {"infinities that cancel leave the rest angles",
         {{"EyeLookIn_L", inf},
          {"EyeLookOut_L", inf},
          {"EyeLookUp_R", inf},
          {"EyeLookDown_R", inf}},
         {2, 1, -4, -3}},
    };
    EyeRig rig(true, 0, 0, spdlog::level::info, gaze);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.face);
        const auto messages = ParseBundle(rig.BundleFor(FaceByName(c.weights)));
        ASSERT_EQ(messages.size(), 72u + 2u);
        ASSERT_EQ(messages[72].typeTags, "ffff");
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_NEAR(messages[72].floats[i], c.expected[i], 1e-4) << "argument " << i;
        }
    }
}

// The mapping a bridge starts with when Tracking.ini sets none: the figures fitted on the
// recorded takes (docs/gaze.md).
TEST(NativeEyes, TheDefaultMappingIsTheFittedOne) {
    EyeRig rig(true, 0, 0, spdlog::level::info, GazeMapping{});
    const struct {
        const char* face;
        std::map<std::string, float> weights;
        std::array<float, 4> expected;
    } cases[] = {
        {"rest: a little outward", {}, {-0.09f, -3.85f, -0.09f, 3.76f}},
        {"a full look right and down",
         {{"EyeLookIn_L", 1}, {"EyeLookOut_R", 1}, {"EyeLookDown_L", 1}, {"EyeLookDown_R", 1}},
         {35.17f, 32.08f, 35.17f, 36.95f}},
        {"a full look left and up",
         {{"EyeLookOut_L", 1}, {"EyeLookIn_R", 1}, {"EyeLookUp_L", 1}, {"EyeLookUp_R", 1}},
         {-25.96f, -37.04f, -25.96f, -32.17f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.face);
        const auto messages = ParseBundle(rig.BundleFor(FaceByName(c.weights)));
        ASSERT_EQ(messages.size(), 74u);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_NEAR(messages[72].floats[i], c.expected[i], 1e-4) << "argument " << i;
        }
    }
}

TEST(NativeEyes, WeightsStillTravelBitForBit) {
    const float nan = std::bit_cast<float>(0x7FC12345u);
    std::vector<float> weights(72, 0.25f);
    weights[2] = nan;                                      // EyeLookIn_L
    weights[28] = std::numeric_limits<float>::infinity();  // EyeBlink_L
    weights[31] = -3.0f;                                   // EyeLookUp_L
    EyeRig rig(true);
    const auto messages = ParseBundle(rig.BundleFor(tools::MakeFacePacket(weights, true)));
    ASSERT_EQ(messages.size(), 74u);
    for (std::size_t i = 0; i < 72; ++i) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(messages[i].floats.at(0)),
                  std::bit_cast<std::uint32_t>(weights[i]))
            << messages[i].address;
    }
}

// Both eye messages exactly as oscpack writes them, to compare with the end of a bundle.
Datagram EyeElements(std::span<const FloatMessage> messages) {
    std::vector<char> buffer(1024);
    osc::OutboundPacketStream stream(buffer.data(), buffer.size());
    stream << osc::BeginBundleImmediate;
    for (const FloatMessage& message : messages) {
        stream << osc::BeginMessage(message.address);
        for (std::size_t i = 0; i < message.count; ++i) stream << message.values[i];
        stream << osc::EndMessage;
    }
    stream << osc::EndBundle;
    return Datagram(stream.Data() + 16, stream.Data() + stream.Size());
}

// With nativeeyes=0 a bundle is what it always was; with 1 it is the same bytes followed by the
// two eye elements, in either run mode and either merge type that sends.
TEST(NativeEyes, OffLeavesBundlesAsTheyWereAndOnOnlyAppends) {
    const Datagram face = FaceByName(
        {{"JawOpen", 0.5f}, {"EyeBlink_L", 0.25f}, {"EyeLookUp_R", 0.75f}, {"EyeLookOut_L", 0.1f}});
    const Datagram shortFace = FaceByName({{"JawOpen", 0.5f}}, false);
    for (const std::int32_t runMode : {0, 1}) {
        for (const std::int32_t mergeType : {0, 3}) {
            SCOPED_TRACE(testing::Message()
                         << "run mode " << runMode << ", merge type " << mergeType);
            EyeRig off(false, runMode, mergeType), on(true, runMode, mergeType);
            for (const Datagram* packet : {&face, &shortFace, &face}) {
                const Datagram without = off.BundleFor(*packet);
                const Datagram with = on.BundleFor(*packet);
                // 72 or 52 weights, and in -lumo_to_vrc the 384 bytes of the vive-style elements.
                const std::size_t expectedSize =
                    (packet == &face ? 3084u : 2364u) + (runMode == 1 ? 384u : 0u);
                EXPECT_EQ(without.size(), expectedSize);
                ASSERT_GT(with.size(), without.size());
                EXPECT_TRUE(std::equal(without.begin(), without.end(), with.begin()));
                EXPECT_EQ(Datagram(with.begin() + static_cast<long>(without.size()), with.end()),
                          EyeElements(on.listener.Expressions().NativeEyeMessages()));
                // 60 bytes with the four angles, 44 with the closed amount.
                EXPECT_EQ(with.size() - without.size(), 60u + 44u);
            }
        }
    }
}

TEST(NativeEyes, OtherMergeTypesSendNothing) {
    for (const std::int32_t mergeType : {1, 2, 4, 5, 6}) {
        EyeRig rig(true, 0, mergeType);
        rig.listener.ProcessPacket(FaceByName({}).data(), 912, IpEndpointName(0x7F000001, 1));
        EXPECT_TRUE(rig.osc.Drain().empty()) << mergeType;
    }
}

TEST(NativeEyes, TraceLinesShowTheEyeMessagesAfterTheParameters) {
    EyeRig rig(true, 0, 0, spdlog::level::trace);
    rig.BundleFor(FaceByName({{"EyeLookOut_L", 1}, {"EyeBlink_R", 1}}, false));
    const auto texts = rig.log.sink->Texts();
    ASSERT_EQ(texts.size(), 52u + 2u + 2u);  // parameters, eye messages, "#bundle", the cost
    EXPECT_EQ(texts[52],
              "key=/tracking/eye/LeftRightPitchYaw valuse= 0.000000 -45.000000  "
              "0.000000  0.000000");
    EXPECT_EQ(texts[53], "key=/tracking/eye/EyesClosedAmount valuse= 0.500000");
    EXPECT_EQ(texts[54], "#bundle");
}

// The listener rewrites the four angles in place from one bundle to the next; every datagram
// must still equal the bundle written afresh.
TEST(NativeEyes, BundlesRewrittenInPlaceEqualFreshOnes) {
    const std::vector<Datagram> faces = {
        FaceByName({{"EyeLookOut_L", 1}}),
        FaceByName({{"EyeLookIn_L", 0.3f}, {"EyeLookUp_R", 0.6f}, {"EyeBlink_R", 1}}),
        FaceByName({{"EyeLookDown_R", 0.9f}}, false),
        FaceByName({{"EyeLookDown_L", 0.9f}, {"EyeBlink_L", 0.5f}}, false),
        FaceByName({{"EyeLookOut_R", 0.2f}, {"EyeLookDown_L", 0.1f}}),
        FaceByName({}),
    };
    for (const std::int32_t runMode : {0, 1}) {
        EyeRig rig(true, runMode);
        for (std::size_t i = 0; i < faces.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "run mode " << runMode << ", face " << i);
            const Datagram bundle = rig.BundleFor(faces[i]);
            const auto& table = rig.listener.Expressions();
            EXPECT_EQ(bundle, ReferenceBundle(table.Slots(), table.NativeEyeMessages()));
        }
    }
}

// Hand-made messages that change one thing at a time after the slots, written over garbage.
TEST(NativeEyes, EveryChangeOfMessageLayoutGivesTheFreshBundle) {
    const std::string otherAddress = kEyesClosedAddress;  // the same text at another address
    std::array<ExpressionSlot, 2> slots{};
    slots[0] = {"JawOpen", 0.5f, false, kFloatValue, true};
    slots[1] = {"EyeTrackingActive", 0.0f, true, kBoolValue, true};
    std::array<FloatMessage, 3> messages{};
    messages[0] = {kEyePitchYawAddress, {1, 2, 3, 4}, 4};
    messages[1] = {kEyesClosedAddress, {0.5f}, 1};
    messages[2] = {"/tracking/eye/CenterPitchYaw", {7, 8}, 2};
    std::size_t used = 2;
    using Change = std::function<void()>;
    const std::vector<std::pair<const char*, Change>> changes = {
        {"first bundle", [] {}},
        {"new angles",
         [&] {
             messages[0].values = {-45, 45, 0.25f, -0.0f};
         }},
        {"new closed amount", [&] { messages[1].values[0] = 1.0f; }},
        {"a slot's float changes too", [&] { slots[0].floatValue = 0.125f; }},
        {"fewer floats", [&] { messages[0].count = 3; }},
        {"more floats again", [&] { messages[0].count = 4; }},
        {"a third message", [&] { used = 3; }},
        {"its floats change",
         [&] {
             messages[2].values = {9, 10};
         }},
        {"back to two messages", [&] { used = 2; }},
        {"same address at another pointer", [&] { messages[1].address = otherAddress.c_str(); }},
        {"a slot disabled", [&] { slots[1].enabled = false; }},
        {"no messages", [&] { used = 0; }},
        {"messages without slots", [&] { used = 2, slots[0].enabled = false; }},
        {"a slot enabled again", [&] { slots[0].enabled = true; }},
    };
    std::vector<char> buffer(platform::UdpSender::kPacketBufferSize, '\xA5');
    ParameterBundleWriter writer(buffer.data(), buffer.size());
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        change();
        const std::span<const FloatMessage> inUse(messages.data(), used);
        const std::size_t size = writer.Write(slots, inUse);
        EXPECT_EQ(Datagram(buffer.data(), buffer.data() + size), ReferenceBundle(slots, inUse));
    }
}

}  // namespace
}  // namespace bridge::face
