#include "face/expression_table.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "wire/packet_format.h"

namespace bridge::face {

// The wire order, five to a line as the records list them.
// clang-format off
const std::array<const char*, kWeightSlotCount> kExpressionNames = {
    "EyeLookDown_L",  "NoseSneer_L",     "EyeLookIn_L",      "BrowInnerUp",    "BrowDown_R",
    "MouthClose",     "MouthLowerDown_R", "JawOpen",         "MouthUpperUp_R", "MouthShrugUpper",
    "MouthFunnel",    "EyeLookIn_R",     "EyeLookDown_R",    "NoseSneer_R",    "MouthRollUpper",
    "JawRight",       "BrowDown_L",      "MouthShrugLower",  "MouthRollLower", "MouthSmile_L",
    "MouthPress_L",   "MouthSmile_R",    "MouthPress_R",     "MouthDimple_R",  "MouthLeft",
    "JawForward",     "EyeSquint_L",     "MouthFrown_L",     "EyeBlink_L",     "CheekSquint_L",
    "BrowOuterUp_L",  "EyeLookUp_L",     "JawLeft",          "MouthStretch_L", "MouthPucker",
    "EyeLookUp_R",    "BrowOuterUp_R",   "CheekSquint_R",    "EyeBlink_R",     "MouthUpperUp_L",
    "MouthFrown_R",   "EyeSquint_R",     "MouthStretch_R",   "CheekPuff",      "EyeLookOut_L",
    "EyeLookOut_R",   "EyeWide_R",       "EyeWide_L",        "MouthRight",     "MouthDimple_L",
    "MouthLowerDown_L", "TongueOut",
    "PP", "CH", "o", "O", "I", "u", "RR", "XX", "aa", "i", "FF", "U", "TH", "kk", "SS", "e", "DD",
    "E", "nn", "sil"};
// clang-format on

const std::array<const char*, 9> kExtraParameterNames = {"EyeTrackingActive",
                                                         "LipTrackingActive",
                                                         "FacialExpressionsDisabled",
                                                         "EyesY",
                                                         "LeftEyeX",
                                                         "RightEyeX",
                                                         "LeftEyeLidExpandedSqueeze",
                                                         "RightEyeLidExpandedSqueeze",
                                                         "JawOpenSuck"};

std::optional<std::size_t> FaceBundleSlotOf(std::string_view name, bool viveStyle) {
    for (std::size_t i = 0; i < kExpressionNames.size(); ++i) {
        if (name == kExpressionNames[i]) return i;
    }
    // DeriveViveParameters puts the two status booleans first, then the floats.
    constexpr std::size_t kFirstViveFloatName = 3;
    for (std::size_t i = kFirstViveFloatName; viveStyle && i < kExtraParameterNames.size(); ++i) {
        if (name == kExtraParameterNames[i])
            return kWeightSlotCount + 2 + (i - kFirstViveFloatName);
    }
    return std::nullopt;
}

// The datagram must hold the header and a whole record, since a fixed size is copied and no length
// is passed in. Slots from the record's count onwards stay disabled but keep their old values.
void ExpressionTable::DecodeFaceRecord(const char* datagram, std::mutex& listenerMutex) {
    activeCount_ = wire::WeightCountOf(datagram);
    char record[wire::kFaceRecordSize];
    std::memcpy(record, datagram + wire::kPacketHeaderSize, sizeof record);
    for (ExpressionSlot& slot : slots_) slot.enabled = false;

    // kWeightsOffset counts from the start of the datagram while `record` begins after the header,
    // so the header's size comes off. JawOpen, weight 7, then lies 28 bytes past the first weight.
    constexpr int kWeightsInRecord = wire::kWeightsOffset - wire::kPacketHeaderSize;
    std::lock_guard lock(listenerMutex);
    for (int i = 0; i < activeCount_; ++i) {
        ExpressionSlot& slot = slots_[static_cast<std::size_t>(i)];
        slot.name = kExpressionNames[static_cast<std::size_t>(i)];
        slot.floatValue = wire::ReadFloat(record + kWeightsInRecord + 4 * i);
        slot.valueKind = kFloatValue;
        slot.enabled = true;
    }
}

namespace {
// Weight indices by name, in the FaceRecord's order.
enum Weight : std::size_t {
    // Each number must equal the name's position in kExpressionNames.
    kEyeLookDownL = 0,
    kEyeLookInL = 2,
    kMouthClose = 5,
    kJawOpen = 7,
    kEyeLookInR = 11,
    kEyeLookDownR = 12,
    kEyeSquintL = 26,
    kEyeBlinkL = 28,
    kEyeLookUpL = 31,
    kEyeLookUpR = 35,
    kEyeBlinkR = 38,
    kEyeSquintR = 41,
    kEyeLookOutL = 44,
    kEyeLookOutR = 45,
    // Right before left here, unlike the other pairs.
    kEyeWideR = 46,
    kEyeWideL = 47,
};

// std::clamp would pass NaN through. It can arise even from weights that are not NaN, as infinity
// minus infinity; the 0 returned lies within the ranges used here.
float Clamp(float value, float low, float high) {
    return std::isnan(value) ? 0.0f : std::clamp(value, low, high);
}

// A weight just decoded into `slots`, with NaN read as 0.
float WeightOrZero(std::span<const ExpressionSlot> slots, Weight index) {
    const float value = slots[index].floatValue;
    return std::isnan(value) ? 0.0f : value;
}

// The gaze angle of one eye along one axis: the signed look, clamped to -1..1, in the degrees of
// the direction it points to. A look of 0 and a NaN (infinities that cancel) both give 0.
float LookDegrees(float toward, float away, float towardDegrees, float awayDegrees) {
    const float look = Clamp(toward - away, -1.0f, 1.0f);
    return look >= 0.0f ? look * towardDegrees : look * awayDegrees;
}

// Eyelid from fully squeezed (below 0) through closed (0) and relaxed (about 0.8) to wide (1).
float LidExpandedSqueeze(float blink, float squint, float wide) {
    // Clamped first because a blink above 1 would give std::pow a negative base, and so NaN.
    const float openness = Clamp(1.0f - blink, 0.0f, 1.0f);
    // The small exponent holds the squeeze back until the lid is nearly shut. With squint 1 and
    // wide 0, blink 0 gives 0.8, blink 0.5 about 0.3 and blink 1 gives -1.
    const float squeeze = (1.0f - std::pow(openness, 0.15f)) * squint;
    return Clamp(0.2f * wide + 0.8f * openness - squeeze, -1.0f, 1.0f);
}
}  // namespace

// The order must match kExtraParameterNames from index 3 on. In and out swap between the eyes so
// that both X values grow towards the wearer's right: EyeLookIn_L 0.6 and EyeLookOut_R 0.6 give
// 0.6 twice.
void ExpressionTable::DeriveViveValues() {
    auto weight = [this](Weight index) { return WeightOrZero(slots_, index); };
    viveValues_ = {
        Clamp(((weight(kEyeLookUpL) - weight(kEyeLookDownL)) +
               (weight(kEyeLookUpR) - weight(kEyeLookDownR))) /
                  2.0f,
              -1.0f, 1.0f),
        Clamp(weight(kEyeLookInL) - weight(kEyeLookOutL), -1.0f, 1.0f),
        Clamp(weight(kEyeLookOutR) - weight(kEyeLookInR), -1.0f, 1.0f),
        LidExpandedSqueeze(weight(kEyeBlinkL), weight(kEyeSquintL), weight(kEyeWideL)),
        LidExpandedSqueeze(weight(kEyeBlinkR), weight(kEyeSquintR), weight(kEyeWideR)),
        Clamp(weight(kJawOpen) - weight(kMouthClose), 0.0f, 1.0f),
    };
}

void ExpressionTable::DeriveViveParameters() {
    DeriveViveValues();
    // EyeTrackingActive and LipTrackingActive go out in every bundle, so an avatar loaded later
    // still learns them. FacialExpressionsDisabled is the wearer's own toggle and is never sent.
    ExpressionSlot* vive = slots_.data() + kWeightSlotCount;
    vive[0] = {kExtraParameterNames[0], 0.0f, true, kBoolValue, true};
    vive[1] = {kExtraParameterNames[1], 0.0f, true, kBoolValue, true};
    // Names run one ahead of slots because index 2, FacialExpressionsDisabled, has no slot: value
    // 0 goes to vive[2] as EyesY.
    for (std::size_t i = 0; i < viveValues_.size(); ++i) {
        vive[2 + i] = {kExtraParameterNames[3 + i], viveValues_[i], false, kFloatValue, true};
    }
}

void ExpressionTable::DeriveNativeEyes() {
    auto weight = [this](Weight index) { return WeightOrZero(slots_, index); };
    const GazeMapping& g = gaze_;
    // The left eye looks right by looking in, the right eye by looking out.
    nativeEyes_[0] = {
        kEyePitchYawAddress,
        {g.leftPitch + LookDegrees(weight(kEyeLookDownL), weight(kEyeLookUpL), g.down, g.up),
         g.leftYaw + LookDegrees(weight(kEyeLookInL), weight(kEyeLookOutL), g.in, g.out),
         g.rightPitch + LookDegrees(weight(kEyeLookDownR), weight(kEyeLookUpR), g.down, g.up),
         g.rightYaw + LookDegrees(weight(kEyeLookOutR), weight(kEyeLookInR), g.out, g.in)},
        4};
    nativeEyes_[1] = {kEyesClosedAddress,
                      {Clamp((weight(kEyeBlinkL) + weight(kEyeBlinkR)) / 2.0f, 0.0f, 1.0f)},
                      1};
}

}  // namespace bridge::face
