// unifiedexpressions=1: VRCFaceTracking's v2 parameters and VRChat's native face-tracking blob,
// in bundles of their own after each face bundle. The expectations come from the mapping
// document, docs/unified-expressions.md, read here as text, not from the code's table.
#include <gtest/gtest.h>
#include <ip/IpEndpointName.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "avatar/avatar_layout.h"
#include "avatar/layout_builder.h"
#include "face/unified_expressions.h"
#include "support/face_bundles.h"
#include "support/listener_rig.h"
#include "support/recording_log.h"
#include "support/udp_sink.h"
#include "tracking/packet_listener.h"

namespace bridge::face {
namespace {

using fixtures::Datagram;
using fixtures::FaceByName;
using fixtures::ParseBundle;

// The rows of the first markdown table in the document whose header row starts with `header`,
// each as its trimmed cells.
std::vector<std::vector<std::string>> DocumentTable(const std::string& header) {
    std::ifstream file(BRIDGE_UE_DOCUMENT);
    EXPECT_TRUE(file) << BRIDGE_UE_DOCUMENT;
    std::vector<std::vector<std::string>> rows;
    bool inTable = false;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!inTable) {
            inTable = line.starts_with(header);
            continue;
        }
        if (!line.starts_with("|")) break;
        if (line.starts_with("|---")) continue;
        std::vector<std::string> cells;
        std::istringstream parts(line.substr(1));
        for (std::string cell; std::getline(parts, cell, '|');) {
            const auto first = cell.find_first_not_of(' ');
            const auto last = cell.find_last_not_of(' ');
            cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
        }
        rows.push_back(cells);
    }
    EXPECT_FALSE(rows.empty()) << "no table headed " << header;
    return rows;
}

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> items;
    std::istringstream parts(text);
    for (std::string item; std::getline(parts, item, ',');) {
        item.erase(0, item.find_first_not_of(' '));
        items.push_back(item);
    }
    return items;
}

// The listener without avatar discovery.
struct UnifiedRig : fixtures::ListenerRig {
    explicit UnifiedRig(bool unified, std::int32_t runMode = 0, bool nativeEyes = false,
                        std::int32_t mergeType = 0)
        : ListenerRig({nativeEyes ? 1 : 0, unified}, runMode, mergeType, /*withLink=*/false) {}
};

struct UnifiedOutput {
    std::vector<std::string> order;          // v2 names as sent, without "v2/"
    std::map<std::string, float> values;     // by v2 name
    std::vector<std::uint8_t> blob;          // the native face-tracking blob
    std::vector<std::size_t> datagramSizes;  // of the bundles after the face bundle
};

// Reads the datagrams after the face bundle: v2 float messages, then the blob message.
UnifiedOutput ReadUnified(const std::vector<Datagram>& datagrams) {
    UnifiedOutput output;
    for (std::size_t d = 1; d < datagrams.size(); ++d) {
        output.datagramSizes.push_back(datagrams[d].size());
        for (const fixtures::ParsedMessage& message : ParseBundle(datagrams[d])) {
            const std::string& address = message.address;
            if (address == "/tracking/face/v1") {
                EXPECT_EQ(message.typeTags.size(), 1u);
                EXPECT_TRUE(message.typeTags.starts_with('b'));
                output.blob = message.blob;
                continue;
            }
            EXPECT_TRUE(address.starts_with("/avatar/parameters/v2/")) << address;
            EXPECT_EQ(message.typeTags.size(), 1u) << address;
            EXPECT_TRUE(message.typeTags.starts_with('f')) << address;
            const std::string name = address.substr(std::string("/avatar/parameters/v2/").size());
            output.order.push_back(name);
            output.values[name] = message.floats.empty() ? 0.0f : message.floats[0];
        }
    }
    return output;
}

UnifiedOutput UnifiedFor(const Datagram& face) {
    UnifiedRig rig(true);
    return ReadUnified(rig.DatagramsFor(face));
}

