// -lumo_to_vrc: the vive-style parameters derived from each face record, after its weights.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include <ip/IpEndpointName.h>

#include "support/face_bundles.h"
#include "support/recording_log.h"
#include "support/udp_sink.h"
#include "tools/tracking_packets.h"
#include "tracking/packet_listener.h"

namespace bridge::face {
namespace {

using fixtures::Datagram;
using fixtures::FaceByName;

struct ViveParameter {
    std::string name;
    char typeTag;
    float value = 0.0f;
};

// The bundle's parameters by name, each with its first argument.
std::vector<ViveParameter> ParametersOf(const Datagram& bytes) {
    std::vector<ViveParameter> parameters;
    for (const fixtures::ParsedMessage& message : fixtures::ParseBundle(bytes)) {
        parameters.push_back({message.address.substr(std::string("/avatar/parameters/").size()),
                              message.typeTags.empty() ? '\0' : message.typeTags[0],
                              message.floats.empty() ? 0.0f : message.floats[0]});
    }
    return parameters;
}

// One face packet through a listener in the given run mode; the bundle that reached VRChat.
Datagram BundleFor(const Datagram& face, std::int32_t runMode) {
    fixtures::UdpSink osc, other;
    fixtures::RecordingLog log(spdlog::level::info);
    tracking::LumoDataPacketListener listener(
        {osc.Port(), other.Port(), other.Port(), 0, false, 0, false, 60, face::GazeMapping(), 0,
         runMode == tracking::kRunModeLumoToVrc},
        log.logger);
    listener.OpenSenders();
    listener.ProcessPacket(face.data(), static_cast<int>(face.size()),
                           IpEndpointName(0x7F000001, 1));
    return osc.Receive().value_or(Datagram{});
}

const std::vector<std::string> kViveNames = {"EyeTrackingActive",
                                             "LipTrackingActive",
                                             "EyesY",
                                             "LeftEyeX",
                                             "RightEyeX",
                                             "LeftEyeLidExpandedSqueeze",
                                             "RightEyeLidExpandedSqueeze",
                                             "JawOpenSuck"};

TEST(ViveParameters, DerivedValuesFollowTheFace) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* face;
        std::map<std::string, float> weights;
        // EyesY, LeftEyeX, RightEyeX, LeftEyeLid, RightEyeLid, JawOpenSuck
        std::array<float, 6> expected;
    };
    const float squinting = 0.4f - (1.0f - std::pow(0.5f, 0.15f));
    const Case cases[] = {
        {"relaxed", {}, {0, 0, 0, 0.8f, 0.8f, 0}},
        {"blink", {{"EyeBlink_L", 1}, {"EyeBlink_R", 1}}, {0, 0, 0, 0, 0, 0}},
        {"wide open", {{"EyeWide_L", 1}, {"EyeWide_R", 1}}, {0, 0, 0, 1, 1, 0}},
        {"half closed, squinting",
         {{"EyeBlink_L", 0.5f}, {"EyeSquint_L", 1}},
         {0, 0, 0, squinting, 0.8f, 0}},
        {"squeezed shut", {{"EyeBlink_R", 1}, {"EyeSquint_R", 1}}, {0, 0, 0, 0.8f, -1, 0}},
        {"look left", {{"EyeLookOut_L", 1}, {"EyeLookIn_R", 1}}, {0, -1, -1, 0.8f, 0.8f, 0}},
        {"look right",
         {{"EyeLookIn_L", 0.6f}, {"EyeLookOut_R", 0.6f}},
         {0, 0.6f, 0.6f, 0.8f, 0.8f, 0}},
        {"look up", {{"EyeLookUp_L", 0.5f}, {"EyeLookUp_R", 0.5f}}, {0.5f, 0, 0, 0.8f, 0.8f, 0}},
        {"look down",
         {{"EyeLookDown_L", 1}, {"EyeLookDown_R", 0.4f}},
         {-0.7f, 0, 0, 0.8f, 0.8f, 0}},
        {"far out of range",
         {{"EyeLookUp_L", 3}, {"EyeLookUp_R", 3}, {"EyeWide_L", 9}},
         {1, 0, 0, 1, 0.8f, 0}},
        {"jaw open, lips closed",
         {{"JawOpen", 0.7f}, {"MouthClose", 0.7f}},
         {0, 0, 0, 0.8f, 0.8f, 0}},
        {"jaw open", {{"JawOpen", 0.9f}, {"MouthClose", 0.2f}}, {0, 0, 0, 0.8f, 0.8f, 0.7f}},
        {"NaN weights",
         {{"EyeLookIn_L", nan}, {"EyeLookOut_L", 0.3f}, {"EyeBlink_R", nan}},
         {0, -0.3f, 0, 0.8f, 0.8f, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.face);
        const auto parameters = ParametersOf(BundleFor(FaceByName(c.weights), 1));
        ASSERT_EQ(parameters.size(), 72u + kViveNames.size());
        EXPECT_EQ(parameters[71].name, "sil");
        for (std::size_t i = 0; i < kViveNames.size(); ++i) {
            const ViveParameter& parameter = parameters[72 + i];
            EXPECT_EQ(parameter.name, kViveNames[i]);
            if (i < 2) {
                EXPECT_EQ(parameter.typeTag, 'T') << parameter.name;
            } else {
                EXPECT_EQ(parameter.typeTag, 'f') << parameter.name;
                EXPECT_NEAR(parameter.value, c.expected[i - 2], 1e-5) << parameter.name;
            }
        }
    }
}

TEST(ViveParameters, FollowTheFiftyTwoWeightsOfAShortRecord) {
    const auto parameters = ParametersOf(BundleFor(FaceByName({{"JawOpen", 0.5f}}, false), 1));
    ASSERT_EQ(parameters.size(), 52u + kViveNames.size());
    EXPECT_EQ(parameters[51].name, "TongueOut");
    EXPECT_EQ(parameters[52].name, "EyeTrackingActive");
    EXPECT_NEAR(parameters.back().value, 0.5f, 1e-6);
}

TEST(ViveParameters, LumoModeBundleStaysExactlyAsItWas) {
    const Datagram face = FaceByName({{"JawOpen", 0.5f}, {"EyeBlink_L", 0.25f}});
    const Datagram lumo = BundleFor(face, 0);
    EXPECT_EQ(lumo.size(), 3084u);
    EXPECT_EQ(lumo, BundleFor(face, -1));
    const Datagram lumoToVrc = BundleFor(face, 1);
    ASSERT_GT(lumoToVrc.size(), lumo.size());
    // The same bundle with the vive-style elements appended.
    EXPECT_TRUE(std::equal(lumo.begin(), lumo.end(), lumoToVrc.begin()));
}

}  // namespace
}  // namespace bridge::face
