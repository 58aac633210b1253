#include "face/unified_expressions.h"

#include <osc/OscOutboundPacketStream.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "wire/packet_format.h"

namespace bridge::face {

namespace {
// A parameter that follows one weight, as a base shape does.
constexpr UnifiedParameter Base(const char* name, const char* weight) {
    UnifiedParameter parameter;
    parameter.name = name;
    parameter.terms[0] = {weight, 1};
    return parameter;
}

constexpr UnifiedParameter Sum(const char* name, std::initializer_list<UnifiedTerm> terms,
                               float constant = 0,
                               std::initializer_list<UnifiedMaxTerm> maxTerms = {}) {
    UnifiedParameter parameter;
    parameter.name = name;
    parameter.constant = constant;
    std::copy(terms.begin(), terms.end(), parameter.terms.begin());
    std::copy(maxTerms.begin(), maxTerms.end(), parameter.maxTerms.begin());
    return parameter;
}
}  // namespace

// docs/unified-expressions.md, section 4: first the base shapes by VRCFaceTracking's comparison of
// ARKit with Unified Expressions, then the combined parameters by the hub's formulas.
const std::array<UnifiedParameter, kUnifiedParameterCount> kUnifiedParameters = {
    Base("EyeSquintLeft", "EyeSquint_L"),
    Base("EyeWideLeft", "EyeWide_L"),
    Base("EyeSquintRight", "EyeSquint_R"),
    Base("EyeWideRight", "EyeWide_R"),
    Base("JawForward", "JawForward"),
    Base("JawLeft", "JawLeft"),
    Base("JawRight", "JawRight"),
    Base("JawOpen", "JawOpen"),
    Base("MouthClosed", "MouthClose"),
    Base("LipFunnelUpperRight", "MouthFunnel"),
    Base("LipFunnelUpperLeft", "MouthFunnel"),
    Base("LipFunnelLowerRight", "MouthFunnel"),
    Base("LipFunnelLowerLeft", "MouthFunnel"),
    Base("LipPuckerUpperRight", "MouthPucker"),
    Base("LipPuckerUpperLeft", "MouthPucker"),
    Base("LipPuckerLowerRight", "MouthPucker"),
    Base("LipPuckerLowerLeft", "MouthPucker"),
    Base("MouthUpperLeft", "MouthLeft"),
    Base("MouthLowerLeft", "MouthLeft"),
    Base("MouthUpperRight", "MouthRight"),
    Base("MouthLowerRight", "MouthRight"),
    Base("MouthCornerPullLeft", "MouthSmile_L"),
    Base("MouthCornerSlantLeft", "MouthSmile_L"),
    Base("MouthCornerPullRight", "MouthSmile_R"),
    Base("MouthCornerSlantRight", "MouthSmile_R"),
    Base("MouthFrownLeft", "MouthFrown_L"),
    Base("MouthFrownRight", "MouthFrown_R"),
    Base("MouthDimpleLeft", "MouthDimple_L"),
    Base("MouthDimpleRight", "MouthDimple_R"),
    Base("MouthStretchLeft", "MouthStretch_L"),
    Base("MouthStretchRight", "MouthStretch_R"),
    Base("LipSuckLowerRight", "MouthRollLower"),
    Base("LipSuckLowerLeft", "MouthRollLower"),
    Base("LipSuckUpperRight", "MouthRollUpper"),
    Base("LipSuckUpperLeft", "MouthRollUpper"),
    Base("MouthRaiserLower", "MouthShrugLower"),
    Base("MouthRaiserUpper", "MouthShrugUpper"),
    Base("MouthPressLeft", "MouthPress_L"),
    Base("MouthPressRight", "MouthPress_R"),
    Base("MouthLowerDownLeft", "MouthLowerDown_L"),
    Base("MouthLowerDownRight", "MouthLowerDown_R"),
    Base("MouthUpperUpLeft", "MouthUpperUp_L"),
    Base("MouthUpperUpRight", "MouthUpperUp_R"),
    Base("BrowLowererLeft", "BrowDown_L"),
    Base("BrowPinchLeft", "BrowDown_L"),
    Base("BrowLowererRight", "BrowDown_R"),
    Base("BrowPinchRight", "BrowDown_R"),
    Base("BrowInnerUpLeft", "BrowInnerUp"),
    Base("BrowInnerUpRight", "BrowInnerUp"),
    Base("BrowOuterUpLeft", "BrowOuterUp_L"),
    Base("BrowOuterUpRight", "BrowOuterUp_R"),
    Base("CheekPuffLeft", "CheekPuff"),
    Base("CheekPuffRight", "CheekPuff"),
    Base("CheekSquintLeft", "CheekSquint_L"),
    Base("CheekSquintRight", "CheekSquint_R"),
    Base("NoseSneerLeft", "NoseSneer_L"),
    Base("NoseSneerRight", "NoseSneer_R"),
    Base("TongueOut", "TongueOut"),
    // Gaze: the signed look, -1 to 1, which VRCFaceTracking's avatars read as up to 45 degrees.
    Sum("EyeLeftX", {{"EyeLookIn_L", 1}, {"EyeLookOut_L", -1}}),
    Sum("EyeLeftY", {{"EyeLookUp_L", 1}, {"EyeLookDown_L", -1}}),
    Sum("EyeRightX", {{"EyeLookOut_R", 1}, {"EyeLookIn_R", -1}}),
    Sum("EyeRightY", {{"EyeLookUp_R", 1}, {"EyeLookDown_R", -1}}),
    Sum("EyeX", {{"EyeLookIn_L", 0.5f},
                 {"EyeLookOut_L", -0.5f},
                 {"EyeLookOut_R", 0.5f},
                 {"EyeLookIn_R", -0.5f}}),
    Sum("EyeY", {{"EyeLookUp_L", 0.5f},
                 {"EyeLookDown_L", -0.5f},
                 {"EyeLookUp_R", 0.5f},
                 {"EyeLookDown_R", -0.5f}}),
    // Lids: 0 closed, 0.75 open, 1 wide; 0.75 * (1 - blink) + 0.25 * wide.
    Sum("EyeLidLeft", {{"EyeBlink_L", -0.75f}, {"EyeWide_L", 0.25f}}, 0.75f),
    Sum("EyeLidRight", {{"EyeBlink_R", -0.75f}, {"EyeWide_R", 0.25f}}, 0.75f),
    Sum("EyeLid",
        {{"EyeBlink_L", -0.375f},
         {"EyeBlink_R", -0.375f},
         {"EyeWide_L", 0.125f},
         {"EyeWide_R", 0.125f}},
        0.75f),
    Sum("EyeSquint", {}, 0, {{"EyeSquint_L", "EyeSquint_R", 1}}),
    Sum("BrowDownRight", {{"BrowDown_R", 1}}),
    Sum("BrowDownLeft", {{"BrowDown_L", 1}}),
    Sum("BrowInnerUp", {{"BrowInnerUp", 1}}),
    Sum("BrowOuterUp", {{"BrowOuterUp_L", 0.5f}, {"BrowOuterUp_R", 0.5f}}),
    Sum("BrowUp", {{"BrowOuterUp_L", 0.3f}, {"BrowOuterUp_R", 0.3f}, {"BrowInnerUp", 0.4f}}),
    Sum("BrowExpressionRight",
        {{"BrowInnerUp", 0.5f}, {"BrowOuterUp_R", 0.5f}, {"BrowDown_R", -1}}),
    Sum("BrowExpressionLeft", {{"BrowInnerUp", 0.5f}, {"BrowOuterUp_L", 0.5f}, {"BrowDown_L", -1}}),
    Sum("BrowExpression", {{"BrowInnerUp", 0.5f},
                           {"BrowOuterUp_R", 0.25f},
                           {"BrowOuterUp_L", 0.25f},
                           {"BrowDown_R", -0.5f},
                           {"BrowDown_L", -0.5f}}),
    Sum("NoseSneer", {{"NoseSneer_L", 0.5f}, {"NoseSneer_R", 0.5f}}),
    Sum("CheekSquint", {{"CheekSquint_L", 0.5f}, {"CheekSquint_R", 0.5f}}),
    // Puff against suck; ARKit has no suck, so these span 0 to 1 only.
    Sum("CheekPuffSuckRight", {{"CheekPuff", 1}}),
    Sum("CheekPuffSuckLeft", {{"CheekPuff", 1}}),
    Sum("CheekPuffSuck", {{"CheekPuff", 1}}),
    Sum("JawX", {{"JawRight", 1}, {"JawLeft", -1}}),
    Sum("JawZ", {{"JawForward", 1}}),
    Sum("MouthUpperX", {{"MouthRight", 1}, {"MouthLeft", -1}}),
    Sum("MouthLowerX", {{"MouthRight", 1}, {"MouthLeft", -1}}),
    Sum("MouthX", {{"MouthRight", 1}, {"MouthLeft", -1}}),
    Sum("MouthUpperUp", {{"MouthUpperUp_R", 0.5f}, {"MouthUpperUp_L", 0.5f}}),
    Sum("MouthLowerDown", {{"MouthLowerDown_R", 0.5f}, {"MouthLowerDown_L", 0.5f}}),
    Sum("MouthOpen", {{"MouthUpperUp_R", 0.25f},
                      {"MouthUpperUp_L", 0.25f},
                      {"MouthLowerDown_R", 0.25f},
                      {"MouthLowerDown_L", 0.25f}}),
    Sum("MouthSmileRight", {{"MouthSmile_R", 1}}),
    Sum("MouthSmileLeft", {{"MouthSmile_L", 1}}),
    Sum("MouthSadRight", {}, 0, {{"MouthFrown_R", "MouthStretch_R", 1}}),
    Sum("MouthSadLeft", {}, 0, {{"MouthFrown_L", "MouthStretch_L", 1}}),
    Sum("SmileFrownRight", {{"MouthSmile_R", 1}, {"MouthFrown_R", -1}}),
    Sum("SmileFrownLeft", {{"MouthSmile_L", 1}, {"MouthFrown_L", -1}}),
    Sum("SmileFrown", {{"MouthSmile_R", 0.5f},
                       {"MouthFrown_R", -0.5f},
                       {"MouthSmile_L", 0.5f},
                       {"MouthFrown_L", -0.5f}}),
    Sum("SmileSadRight", {{"MouthSmile_R", 1}}, 0, {{"MouthFrown_R", "MouthStretch_R", -1}}),
    Sum("SmileSadLeft", {{"MouthSmile_L", 1}}, 0, {{"MouthFrown_L", "MouthStretch_L", -1}}),
    Sum("SmileSad", {{"MouthSmile_R", 0.5f}, {"MouthSmile_L", 0.5f}}, 0,
        {{"MouthFrown_R", "MouthStretch_R", -0.5f}, {"MouthFrown_L", "MouthStretch_L", -0.5f}}),
    Sum("LipSuckUpper", {{"MouthRollUpper", 1}}),
    Sum("LipSuckLower", {{"MouthRollLower", 1}}),
    Sum("LipSuck", {{"MouthRollUpper", 0.5f}, {"MouthRollLower", 0.5f}}),
    Sum("LipFunnelUpper", {{"MouthFunnel", 1}}),
    Sum("LipFunnelLower", {{"MouthFunnel", 1}}),
    Sum("LipFunnel", {{"MouthFunnel", 1}}),
    Sum("LipPuckerUpper", {{"MouthPucker", 1}}),
    Sum("LipPuckerLower", {{"MouthPucker", 1}}),
    Sum("LipPucker", {{"MouthPucker", 1}}),
};

// docs/unified-expressions.md, section 4a: the hub's combined parameters that only avatar
// discovery's output sends.
const std::array<UnifiedParameter, kAvatarOnlyParameterCount> kAvatarOnlyParameters = {
    // Openness is 1 - blink, as for the lids.
    Sum("EyeOpenLeft", {{"EyeBlink_L", -1}}, 1),
    Sum("EyeOpenRight", {{"EyeBlink_R", -1}}, 1),
    Sum("EyeOpen", {{"EyeBlink_L", -0.5f}, {"EyeBlink_R", -0.5f}}, 1),
    Sum("EyeClosedLeft", {{"EyeBlink_L", 1}}),
    Sum("EyeClosedRight", {{"EyeBlink_R", 1}}),
    Sum("EyeClosed", {{"EyeBlink_L", 0.5f}, {"EyeBlink_R", 0.5f}}),
    Sum("EyeWide", {}, 0, {{"EyeWide_L", "EyeWide_R", 1}}),
    Sum("BrowDown", {{"BrowDown_R", 0.5f}, {"BrowDown_L", 0.5f}}),
    Sum("MouthStretch", {{"MouthStretch_R", 0.5f}, {"MouthStretch_L", 0.5f}}),
    Sum("MouthPress", {{"MouthPress_R", 0.5f}, {"MouthPress_L", 0.5f}}),
    Sum("MouthDimple", {{"MouthDimple_R", 0.5f}, {"MouthDimple_L", 0.5f}}),
    Sum("LipPuckerRight", {{"MouthPucker", 1}}),
    Sum("LipPuckerLeft", {{"MouthPucker", 1}}),
    Sum("MouthCornerYLeft", {{"MouthSmile_L", 1}, {"MouthFrown_L", -1}}),
    Sum("MouthCornerYRight", {{"MouthSmile_R", 1}, {"MouthFrown_R", -1}}),
    // The compact parameters: one float where an avatar would otherwise sync two.
    Sum("BrowUpRight", {{"BrowOuterUp_R", 0.6f}, {"BrowInnerUp", 0.4f}}),
    Sum("BrowUpLeft", {{"BrowOuterUp_L", 0.6f}, {"BrowInnerUp", 0.4f}}),
    Sum("EyesSquint", {}, 0, {{"EyeSquint_L", "EyeSquint_R", 1}}),
    Sum("LipSuckFunnelUpper", {{"MouthRollUpper", 1}, {"MouthFunnel", -1}}),
    Sum("LipSuckFunnelLower", {{"MouthRollLower", 1}, {"MouthFunnel", -1}}),
    Sum("LipSuckFunnelUpperLeft", {{"MouthRollUpper", 1}, {"MouthFunnel", -1}}),
    Sum("LipSuckFunnelUpperRight", {{"MouthRollUpper", 1}, {"MouthFunnel", -1}}),
    Sum("LipSuckFunnelLowerLeft", {{"MouthRollLower", 1}, {"MouthFunnel", -1}}),
    Sum("LipSuckFunnelLowerRight", {{"MouthRollLower", 1}, {"MouthFunnel", -1}}),
    // ARKit has no tightener, so these span -1 to 0 only.
    Sum("MouthTightenerStretch", {{"MouthStretch_R", -0.5f}, {"MouthStretch_L", -0.5f}}),
    Sum("MouthTightenerStretchLeft", {{"MouthStretch_L", -1}}),
    Sum("MouthTightenerStretchRight", {{"MouthStretch_R", -1}}),
    Sum("MouthCornerY", {{"MouthSmile_L", 0.5f},
                         {"MouthFrown_L", -0.5f},
                         {"MouthSmile_R", 0.5f},
                         {"MouthFrown_R", -0.5f}}),
};

const UnifiedParameter& DerivedParameter(std::size_t index) {
    return index < kUnifiedParameterCount ? kUnifiedParameters[index]
                                          : kAvatarOnlyParameters[index - kUnifiedParameterCount];
}

// docs/unified-expressions.md, section 6: VRChat's tracking keys in the order of its blob.
const std::array<NativeFaceKey, kNativeFaceKeyCount> kNativeFaceKeys = {{
    {"EyeLookOutRight", "EyeLookOut_R"},
    {"EyeLookInRight", "EyeLookIn_R"},
    {"EyeLookUpRight", "EyeLookUp_R"},
    {"EyeLookDownRight", "EyeLookDown_R"},
    {"EyeLookOutLeft", "EyeLookOut_L"},
    {"EyeLookInLeft", "EyeLookIn_L"},
    {"EyeLookUpLeft", "EyeLookUp_L"},
    {"EyeLookDownLeft", "EyeLookDown_L"},
    {"EyeClosedRight", "EyeBlink_R"},
    {"EyeClosedLeft", "EyeBlink_L"},
    {"EyeDilationRight", nullptr},
    {"EyeDilationLeft", nullptr},
    {"EyeConstrictRight", nullptr},
    {"EyeConstrictLeft", nullptr},
    {"EyeSquintRight", "EyeSquint_R"},
    {"EyeSquintLeft", "EyeSquint_L"},
    {"EyeWideRight", "EyeWide_R"},
    {"EyeWideLeft", "EyeWide_L"},
    {"BrowPinchRight", "BrowDown_R"},
    {"BrowPinchLeft", "BrowDown_L"},
    {"BrowLowererRight", "BrowDown_R"},
    {"BrowLowererLeft", "BrowDown_L"},
    {"BrowInnerUpRight", "BrowInnerUp"},
    {"BrowInnerUpLeft", "BrowInnerUp"},
    {"BrowOuterUpRight", "BrowOuterUp_R"},
    {"BrowOuterUpLeft", "BrowOuterUp_L"},
    {"NasalDilationRight", nullptr},
    {"NasalDilationLeft", nullptr},
    {"NasalConstrictRight", nullptr},
    {"NasalConstrictLeft", nullptr},
    {"CheekSquintRight", "CheekSquint_R"},
    {"CheekSquintLeft", "CheekSquint_L"},
    {"CheekPuffRight", "CheekPuff"},
    {"CheekPuffLeft", "CheekPuff"},
    {"CheekSuckRight", nullptr},
    {"CheekSuckLeft", nullptr},
    {"JawOpen", "JawOpen"},
    {"JawRight", "JawRight"},
    {"JawLeft", "JawLeft"},
    {"JawForward", "JawForward"},
    {"JawBackward", nullptr},
    {"JawClench", nullptr},
    {"JawMandibleRaise", nullptr},
    {"MouthClosed", "MouthClose"},
    {"LipSuckUpperRight", "MouthRollUpper"},
    {"LipSuckUpperLeft", "MouthRollUpper"},
    {"LipSuckLowerRight", "MouthRollLower"},
    {"LipSuckLowerLeft", "MouthRollLower"},
    {"LipSuckCornerRight", nullptr},
    {"LipSuckCornerLeft", nullptr},
    {"LipFunnelUpperRight", "MouthFunnel"},
    {"LipFunnelUpperLeft", "MouthFunnel"},
    {"LipFunnelLowerRight", "MouthFunnel"},
    {"LipFunnelLowerLeft", "MouthFunnel"},
    {"LipPuckerUpperRight", "MouthPucker"},
    {"LipPuckerUpperLeft", "MouthPucker"},
    {"LipPuckerLowerRight", "MouthPucker"},
    {"LipPuckerLowerLeft", "MouthPucker"},
    {"MouthUpperUpRight", "MouthUpperUp_R"},
    {"MouthUpperUpLeft", "MouthUpperUp_L"},
    {"MouthUpperDeepenRight", nullptr},
    {"MouthUpperDeepenLeft", nullptr},
    {"NoseSneerRight", "NoseSneer_R"},
    {"NoseSneerLeft", "NoseSneer_L"},
    {"MouthLowerDownRight", "MouthLowerDown_R"},
    {"MouthLowerDownLeft", "MouthLowerDown_L"},
    {"MouthUpperRight", "MouthRight"},
    {"MouthUpperLeft", "MouthLeft"},
    {"MouthLowerRight", "MouthRight"},
    {"MouthLowerLeft", "MouthLeft"},
    {"MouthCornerPullRight", "MouthSmile_R"},
    {"MouthCornerPullLeft", "MouthSmile_L"},
    {"MouthCornerSlantRight", "MouthSmile_R"},
    {"MouthCornerSlantLeft", "MouthSmile_L"},
    {"MouthFrownRight", "MouthFrown_R"},
    {"MouthFrownLeft", "MouthFrown_L"},
    {"MouthStretchRight", "MouthStretch_R"},
    {"MouthStretchLeft", "MouthStretch_L"},
    {"MouthDimpleRight", "MouthDimple_R"},
    {"MouthDimpleLeft", "MouthDimple_L"},
    {"MouthRaiserUpper", "MouthShrugUpper"},
    {"MouthRaiserLower", "MouthShrugLower"},
    {"MouthPressRight", "MouthPress_R"},
    {"MouthPressLeft", "MouthPress_L"},
    {"MouthTightenerRight", nullptr},
    {"MouthTightenerLeft", nullptr},
    {"TongueOut", "TongueOut"},
    {"TongueUp", nullptr},
    {"TongueDown", nullptr},
    {"TongueRight", nullptr},
    {"TongueLeft", nullptr},
    {"TongueRoll", nullptr},
    {"TongueBendDown", nullptr},
    {"TongueCurlUp", nullptr},
    {"TongueSquish", nullptr},
    {"TongueFlat", nullptr},
    {"TongueTwistRight", nullptr},
    {"TongueTwistLeft", nullptr},
    {"SoftPalateClose", nullptr},
    {"ThroatSwallow", nullptr},
    {"NeckFlexRight", nullptr},
    {"NeckFlexLeft", nullptr},
}};

namespace {
// The index of a weight among the 52 ARKit-style ones; kNoWeight, which reads as 0, for a name
// that is none of them.
std::uint8_t WeightIndex(const char* name) {
    const auto& names = kExpressionNames;
    const auto found =
        std::find_if(names.begin(), names.begin() + wire::kBaseWeightCount,
                     [&](const char* candidate) { return std::string_view(candidate) == name; });
    return static_cast<std::uint8_t>(found - names.begin());
}

std::size_t PaddedSize(std::size_t size) { return (size + 3) & ~std::size_t{3}; }
}  // namespace

static_assert(UnifiedExpressionOutput::kMaxBundles == 4, "one writer below per bundle");

UnifiedExpressionOutput::UnifiedExpressionOutput()
    : writers_{ParameterBundleWriter(buffers_[0].data(), kUnifiedBundleLimit),
               ParameterBundleWriter(buffers_[1].data(), kUnifiedBundleLimit),
               ParameterBundleWriter(buffers_[2].data(), kUnifiedBundleLimit),
               ParameterBundleWriter(buffers_[3].data(), kUnifiedBundleLimit)} {
    for (std::size_t i = 0; i < kDerivedParameterCount; ++i) {
        const UnifiedParameter& parameter = DerivedParameter(i);
        Formula& formula = formulas_[i];
        formula.constant = parameter.constant;
        for (const UnifiedTerm& term : parameter.terms) {
            if (!term.weight) break;
            formula.terms[formula.termCount++] = {WeightIndex(term.weight), term.factor};
        }
        for (const UnifiedMaxTerm& term : parameter.maxTerms) {
            if (!term.first) break;
            formula.maxTerms[formula.maxTermCount++] = {WeightIndex(term.first),
                                                        WeightIndex(term.second), term.factor};
        }
    }
    std::size_t bundleSize = kBundleHeaderSize;
    for (std::size_t i = 0; i < kUnifiedParameterCount; ++i) {
        const UnifiedParameter& parameter = kUnifiedParameters[i];
        char* address = addresses_[i].data();
        std::snprintf(address, kAddressSize, "%s%s", kUnifiedAddressPrefix, parameter.name);
        messages_[i] = {address, {}, 1};

        // A new bundle when this message would take the current one over the limit.
        const std::size_t element = BundleElementSize(std::strlen(address), 1);
        if (i > 0 && bundleSize + element > kUnifiedBundleLimit && bundleCount_ + 1 < kMaxBundles) {
            bundleStarts_[++bundleCount_] = i;
            bundleSize = kBundleHeaderSize;
        }
        bundleSize += element;
    }
    bundleStarts_[++bundleCount_] = kUnifiedParameterCount;

    for (std::size_t i = 0; i < kNativeFaceKeyCount; ++i) {
        const char* weight = kNativeFaceKeys[i].weight;
        blobWeights_[i] = weight ? WeightIndex(weight) : kNoWeight;
    }
    // The blob's bundle is written once; each record rewrites the blob's bytes in place.
    const std::array<char, kNativeFaceKeyCount> zeros{};
    osc::OutboundPacketStream stream(blobBundle_.data(), blobBundle_.size());
    stream << osc::BeginBundleImmediate << osc::BeginMessage(kNativeFaceAddress)
           << osc::Blob(zeros.data(), static_cast<osc::osc_bundle_element_size_t>(zeros.size()))
           << osc::EndMessage << osc::EndBundle;
    blobBundleSize_ = stream.Size();
    blobOffset_ = blobBundleSize_ - PaddedSize(kNativeFaceKeyCount);
}

std::span<const std::uint8_t> UnifiedExpressionOutput::NativeFaceBlob() const {
    return {reinterpret_cast<const std::uint8_t*>(blobBundle_.data() + blobOffset_),
            kNativeFaceKeyCount};
}

void UnifiedExpressionOutput::Derive(std::span<const ExpressionSlot> slots) {
    std::array<float, wire::kBaseWeightCount + 1> weights;
    weights[kNoWeight] = 0.0f;
    for (std::size_t i = 0; i < wire::kBaseWeightCount; ++i) {
        const float value = slots[i].floatValue;
        weights[i] = std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 1.0f);
    }
    for (std::size_t i = 0; i < kDerivedParameterCount; ++i) {
        const Formula& formula = formulas_[i];
        float value = formula.constant;
        for (std::uint8_t t = 0; t < formula.termCount; ++t) {
            value += formula.terms[t].factor * weights[formula.terms[t].weight];
        }
        for (std::uint8_t t = 0; t < formula.maxTermCount; ++t) {
            const MaxTerm& term = formula.maxTerms[t];
            value += term.factor * std::max(weights[term.first], weights[term.second]);
        }
        values_[i] = value;
    }
    for (std::size_t i = 0; i < kUnifiedParameterCount; ++i) messages_[i].values[0] = values_[i];
    char* blob = blobBundle_.data() + blobOffset_;
    for (std::size_t i = 0; i < kNativeFaceKeyCount; ++i) {
        const float value = weights[blobWeights_[i]];
        blob[i] = static_cast<char>(static_cast<std::uint8_t>(std::lround(255.0f * value)));
    }
}