// The document's parameter table names every parameter sent, in the order they are sent.
TEST(UnifiedExpressions, SendsExactlyTheDocumentsParametersInItsOrder) {
    std::vector<std::string> documented;
    for (const auto& row : DocumentTable("| Parameter | Formula")) {
        ASSERT_TRUE(row.at(0).starts_with("v2/")) << row.at(0);
        documented.push_back(row.at(0).substr(3));
    }
    const UnifiedOutput output = UnifiedFor(FaceByName({}));
    EXPECT_EQ(output.order, documented);
    EXPECT_EQ(std::set<std::string>(documented.begin(), documented.end()).size(),
              documented.size());
}

// Each ARKit weight on its own moves exactly the parameters the document lists for it.
TEST(UnifiedExpressions, EachWeightMovesExactlyTheParametersTheDocumentLists) {
    const UnifiedOutput neutral = UnifiedFor(FaceByName({}));
    const auto rows = DocumentTable("| ARKit | v2 parameters moved");
    EXPECT_EQ(rows.size(), 52u);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.at(0));
        std::set<std::string> expected;
        for (const std::string& name : SplitList(row.at(1))) {
            ASSERT_TRUE(name.starts_with("v2/")) << name;
            expected.insert(name.substr(3));
        }
        const UnifiedOutput moved = UnifiedFor(FaceByName({{row.at(0), 0.6f}}));
        std::set<std::string> changed;
        for (const auto& [name, value] : moved.values) {
            if (value != neutral.values.at(name)) changed.insert(name);
        }
        EXPECT_EQ(changed, expected);
    }
    // The visemes have no Unified Expressions counterpart.
    for (const char* viseme : {"aa", "O", "sil", "PP"}) {
        EXPECT_EQ(UnifiedFor(FaceByName({{viseme, 1.0f}})).values, neutral.values) << viseme;
    }
}

// The native blob: each tracking key takes the weight the document's key table gives it.
TEST(UnifiedExpressions, NativeBlobKeysFollowTheDocumentsKeyTable) {
    std::map<std::string, std::set<std::size_t>> keysOfWeight;
    const auto rows = DocumentTable("| Index | Tracking key");
    ASSERT_EQ(rows.size(), kNativeFaceKeyCount);
    for (const auto& row : rows) {
        const std::size_t index = std::stoul(row.at(0));
        if (!row.at(2).starts_with("0")) keysOfWeight[row.at(2)].insert(index);
    }
    EXPECT_EQ(UnifiedFor(FaceByName({})).blob, std::vector<std::uint8_t>(kNativeFaceKeyCount, 0));
    for (std::size_t w = 0; w < 52; ++w) {
        const std::string weight = kExpressionNames[w];
        SCOPED_TRACE(weight);
        const auto blob = UnifiedFor(FaceByName({{weight, 1.0f}})).blob;
        ASSERT_EQ(blob.size(), kNativeFaceKeyCount);
        for (std::size_t i = 0; i < blob.size(); ++i) {
            EXPECT_EQ(blob[i], keysOfWeight[weight].contains(i) ? 255 : 0) << "key " << i;
        }
    }
    // byte = round(255 * clamp(weight, 0, 1)), NaN as 0.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto blob = UnifiedFor(FaceByName({{"JawOpen", 0.5f},
                                             {"EyeBlink_L", 0.1f},
                                             {"TongueOut", 7.0f},
                                             {"EyeBlink_R", nan},
                                             {"JawLeft", -1.0f}}))
                          .blob;
    EXPECT_EQ(blob[36], 128);  // JawOpen
    EXPECT_EQ(blob[9], 26);    // EyeClosedLeft
    EXPECT_EQ(blob[86], 255);  // TongueOut
    EXPECT_EQ(blob[8], 0);     // EyeClosedRight
    EXPECT_EQ(blob[38], 0);    // JawLeft
}

