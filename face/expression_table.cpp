#include "face/expression_table.h"

#include <cstring>

#include "tracking/packet_format.h"

namespace bridge::face {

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

const std::array<const char*, 9> kExtraParameterNames = {
    "EyeTrackingActive", "LipTrackingActive",         "FacialExpressionsDisabled",
    "EyesY",             "LeftEyeX",                  "RightEyeX",
    "LeftEyeLidExpandedSqueeze", "RightEyeLidExpandedSqueeze", "JawOpenSuck"};

void ExpressionTable::DecodeFaceRecord(const char* datagram, std::mutex& listenerMutex) {
    activeCount_ = tracking::WeightCountOf(datagram);
    char record[tracking::kFaceRecordSize];
    std::memcpy(record, datagram + tracking::kPacketHeaderSize, sizeof record);
    for (ExpressionSlot& slot : slots_) slot.enabled = false;

    constexpr int kWeightsInRecord = tracking::kWeightsOffset - tracking::kPacketHeaderSize;
    std::lock_guard lock(listenerMutex);
    for (int i = 0; i < activeCount_; ++i) {
        ExpressionSlot& slot = slots_[static_cast<std::size_t>(i)];
        slot.name = kExpressionNames[static_cast<std::size_t>(i)];
        slot.floatValue = tracking::ReadFloat(record + kWeightsInRecord + 4 * i);
        slot.valueKind = kFloatValue;
        slot.enabled = true;
    }
}

}  // namespace bridge::face
