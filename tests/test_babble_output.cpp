// Resonite's Babble output: the listener fed face packets in-process, its datagrams read back with
// oscpack's receiving side, and the watch that says whether Resonite runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include <ip/IpEndpointName.h>

#include "discovery/resonite_watch.h"
#include "face/babble_output.h"
#include "support/babble_addresses.h"
#include "support/face_bundles.h"
#include "support/recording_log.h"
#include "support/udp_sink.h"
#include "support/wait_until.h"
#include "tracking/packet_listener.h"

namespace bridge::face {
namespace {

using fixtures::Datagram;
using fixtures::FaceByName;
using namespace std::chrono_literals;

const std::vector<std::string>& kExpectedAddresses = fixtures::kBabbleAddresses;

// The listener as the bridge runs it with Babble's output on, Resonite found or not.
struct BabbleRig {
    explicit BabbleRig(std::int32_t nativeEyes = 0)
        : listener({osc.Port(),
                    other.Port(),
                    other.Port(),
                    0,
                    false,
                    nativeEyes,
                    false,
                    60,
                    {},
                    babble.Port()},
                   log.logger, nullptr, &link) {
        listener.OpenSenders();
    }
    void Process(const Datagram& face) {
        listener.ProcessPacket(face.data(), static_cast<int>(face.size()),
                               IpEndpointName(0x7F000001, 40000));
    }
    // What one face packet sends to Babble's port, by address.
    std::map<std::string, float> ValuesFor(const Datagram& face) {
        Process(face);
        std::map<std::string, float> values;
        for (const Datagram& datagram : babble.Drain()) {
            const fixtures::BabbleMessage message = fixtures::ReadBabbleMessage(datagram);
            values[message.address] = message.value;
        }
        return values;
    }
    fixtures::UdpSink osc, other, babble;
    fixtures::RecordingLog log{spdlog::level::info};
    discovery::ResoniteLink link;
    tracking::LumoDataPacketListener listener;
};

TEST(BabbleOutput, EachAddressGoesAsOneMessageOfOneFloatInADatagramOfItsOwn) {
    BabbleRig rig;
    rig.link.resoniteRunning.store(true);
    rig.Process(FaceByName({{"JawOpen", 0.5f}}));
    std::vector<std::string> addresses;
    for (const Datagram& datagram : rig.babble.Drain()) {
        addresses.push_back(fixtures::ReadBabbleMessage(datagram).address);
    }
    EXPECT_EQ(addresses, kExpectedAddresses);
}

TEST(BabbleOutput, ValuesFollowTheFace) {
    struct Case {
        const char* what;
        std::map<std::string, float> weights;
        std::map<std::string, float> expected;
    };
    const Case cases[] = {
        {"jaw", {{"JawOpen", 0.6f}}, {{"/jawOpen", 0.6f}, {"/mouthClose", 0.0f}}},
        {"a smile on the left",
         {{"MouthSmile_L", 0.7f}},
         {{"/mouthSmileLeft", 0.7f}, {"/mouthSmileRight", 0.0f}}},
        {"cheek puff, on both sides",
         {{"CheekPuff", 0.5f}},
         {{"/cheekPuffLeft", 0.5f}, {"/cheekPuffRight", 0.5f}}},
        {"a shut left lid and an open right one",
         {{"EyeBlink_L", 1.0f}},
         {{"/LeftEyeLid", 0.0f}, {"/RightEyeLid", 1.0f}}},
        {"a half-shut lid", {{"EyeBlink_R", 0.25f}}, {{"/RightEyeLid", 0.75f}}},
        {"wide eyes",
         {{"EyeWide_L", 0.3f}, {"EyeWide_R", 0.4f}},
         {{"/LeftEyeWiden", 0.3f}, {"/RightEyeWiden", 0.4f}}},
        {"weights beyond 0..1 are clamped",
         {{"JawOpen", 1.5f}, {"MouthPucker", -0.2f}, {"EyeBlink_L", -0.5f}, {"EyeWide_R", 2.0f}},
         {{"/jawOpen", 1.0f},
          {"/mouthPucker", 0.0f},
          {"/LeftEyeLid", 1.0f},
          {"/RightEyeWiden", 1.0f}}},
        {"a NaN weight counts as 0",
         {{"TongueOut", std::nanf("")}, {"EyeBlink_R", std::nanf("")}},
         {{"/tongueOut", 0.0f}, {"/RightEyeLid", 1.0f}}},
        {"every ARKit pair keeps its side",
         {{"NoseSneer_R", 0.2f}, {"MouthStretch_L", 0.3f}, {"MouthLowerDown_R", 0.4f}},
         {{"/noseSneerLeft", 0.0f},
          {"/noseSneerRight", 0.2f},
          {"/mouthStretchLeft", 0.3f},
          {"/mouthStretchRight", 0.0f},
          {"/mouthLowerDownLeft", 0.0f},
          {"/mouthLowerDownRight", 0.4f}}},
    };
    BabbleRig rig;
    rig.link.resoniteRunning.store(true);
    for (const Case& c : cases) {
        const std::map<std::string, float> values = rig.ValuesFor(FaceByName(c.weights));
        EXPECT_EQ(values.size(), kExpectedAddresses.size()) << c.what;
        for (const auto& [address, expected] : c.expected) {
            ASSERT_TRUE(values.contains(address)) << c.what << ": " << address;
            EXPECT_NEAR(values.at(address), expected, 1e-6) << c.what << ": " << address;
        }
    }
}

// Resonite makes each eye's direction as normalize(X, Y, sqrt(1 - X^2 - Y^2)), x right, y up,
// z ahead: the direction made so has the eye's native angles again.
TEST(BabbleOutput, ResonitesDirectionFromXAndYHasTheNativeAngles) {
    constexpr float kDegrees = 180.0f / std::numbers::pi_v<float>;
    const std::pair<float, float> pitchYaw[] = {{0.0f, 0.0f},    {10.0f, 0.0f},   {0.0f, -25.0f},
                                                {-30.0f, 40.0f}, {45.0f, -45.0f}, {-0.09f, 3.76f}};
    for (const auto& [pitch, yaw] : pitchYaw) {
        const BabbleGaze gaze = GazeComponents(pitch, yaw);
        const float z = std::sqrt(1.0f - (gaze.x * gaze.x + gaze.y * gaze.y));
        const float length = std::sqrt(gaze.x * gaze.x + gaze.y * gaze.y + z * z);
        EXPECT_NEAR(length, 1.0f, 1e-5) << pitch << " " << yaw;
        EXPECT_NEAR(std::atan2(gaze.x, z) * kDegrees, yaw, 1e-3) << pitch << " " << yaw;
        EXPECT_NEAR(-std::asin(gaze.y / length) * kDegrees, pitch, 1e-3) << pitch << " " << yaw;
    }
    const BabbleGaze unknown = GazeComponents(std::nanf(""), 10.0f);
    EXPECT_EQ(unknown.x, 0.0f);
    EXPECT_EQ(unknown.y, 0.0f);
}

// X above 0 looks right and Y above 0 up, for each eye, from the look weights through the native
// gaze mapping; with the native eyes in the face bundle or without.
TEST(BabbleOutput, AnEyeLookingRightHasXAboveZeroAndOneLookingUpYAboveZero) {
    for (const std::int32_t nativeEyes : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "nativeeyes " << nativeEyes);
        BabbleRig rig(nativeEyes);
        rig.link.resoniteRunning.store(true);
        const auto right =
            rig.ValuesFor(FaceByName({{"EyeLookIn_L", 0.5f}, {"EyeLookOut_R", 0.5f}}));
        EXPECT_GT(right.at("/LeftEyeX"), 0.1f);
        EXPECT_GT(right.at("/RightEyeX"), 0.1f);
        const auto left =
            rig.ValuesFor(FaceByName({{"EyeLookOut_L", 0.5f}, {"EyeLookIn_R", 0.5f}}));
        EXPECT_LT(left.at("/LeftEyeX"), -0.1f);
        EXPECT_LT(left.at("/RightEyeX"), -0.1f);
        const auto up = rig.ValuesFor(FaceByName({{"EyeLookUp_L", 0.5f}, {"EyeLookUp_R", 0.5f}}));
        EXPECT_GT(up.at("/LeftEyeY"), 0.1f);
        EXPECT_GT(up.at("/RightEyeY"), 0.1f);
        const auto down =
            rig.ValuesFor(FaceByName({{"EyeLookDown_L", 0.5f}, {"EyeLookDown_R", 0.5f}}));
        EXPECT_LT(down.at("/LeftEyeY"), -0.1f);
        EXPECT_LT(down.at("/RightEyeY"), -0.1f);
        // Ahead, each eye rests a few degrees outward, as the native gaze has it.
        const auto ahead = rig.ValuesFor(FaceByName({}));
        EXPECT_NEAR(ahead.at("/LeftEyeX"), std::sin(-3.85f * std::numbers::pi_v<float> / 180),
                    1e-4);
        EXPECT_NEAR(ahead.at("/RightEyeX"), std::sin(3.76f * std::numbers::pi_v<float> / 180),
                    1e-4);
    }
}

// Nothing goes to Babble's port until Resonite is found, and the face bundle is the same datagram
// whether Babble's messages follow it or not.
TEST(BabbleOutput, NothingGoesWithoutResoniteAndTheFaceBundleStaysAsItWas) {
    const Datagram face = FaceByName({{"JawOpen", 0.5f}, {"EyeBlink_L", 0.2f}});
    BabbleRig rig(1);
    rig.Process(face);
    const std::vector<Datagram> withoutResonite = rig.osc.Drain();
    EXPECT_TRUE(rig.babble.Drain(20ms).empty());
    EXPECT_NE(rig.link.faceActivity.LastFace(), avatar::FaceActivity::Clock::time_point{})
        << "the face is noted for the watch all the same";

    rig.link.resoniteRunning.store(true);
    rig.Process(face);
    EXPECT_EQ(rig.osc.Drain(), withoutResonite);
    EXPECT_EQ(rig.babble.Drain().size(), kExpectedAddresses.size());

    rig.link.resoniteRunning.store(false);
    rig.Process(face);
    EXPECT_EQ(rig.osc.Drain(), withoutResonite);
    EXPECT_TRUE(rig.babble.Drain(20ms).empty());
}

TEST(BabbleOutput, APortOfZeroOrTheReceivePortSendsNothing) {
    for (const std::int32_t port : {0, 29765}) {
        fixtures::UdpSink osc, other;
        fixtures::RecordingLog log(spdlog::level::info);
        discovery::ResoniteLink link;
        link.resoniteRunning.store(true);
        tracking::LumoDataPacketListener listener(
            {osc.Port(), other.Port(), other.Port(), 0, false, 0, false, 60, {}, port}, log.logger,
            nullptr, &link);
        listener.OpenSenders();
        const Datagram face = FaceByName({{"JawOpen", 0.5f}});
        listener.ProcessPacket(face.data(), static_cast<int>(face.size()),
                               IpEndpointName(0x7F000001, 40000));
        EXPECT_EQ(osc.Drain().size(), 1u) << "the face bundle still goes";
        const std::vector<std::string> texts = log.sink->Texts();
        if (port == 0) {
            EXPECT_TRUE(texts.empty()) << texts.front();
        } else {
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_EQ(texts[0],
                      "babbleport 29765 gives port 29765, the bridge's own receive port: nothing "
                      "will be sent there");
        }
    }
}

// The watch, with a lookup of its own and a short interval.
struct WatchRig {
    WatchRig()
        : watch(
              link, 8888, log.logger, [this] { return Look(); }, 20ms) {
        watch.Start();
    }
    bool Look() {
        ++looks;
        return resoniteRuns.load();
    }
    void NoteFace() { link.faceActivity.Note(avatar::FaceActivity::Clock::now()); }
    fixtures::RecordingLog log{spdlog::level::info};
    discovery::ResoniteLink link;
    std::atomic<int> looks{0};
    std::atomic<bool> resoniteRuns{false};
    discovery::ResoniteWatch watch;
};

TEST(ResoniteWatch, LooksOnlyWhileFacesFlowAndSaysOnceWhenResoniteComesAndGoes) {
    WatchRig rig;
    std::this_thread::sleep_for(100ms);  // five intervals with no face: no look at all
    EXPECT_EQ(rig.looks.load(), 0);

    rig.resoniteRuns.store(true);
    rig.NoteFace();
    ASSERT_TRUE(fixtures::WaitUntil([&] { return rig.link.resoniteRunning.load(); }));
    // Faces flow for a few more intervals: Resonite still runs, and nothing more is said.
    ASSERT_TRUE(fixtures::WaitUntil([&] {
        rig.NoteFace();
        return rig.looks.load() >= 4;
    }));
    rig.resoniteRuns.store(false);
    ASSERT_TRUE(fixtures::WaitUntil([&] {
        rig.NoteFace();
        return !rig.link.resoniteRunning.load();
    }));
    EXPECT_EQ(rig.log.sink->Texts(),
              (std::vector<std::string>{
                  "Resonite is running: face data goes to it in Babble's form, to 127.0.0.1:8888",
                  "Resonite is no longer running: no more Babble face data to 127.0.0.1:8888"}));

    // Once faces have stopped for longer than they count as flowing, the watch sleeps.
    std::this_thread::sleep_for(discovery::ResoniteWatch::kFaceFlowing + 100ms);
    const int looksWhenIdle = rig.looks.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rig.looks.load(), looksWhenIdle);
    // The first face after the pause is looked at at once, not an interval later.
    rig.resoniteRuns.store(true);
    rig.NoteFace();
    EXPECT_TRUE(fixtures::WaitUntil([&] { return rig.link.resoniteRunning.load(); }, 1s));

    // Resonite may end while faces pause: nothing goes to it until the look after the pause,
    // and a Resonite that still runs then is not announced again.
    std::this_thread::sleep_for(discovery::ResoniteWatch::kFaceFlowing + 100ms);
    EXPECT_TRUE(fixtures::WaitUntil([&] { return !rig.link.resoniteRunning.load(); }, 1s));
    rig.NoteFace();
    EXPECT_TRUE(fixtures::WaitUntil([&] { return rig.link.resoniteRunning.load(); }, 1s));
    EXPECT_EQ(rig.log.sink->Texts().size(), 3u);
}

TEST(ResoniteWatch, StopEndsTheWatchWhetherItSleepsOrNot) {
    { WatchRig idle; }  // stopped while it waits for faces
    WatchRig busy;
    busy.NoteFace();
    ASSERT_TRUE(fixtures::WaitUntil([&] { return busy.looks.load() >= 1; }));
    busy.watch.Stop();
    const int looks = busy.looks.load();
    busy.NoteFace();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(busy.looks.load(), looks);
}

}  // namespace
}  // namespace bridge::face