TEST(UnifiedExpressions, FormulasFollowTheFace) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* face;
        std::map<std::string, float> weights;
        std::map<std::string, float> expected;
    };
    const Case cases[] = {
        {"relaxed",
         {},
         {{"EyeLidLeft", 0.75f},
          {"EyeLidRight", 0.75f},
          {"EyeLid", 0.75f},
          {"EyeX", 0},
          {"JawX", 0},
          {"SmileFrown", 0},
          {"CheekPuffSuck", 0}}},
        {"look right",
         {{"EyeLookIn_L", 0.5f}, {"EyeLookOut_R", 0.5f}},
         {{"EyeLeftX", 0.5f}, {"EyeRightX", 0.5f}, {"EyeX", 0.5f}, {"EyeY", 0}}},
        {"look left, right eye further",
         {{"EyeLookOut_L", 0.4f}, {"EyeLookIn_R", 0.8f}},
         {{"EyeLeftX", -0.4f}, {"EyeRightX", -0.8f}, {"EyeX", -0.6f}}},
        {"look up and down",
         {{"EyeLookUp_L", 1}, {"EyeLookDown_R", 0.5f}},
         {{"EyeLeftY", 1}, {"EyeRightY", -0.5f}, {"EyeY", 0.25f}}},
        {"lids wide",
         {{"EyeWide_L", 1}, {"EyeWide_R", 1}},
         {{"EyeLidLeft", 1}, {"EyeLidRight", 1}, {"EyeLid", 1}, {"EyeWideLeft", 1}}},
        {"lids closed",
         {{"EyeBlink_L", 1}, {"EyeBlink_R", 1}},
         {{"EyeLidLeft", 0}, {"EyeLidRight", 0}, {"EyeLid", 0}}},
        {"one lid half closed",
         {{"EyeBlink_L", 0.5f}},
         {{"EyeLidLeft", 0.375f}, {"EyeLidRight", 0.75f}, {"EyeLid", 0.5625f}}},
        {"squint, the stronger eye counts",
         {{"EyeSquint_L", 0.3f}, {"EyeSquint_R", 0.7f}},
         {{"EyeSquint", 0.7f}, {"EyeSquintLeft", 0.3f}}},
        {"jaw to the left",
         {{"JawLeft", 0.8f}},
         {{"JawX", -0.8f}, {"JawLeft", 0.8f}, {"JawRight", 0}}},
        {"jaw to the right and forward",
         {{"JawRight", 0.3f}, {"JawForward", 0.6f}},
         {{"JawX", 0.3f}, {"JawZ", 0.6f}}},
        {"mouth to the right",
         {{"MouthRight", 0.5f}},
         {{"MouthX", 0.5f}, {"MouthUpperX", 0.5f}, {"MouthLowerX", 0.5f}}},
        {"smile against frown",
         {{"MouthSmile_R", 1}, {"MouthFrown_L", 1}},
         {{"SmileFrownRight", 1},
          {"SmileFrownLeft", -1},
          {"SmileFrown", 0},
          {"SmileSadRight", 1},
          {"SmileSadLeft", -1},
          {"MouthSadLeft", 1},
          {"MouthSmileRight", 1}}},
        {"smile and a little frown",
         {{"MouthSmile_L", 0.8f}, {"MouthSmile_R", 0.8f}, {"MouthFrown_L", 0.2f}},
         {{"SmileFrownLeft", 0.6f}, {"SmileFrown", 0.7f}, {"SmileSad", 0.7f}}},
        {"sad from stretching",
         {{"MouthStretch_L", 0.6f}, {"MouthFrown_L", 0.2f}},
         {{"MouthSadLeft", 0.6f}, {"SmileSadLeft", -0.6f}, {"SmileFrownLeft", -0.2f}}},
        {"cheeks puffed (ARKit has no suck, so never below 0)",
         {{"CheekPuff", 0.7f}},
         {{"CheekPuffSuck", 0.7f}, {"CheekPuffSuckLeft", 0.7f}, {"CheekPuffSuckRight", 0.7f}}},
        {"brows down, worried inner brows",
         {{"BrowDown_R", 1}, {"BrowInnerUp", 1}},
         {{"BrowExpressionRight", -0.5f},
          {"BrowExpressionLeft", 0.5f},
          {"BrowExpression", 0},
          {"BrowUp", 0.4f},
          {"BrowDownRight", 1}}},
        {"mouth open",
         {{"MouthUpperUp_L", 1}, {"MouthLowerDown_R", 0.5f}},
         {{"MouthOpen", 0.375f}, {"MouthUpperUp", 0.5f}, {"MouthLowerDown", 0.25f}}},
        {"out of range weights are clamped",
         {{"JawOpen", 3}, {"EyeLookIn_L", -2}, {"EyeLookOut_L", inf}, {"EyeBlink_R", 4}},
         {{"JawOpen", 1}, {"EyeLeftX", -1}, {"EyeLidRight", 0}}},
        {"NaN weights count as 0",
         {{"EyeBlink_L", nan}, {"MouthSmile_R", nan}, {"MouthFrown_R", 0.5f}, {"JawLeft", nan}},
         {{"EyeLidLeft", 0.75f}, {"SmileFrownRight", -0.5f}, {"JawX", 0}, {"JawLeft", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.face);
        const UnifiedOutput output = UnifiedFor(FaceByName(c.weights));
        ASSERT_EQ(output.values.size(), kUnifiedParameterCount);
        for (const auto& [name, value] : output.values) {
            EXPECT_FALSE(std::isnan(value)) << name;
            EXPECT_GE(value, -1.0f) << name;
            EXPECT_LE(value, 1.0f) << name;
        }
        for (const auto& [name, expected] : c.expected) {
            ASSERT_TRUE(output.values.contains(name)) << name;
            EXPECT_NEAR(output.values.at(name), expected, 1e-6) << name;
        }
    }
}

// No datagram over the limit; the bundles of one record hold each parameter once, in the same
// order record after record, then the blob.
TEST(UnifiedExpressions, BundlesStayWithinTheLimitAndHoldEachParameterOnce) {
    UnifiedRig rig(true, 1, true);
    const std::vector<Datagram> faces = {FaceByName({{"JawOpen", 0.5f}}),
                                         FaceByName({{"EyeBlink_L", 1}}, false),
                                         FaceByName({{"MouthSmile_R", 0.25f}})};
    std::vector<std::string> firstOrder;
    for (const Datagram& face : faces) {
        const auto datagrams = rig.DatagramsFor(face);
        ASSERT_GE(datagrams.size(), 3u);
        for (const Datagram& datagram : datagrams) EXPECT_LE(datagram.size(), 4096u);
        const UnifiedOutput output = ReadUnified(datagrams);
        EXPECT_EQ(output.order.size(), kUnifiedParameterCount);
        EXPECT_EQ(output.values.size(), kUnifiedParameterCount);  // no name twice
        EXPECT_EQ(output.blob.size(), kNativeFaceKeyCount);
        if (firstOrder.empty()) firstOrder = output.order;
        EXPECT_EQ(output.order, firstOrder);
        // The blob is alone in the last bundle.
        EXPECT_EQ(ParseBundle(datagrams.back()).size(), 1u);
    }
}

// With unifiedexpressions=1 the face bundle is unchanged; with 0 nothing else is sent.
TEST(UnifiedExpressions, FaceBundleStaysAsItWasAndOffSendsNothingMore) {
    const Datagram face = FaceByName({{"JawOpen", 0.5f}, {"EyeLookUp_R", 0.75f}});
    for (const std::int32_t runMode : {0, 1}) {
        for (const bool nativeEyes : {false, true}) {
            for (const std::int32_t mergeType : {0, 3}) {
                SCOPED_TRACE(testing::Message() << "run mode " << runMode << ", nativeeyes "
                                                << nativeEyes << ", merge type " << mergeType);
                UnifiedRig off(false, runMode, nativeEyes, mergeType);
                UnifiedRig on(true, runMode, nativeEyes, mergeType);
                const auto without = off.DatagramsFor(face);
                const auto with = on.DatagramsFor(face);
                ASSERT_EQ(without.size(), 1u);
                ASSERT_GT(with.size(), 1u);
                EXPECT_EQ(with.front(), without.front());
            }
        }
    }
    for (const std::int32_t mergeType : {1, 2, 5, 6}) {
        UnifiedRig rig(true, 0, false, mergeType);
        EXPECT_TRUE(rig.DatagramsFor(face).empty()) << mergeType;
    }
}

// After the first record the values are rewritten in place; each record's datagrams must equal
// those of a listener that never saw another record.
TEST(UnifiedExpressions, BundlesRewrittenInPlaceEqualFreshOnes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Datagram> faces = {
        FaceByName({{"JawOpen", 0.5f}, {"EyeLookIn_L", 0.3f}}),
        FaceByName({{"MouthSmile_L", 1}, {"CheekPuff", 0.2f}}, false),
        FaceByName({{"EyeBlink_L", nan}, {"BrowDown_R", 2}}),
        FaceByName({}),
    };
    UnifiedRig reused(true);
    for (std::size_t i = 0; i < faces.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "face " << i);
        UnifiedRig fresh(true);
        EXPECT_EQ(reused.DatagramsFor(faces[i]), fresh.DatagramsFor(faces[i]));
    }
}