void UnifiedExpressionOutput::Send(platform::UdpSender& oscSender, spdlog::logger& log) {
    SendFloats(oscSender, log);
    SendBlob(oscSender, log);
}

std::size_t UnifiedExpressionOutput::SendFloats(platform::UdpSender& oscSender,
                                                spdlog::logger& log) {
    for (std::size_t i = 0; i < bundleCount_; ++i) {
        const std::span<const FloatMessage> bundle(messages_.data() + bundleStarts_[i],
                                                   bundleStarts_[i + 1] - bundleStarts_[i]);
        SendBundle(oscSender, writers_[i], {}, log, bundle);
    }
    return bundleCount_;
}

std::size_t UnifiedExpressionOutput::SendBlob(platform::UdpSender& oscSender, spdlog::logger& log,
                                              std::span<const char> elements) {
    // Copied every time: a few hundred bytes at most, from whichever avatar is worn now.
    const std::size_t extra = elements.size() <= kMaxBlobElements ? elements.size() : 0;
    // An empty span may hold no pointer at all, which memcpy must not be given.
    if (extra > 0) std::memcpy(blobBundle_.data() + blobBundleSize_, elements.data(), extra);
    oscSender.Send(blobBundle_.data(), blobBundleSize_ + extra);
    if (log.should_log(spdlog::level::trace)) {
        log.trace("key={:s} blob of {:d} bytes", kNativeFaceAddress, kNativeFaceKeyCount);
    }
    return 1;
}

}  // namespace bridge::face
