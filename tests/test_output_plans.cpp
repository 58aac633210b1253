// What goes out for the avatar worn: the plan that avatar discovery builds from the avatar's tree
// and the settings (native face tracking, native gaze and lids, vive-style parameters, the
// ChilloutVR routing), read back from the listener's datagrams with oscpack's receiving side.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "avatar/avatar_layout.h"
#include "avatar/layout_builder.h"
#include "support/face_bundles.h"
#include "support/listener_rig.h"
#include "support/recording_log.h"
#include "support/udp_sink.h"
#include "tracking/packet_listener.h"

namespace bridge::avatar {
namespace {

using fixtures::Datagram;
using Nodes = std::vector<std::pair<std::string, char>>;

constexpr char kParameterRoot[] = "/avatar/parameters/";

struct Avatar {
    Nodes nodes;
    bool fullFaceTracking = false;
    SocialPlatform platform = SocialPlatform::kVrchat;
};

AvatarTree TreeOf(const Avatar& avatar) {
    AvatarTree tree;
    tree.avatarId = "avtr_plan";
    for (const auto& [path, type] : avatar.nodes) tree.parameters.push_back({path, type});
    tree.fullFaceTracking = avatar.fullFaceTracking;
    tree.platform = avatar.platform;
    return tree;
}

// The listener with avatar discovery's link; with -lumo_to_vrc where the settings say so.
struct PlanRig : fixtures::ListenerRig {
    explicit PlanRig(const OutputSettings& settings)
        : ListenerRig(settings, settings.viveInFaceBundle ? tracking::kRunModeLumoToVrc : 0) {}
    LayoutSummary Wear(const Avatar& avatar) { return ListenerRig::Wear(TreeOf(avatar)); }
};

// Every message of one face packet, by address, with how often each came.
struct Packet {
    std::size_t datagrams = 0;
    std::map<std::string, fixtures::ParsedMessage> messages;
    std::map<std::string, int> counts;
    std::vector<std::string> faceBundleEyes;  // the /tracking/eye/ addresses in the face bundle
    bool Has(const std::string& address) const { return counts.contains(address); }
};

Packet Read(const std::vector<Datagram>& datagrams) {
    Packet packet;
    packet.datagrams = datagrams.size();
    for (std::size_t d = 0; d < datagrams.size(); ++d) {
        for (auto& message : fixtures::ParseBundle(datagrams[d])) {
            if (d == 0 && message.address.starts_with("/tracking/eye/")) {
                packet.faceBundleEyes.push_back(message.address);
            }
            ++packet.counts[message.address];
            packet.messages[message.address] = std::move(message);
        }
    }
    return packet;
}

const Datagram kPlanFace = fixtures::FaceByName({{"JawOpen", 0.6f},
                                                 {"EyeBlink_L", 0.25f},
                                                 {"EyeLookIn_L", 0.5f},
                                                 {"MouthRollUpper", 0.75f},
                                                 {"MouthFunnel", 0.25f}});

const Avatar kNoEyes{{{"/avatar/parameters/v2/JawOpen", 'f'}}};
const Avatar kBinaryGaze{{{"/avatar/parameters/FT/v2/EyeLeftX1", 'T'},
                          {"/avatar/parameters/FT/v2/EyeLeftX2", 'T'},
                          {"/avatar/parameters/FT/v2/EyeLeftXNegative", 'T'},
                          {"/avatar/parameters/FT/v2/JawOpen1", 'T'}}};
const Avatar kArkitLids{{{"/avatar/parameters/EyeBlink_L", 'f'},
                         {"/avatar/parameters/EyeBlink_R", 'f'},
                         {"/avatar/parameters/JawOpen", 'f'}}};
const Avatar kNative{{{"/avatar/parameters/v2/JawOpen", 'f'},
                      {"/avatar/parameters/v2/EyeLeftX", 'f'},
                      {"/avatar/parameters/EyeTrackingActive", 'T'}},
                     true};

const std::string kGaze = face::kEyePitchYawAddress;
const std::string kLids = face::kEyesClosedAddress;

// nativeeyes against the avatar's own eye parameters: 0 never, 1 always, 2 gaze unless the
// avatar has a gaze parameter and lids unless it has a lid parameter, in any output and form;
// without a known avatar 2 sends none. A native avatar takes its eyes from the blob.
TEST(OutputPlans, NativeEyesGoWhereTheAvatarHasNoneOfItsOwn) {
    struct Case {
        const char* name;
        const Avatar* avatar;  // null: none known
        std::int32_t nativeEyes;
        std::vector<std::string> eyes;
    };
    const std::vector<Case> cases = {
        {"no avatar", nullptr, 0, {}},
        {"no avatar", nullptr, 1, {kGaze, kLids}},
        {"no avatar", nullptr, 2, {}},
        {"no eye parameters", &kNoEyes, 0, {}},
        {"no eye parameters", &kNoEyes, 1, {kGaze, kLids}},
        {"no eye parameters", &kNoEyes, 2, {kGaze, kLids}},
        {"binary gaze under FT/v2/", &kBinaryGaze, 0, {}},
        {"binary gaze under FT/v2/", &kBinaryGaze, 1, {kGaze, kLids}},
        {"binary gaze under FT/v2/", &kBinaryGaze, 2, {kLids}},
        {"ARKit lid names", &kArkitLids, 0, {}},
        {"ARKit lid names", &kArkitLids, 1, {kGaze, kLids}},
        {"ARKit lid names", &kArkitLids, 2, {kGaze}},
        {"native", &kNative, 2, {}},
        {"native", &kNative, 1, {kGaze, kLids}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << ", nativeeyes " << c.nativeEyes);
        PlanRig rig({c.nativeEyes});
        if (c.avatar) rig.Wear(*c.avatar);
        const Packet packet = Read(rig.DatagramsFor(kPlanFace));
        EXPECT_EQ(packet.faceBundleEyes, c.eyes);
        if (std::find(c.eyes.begin(), c.eyes.end(), kGaze) != c.eyes.end()) {
            // The left eye looks in by half: half of 35.93 degrees from its rest at 3.85 degrees
            // outward, with the default gaze mapping.
            EXPECT_NEAR(packet.messages.at(kGaze).floats.at(1), 0.5f * 35.93f - 3.85f, 1e-4);
        }
    }
}

// A native avatar gets the blob after the face bundle, one per face packet, with JawOpen at its
// index and each pair's Right before its Left, in place of its own face parameters; its status
// bools ride in the blob's bundle: nothing else. Switching to an avatar whose node is false stops
// the blob.
TEST(OutputPlans, ANativeAvatarGetsTheBlobAloneUntilAnAvatarWithoutItIsWorn) {
    PlanRig rig({2});
    rig.Wear(kNative);
    for (int i = 0; i < 3; ++i) {
        const Packet packet = Read(rig.DatagramsFor(kPlanFace));
        ASSERT_EQ(packet.datagrams, 2u);
        ASSERT_EQ(packet.counts.at(face::kNativeFaceAddress), 1);
        const std::vector<std::uint8_t>& blob = packet.messages.at(face::kNativeFaceAddress).blob;
        ASSERT_EQ(blob.size(), face::kNativeFaceKeyCount);
        EXPECT_EQ(blob[36], 153);  // JawOpen: round(255 * 0.6)
        EXPECT_EQ(blob[8], 0);     // EyeClosedRight
        EXPECT_EQ(blob[9], 64);    // EyeClosedLeft: round(255 * 0.25)
        EXPECT_EQ(blob[1], 0);     // EyeLookInRight
        EXPECT_EQ(blob[5], 128);   // EyeLookInLeft
        for (const auto& [address, count] : packet.counts) {
            EXPECT_TRUE(address == face::kNativeFaceAddress ||
                        !address.starts_with("/avatar/parameters/v2/"))
                << address;
        }
        // Its status bool rides in the blob's bundle, true.
        const auto blobBundle = fixtures::ParseBundle(rig.DatagramsFor(kPlanFace).at(1));
        ASSERT_EQ(blobBundle.size(), 2u);
        EXPECT_EQ(blobBundle[1].address, std::string(kParameterRoot) + "EyeTrackingActive");
        EXPECT_EQ(blobBundle[1].typeTags, "T");
        EXPECT_TRUE(packet.faceBundleEyes.empty());
    }
    rig.Wear(Avatar{kNative.nodes, false});
    const Packet after = Read(rig.DatagramsFor(kPlanFace));
    EXPECT_FALSE(after.Has(face::kNativeFaceAddress));
    EXPECT_TRUE(after.Has(std::string(kParameterRoot) + "v2/JawOpen"));
    EXPECT_EQ(after.datagrams, 2u);

    // unifiedexpressions=1 keeps its meaning: the floats and the blob, the blob once.
    PlanRig unified({2, true});
    unified.Wear(kNative);
    const Packet both = Read(unified.DatagramsFor(kPlanFace));
    EXPECT_EQ(both.counts.at(face::kNativeFaceAddress), 1);
    EXPECT_EQ(both.counts.at(std::string(kParameterRoot) + "v2/JawOpen"), 1);
}

// The vive-style parameters the avatar has go out in -lumo mode too, with the values
// -lumo_to_vrc gives them, under a prefix too; in either mode each goes out once per face packet.
TEST(OutputPlans, AViveStyleAvatarGetsEachOfItsParametersOnceInBothModes) {
    const Avatar vive{{{"/avatar/parameters/LeftEyeX", 'f'},
                       {"/avatar/parameters/JawOpenSuck", 'f'},
                       {"/avatar/parameters/EyeTrackingActive", 'T'},
                       {"/avatar/parameters/FT/RightEyeX", 'f'}}};  // as the hub drives it
    std::map<std::string, float> values[2];
    for (const bool lumoToVrc : {false, true}) {
        SCOPED_TRACE(lumoToVrc ? "-lumo_to_vrc" : "-lumo");
        PlanRig rig({2, false, lumoToVrc});
        const LayoutSummary summary = rig.Wear(vive);
        EXPECT_TRUE(summary.viveStyle);
        const Packet packet = Read(rig.DatagramsFor(kPlanFace));
        for (const char* name : {"LeftEyeX", "JawOpenSuck", "EyeTrackingActive"}) {
            EXPECT_EQ(packet.counts.at(std::string(kParameterRoot) + name), 1) << name;
        }
        EXPECT_EQ(packet.Has(std::string(kParameterRoot) + "RightEyeX"), lumoToVrc);
        EXPECT_EQ(packet.counts.at(std::string(kParameterRoot) + "FT/RightEyeX"), 1);
        EXPECT_EQ(packet.messages.at(std::string(kParameterRoot) + "EyeTrackingActive").typeTags,
                  "T");
        for (const char* name : {"LeftEyeX", "JawOpenSuck"}) {
            values[lumoToVrc][name] =
                packet.messages.at(std::string(kParameterRoot) + name).floats.at(0);
        }
        // LeftEyeX is a gaze parameter of the avatar's own: no native gaze, lids still.
        EXPECT_EQ(packet.faceBundleEyes, std::vector<std::string>{kLids});
    }
    EXPECT_EQ(values[0], values[1]);
    EXPECT_FLOAT_EQ(values[0]["LeftEyeX"], 0.5f);
    EXPECT_FLOAT_EQ(values[0]["JawOpenSuck"], 0.6f);
}

// ChilloutVR: every name as a float, at the avatar's own float node where it has one (the first
// listed), else at v2/<Name>, never both; its bits and status bools as on VRChat; nothing at
// /tracking/, whatever nativeeyes and unifiedexpressions say.
TEST(OutputPlans, ChilloutVrGetsEveryNameOnceAsAFloatAndNothingAtTracking) {
    const Avatar avatar{{{"/avatar/parameters/FT/v2/JawOpen", 'f'},
                         {"/avatar/parameters/v2/JawOpen", 'f'},
                         {"/avatar/parameters/FT/v2/EyeLeftX1", 'T'},
                         {"/avatar/parameters/FT/v2/EyeLeftX2", 'T'},
                         {"/avatar/parameters/FT/EyeTrackingActive", 'T'}},
                        true,
                        SocialPlatform::kChilloutVr};
    for (const bool unified : {false, true}) {
        SCOPED_TRACE(unified ? "unifiedexpressions=1" : "unifiedexpressions=0");
        PlanRig rig({1, unified});
        rig.Wear(avatar);
        const Packet packet = Read(rig.DatagramsFor(kPlanFace));
        for (const auto& [address, count] : packet.counts) {
            EXPECT_FALSE(address.starts_with("/tracking/")) << address;
            EXPECT_EQ(count, 1) << address;
        }
        EXPECT_FLOAT_EQ(
            packet.messages.at(std::string(kParameterRoot) + "FT/v2/JawOpen").floats.at(0), 0.6f);
        EXPECT_FALSE(packet.Has(std::string(kParameterRoot) + "v2/JawOpen"));
        const auto& eyeLeftX = packet.messages.at(std::string(kParameterRoot) + "v2/EyeLeftX");
        EXPECT_EQ(eyeLeftX.typeTags, "f");
        EXPECT_FLOAT_EQ(eyeLeftX.floats.at(0), 0.5f);
        EXPECT_EQ(packet.messages.at(std::string(kParameterRoot) + "FT/v2/EyeLeftX1").typeTags,
                  "F");
        EXPECT_EQ(packet.messages.at(std::string(kParameterRoot) + "FT/v2/EyeLeftX2").typeTags,
                  "T");
        EXPECT_EQ(packet.messages.at(std::string(kParameterRoot) + "FT/EyeTrackingActive").typeTags,
                  "T");
        for (std::size_t i = 0; i < face::kDerivedParameterCount; ++i) {
            const std::string name = face::DerivedParameter(i).name;
            EXPECT_TRUE(packet.Has(std::string(kParameterRoot) + "v2/" + name) ||
                        packet.Has(std::string(kParameterRoot) + "FT/v2/" + name))
                << name;
        }
    }
}

// An eye parameter counts against the native eye messages only where the bridge drives it: bound
// by the layout (the vive-style names as the hub drives them, floats or bits, under any prefix)
// or sent at that very address by the face bundle. Every avatar's eyes move one way or the other.
TEST(OutputPlans, OnlyAnEyeParameterTheBridgeDrivesKeepsTheNativeEyesAway) {
    const std::string longPrefix(110, 'x');
    struct Case {
        const char* name;
        Nodes nodes;
        std::vector<std::string> eyes;  // with nativeeyes=2
        std::string driven;             // the avatar's own eye parameter that moves, if any
    };
    const std::vector<Case> cases = {
        {"legacy binary lids",
         {{"/avatar/parameters/LeftEyeLidExpandedSqueeze1", 'T'},
          {"/avatar/parameters/LeftEyeLidExpandedSqueeze2", 'T'},
          {"/avatar/parameters/LeftEyeLidExpandedSqueeze4", 'T'}},
         {kGaze},
         "LeftEyeLidExpandedSqueeze4"},
        {"prefixed vive-style gaze",
         {{"/avatar/parameters/FT/LeftEyeX", 'f'}, {"/avatar/parameters/FT/EyesY", 'f'}},
         {kLids},
         "FT/LeftEyeX"},
        {"bool v2/EyeLeftX", {{"/avatar/parameters/v2/EyeLeftX", 'T'}}, {kGaze, kLids}, ""},
        {"unprefixed EyeLidLeft", {{"/avatar/parameters/EyeLidLeft", 'f'}}, {kGaze, kLids}, ""},
        {"ARKit names under a prefix",
         {{"/avatar/parameters/FT/EyeBlink_L", 'f'}, {"/avatar/parameters/FT/EyeLookIn_L", 'f'}},
         {kGaze, kLids},
         ""},
        {"a path of 128 characters",
         {{"/avatar/parameters/" + longPrefix + "/v2/EyeLidLeft", 'f'}},
         {kGaze, kLids},
         ""},
        {"ARKit lids at the root", kArkitLids.nodes, {kGaze}, "EyeBlink_L"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlanRig rig({2});
        rig.Wear({c.nodes});
        const Packet packet = Read(rig.DatagramsFor(kPlanFace));
        EXPECT_EQ(packet.faceBundleEyes, c.eyes);
        if (!c.driven.empty()) {
            EXPECT_EQ(packet.counts.at(std::string(kParameterRoot) + c.driven), 1);
        }
    }
}

// unifiedexpressions=1 sends v2/<Name> for every name: the layout leaves those nodes to it, and
// each address gets one value per face packet.
TEST(OutputPlans, WithUnifiedExpressionsEachAddressGetsOneValuePerPacket) {
    PlanRig rig({2, true});
    rig.Wear({{{"/avatar/parameters/v2/JawOpen", 'f'},
               {"/avatar/parameters/v2/EyeLidLeft", 'f'},
               {"/avatar/parameters/FT/v2/MouthX", 'f'},
               {"/avatar/parameters/v2/JawOpen1", 'T'}}});
    const Packet packet = Read(rig.DatagramsFor(kPlanFace));
    for (const auto& [address, count] : packet.counts) EXPECT_EQ(count, 1) << address;
    for (const char* name : {"v2/JawOpen", "v2/EyeLidLeft", "FT/v2/MouthX", "v2/JawOpen1"}) {
        EXPECT_TRUE(packet.Has(std::string(kParameterRoot) + name)) << name;
    }
    EXPECT_EQ(packet.faceBundleEyes, std::vector<std::string>{kGaze});
}

// What counts as sent is sent: the 108 floats carry the first 108 derived names, the layout every
// other root v2/ name the avatar has, each once per face packet, and a lid name sent either way
// keeps the native lids away.
TEST(OutputPlans, WithUnifiedExpressionsEveryRootNameTheAvatarHasGoesOutOnce) {
    Nodes everyName;
    for (std::size_t i = 0; i < face::kDerivedParameterCount; ++i) {
        everyName.emplace_back(std::string(kParameterRoot) + "v2/" + face::DerivedParameter(i).name,
                               'f');
    }
    const Nodes openLids = {{std::string(kParameterRoot) + "v2/EyeOpenLeft", 'f'},
                            {std::string(kParameterRoot) + "v2/EyeOpenRight", 'f'},
                            {std::string(kParameterRoot) + "v2/JawOpen", 'f'}};
    const Datagram shut = fixtures::FaceByName({{"EyeBlink_L", 1.0f}, {"EyeBlink_R", 1.0f}});
    struct Case {
        const char* name;
        Nodes nodes;
        std::vector<std::string> eyes;  // with nativeeyes=2
    };
    const std::vector<Case> cases = {
        {"every derived name at the root", everyName, {}},
        {"v2/EyeOpenLeft and v2/EyeOpenRight", openLids, {kGaze}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlanRig rig({2, true});
        rig.Wear({c.nodes});
        const Packet packet = Read(rig.DatagramsFor(shut));
        for (const auto& [path, type] : c.nodes) {
            EXPECT_EQ(packet.counts.contains(path) ? packet.counts.at(path) : 0, 1) << path;
        }
        EXPECT_EQ(packet.faceBundleEyes, c.eyes);
        // Shut eyes read shut.
        EXPECT_LT(packet.messages.at(std::string(kParameterRoot) + "v2/EyeOpenLeft").floats.at(0),
                  0.05f);
    }
}

// The first node in the tree's order takes a parameter, whichever prefix it has.
TEST(OutputPlans, TheFirstNodeListedTakesTheParameter) {
    const std::string plain = std::string(kParameterRoot) + "v2/JawOpen";
    const std::string prefixed = std::string(kParameterRoot) + "FT/v2/JawOpen";
    for (const bool plainFirst : {true, false}) {
        SCOPED_TRACE(plainFirst ? "v2/ first" : "FT/v2/ first");
        PlanRig rig({0});
        rig.Wear({plainFirst ? Nodes{{plain, 'f'}, {prefixed, 'f'}}
                             : Nodes{{prefixed, 'f'}, {plain, 'f'}}});
        const Packet packet = Read(rig.DatagramsFor(kPlanFace));
        EXPECT_TRUE(packet.Has(plainFirst ? plain : prefixed));
        EXPECT_FALSE(packet.Has(plainFirst ? prefixed : plain));
    }
}

// The avatar's log line names what its plan sends besides its own parameters.
TEST(OutputPlans, TheAvatarsLogLineSaysWhatThePlanSends) {
    struct Case {
        Avatar avatar;
        OutputSettings settings;
        std::string line;
    };
    const std::vector<Case> cases = {
        {kNoEyes,
         {2},
         "avatar avtr_plan: 1 face-tracking parameters (1 float, 0 binary, prefix none), plus "
         "native gaze and lids"},
        {kBinaryGaze,
         {2},
         "avatar avtr_plan: 4 face-tracking parameters (0 float, 2 binary, prefix FT/), plus "
         "native lids"},
        {kNative,
         {2},
         "avatar avtr_plan: 1 face-tracking parameters (0 float, 0 binary, prefix none), plus "
         "native face tracking"},
        {Avatar{{{"/avatar/parameters/v2/EyeLid", 'f'}, {"/avatar/parameters/EyesY", 'f'}}},
         {2},
         "avatar avtr_plan: 2 face-tracking parameters (2 float, 0 binary, prefix none), plus "
         "vive-style"},
        {kNoEyes,
         {0},
         "avatar avtr_plan: 1 face-tracking parameters (1 float, 0 binary, prefix none)"},
    };
    for (const Case& c : cases) {
        LayoutSummary summary;
        BuildAvatarLayout(TreeOf(c.avatar), c.settings, summary);
        EXPECT_EQ(DescribeAvatar(TreeOf(c.avatar), summary), c.line);
    }
}

}  // namespace
}  // namespace bridge::avatar