// Section 4a: the parameters only avatar discovery sends are exactly the document's, and each
// worked row's weights give its value, read back from that output with unifiedexpressions=0.
TEST(UnifiedExpressions, AvatarOnlyParametersFollowTheDocumentsWorkedValues) {
    std::vector<std::string> documented;
    avatar::AvatarTree tree;
    for (const auto& row : DocumentTable("| Avatar parameter | Formula")) {
        documented.push_back(row.at(0));
        tree.parameters.push_back({"/avatar/parameters/" + row.at(0), 'f'});
    }
    std::vector<std::string> derived;
    for (std::size_t i = kUnifiedParameterCount; i < kDerivedParameterCount; ++i) {
        derived.push_back(std::string("v2/") + DerivedParameter(i).name);
    }
    EXPECT_EQ(derived, documented);

    UnifiedRig rig(false);
    avatar::AvatarLink link;
    tracking::LumoDataPacketListener listener(
        {rig.osc.Port(), rig.other.Port(), rig.other.Port(), 0, false, false, false},
        rig.log.logger, &link);
    listener.OpenSenders();
    avatar::LayoutSummary summary;
    link.layouts.Post(avatar::BuildAvatarLayout(tree, link.outputs, summary));
    const auto rows = DocumentTable("| Avatar parameter | Weights");
    EXPECT_EQ(rows.size(), documented.size());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.at(0));
        std::map<std::string, float> weights;
        for (const std::string& item : SplitList(row.at(1))) {
            const auto equals = item.find('=');
            weights[item.substr(0, equals)] = std::stof(item.substr(equals + 1));
        }
        const Datagram face = FaceByName(weights);
        listener.ProcessPacket(face.data(), static_cast<int>(face.size()),
                               IpEndpointName(0x7F000001, 40000));
        const auto datagrams = rig.osc.Drain();
        ASSERT_EQ(datagrams.size(), 2u);
        bool found = false;
        for (const auto& message : ParseBundle(datagrams[1])) {
            if (message.address != "/avatar/parameters/" + row.at(0)) continue;
            found = true;
            EXPECT_FLOAT_EQ(message.floats.at(0), std::stof(row.at(2)));
        }
        EXPECT_TRUE(found);
    }
}

}  // namespace
}  // namespace bridge::face
