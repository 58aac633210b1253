/*
 * Turns a decoded face packet into 40 standalone OSC messages, each sent as its own datagram. The
 * constructor lays the messages out once and finds the weight slot of each face address; Derive
 * then fills the values, and Send patches them into the ready bytes. One index ties address,
 * message and value together: 0 to 31 are the face, 32 to 39 the eyes. Until the first Derive,
 * Send sends zeros.
 */
#include "face/babble_output.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string_view>

#include <osc/OscOutboundPacketStream.h>

#include "face/osc_output.h"

namespace bridge::face {

namespace {

struct FaceAddress {
    const char* address;
    const char* weight;  // the ARKit weight's name in kExpressionNames
};

// In the order Babble's own sender lists them. ARKit has one CheekPuff for both of Babble's
// cheeks.
constexpr FaceAddress kFaceAddresses[kBabbleFaceCount] = {
    {"/cheekPuffLeft", "CheekPuff"},
    {"/cheekPuffRight", "CheekPuff"},
    {"/jawOpen", "JawOpen"},
    {"/jawForward", "JawForward"},
    {"/jawLeft", "JawLeft"},
    {"/jawRight", "JawRight"},
    {"/noseSneerLeft", "NoseSneer_L"},
    {"/noseSneerRight", "NoseSneer_R"},
    {"/mouthFunnel", "MouthFunnel"},
    {"/mouthPucker", "MouthPucker"},
    {"/mouthLeft", "MouthLeft"},
    {"/mouthRight", "MouthRight"},
    {"/mouthRollUpper", "MouthRollUpper"},
    {"/mouthRollLower", "MouthRollLower"},
    {"/mouthShrugUpper", "MouthShrugUpper"},
    {"/mouthShrugLower", "MouthShrugLower"},
    {"/mouthClose", "MouthClose"},
    {"/mouthSmileLeft", "MouthSmile_L"},
    {"/mouthSmileRight", "MouthSmile_R"},
    {"/mouthFrownLeft", "MouthFrown_L"},
    {"/mouthFrownRight", "MouthFrown_R"},
    {"/mouthDimpleLeft", "MouthDimple_L"},
    {"/mouthDimpleRight", "MouthDimple_R"},
    {"/mouthUpperUpLeft", "MouthUpperUp_L"},
    {"/mouthUpperUpRight", "MouthUpperUp_R"},
    {"/mouthLowerDownLeft", "MouthLowerDown_L"},
    {"/mouthLowerDownRight", "MouthLowerDown_R"},
    {"/mouthPressLeft", "MouthPress_L"},
    {"/mouthPressRight", "MouthPress_R"},
    {"/mouthStretchLeft", "MouthStretch_L"},
    {"/mouthStretchRight", "MouthStretch_R"},
    {"/tongueOut", "TongueOut"},
};

// Derive fills the eye values by position, so a new order here needs the same change there.
constexpr const char* kEyeAddresses[kBabbleEyeCount] = {
    "/LeftEyeX",  "/LeftEyeY",  "/LeftEyeLid",  "/LeftEyeWiden",
    "/RightEyeX", "/RightEyeY", "/RightEyeLid", "/RightEyeWiden",
};

// Matches the exact text, case included; an unknown name gives no error but 72, one past the last
// weight. The constants below call this during static initialization, which works because
// kExpressionNames holds only string literals and is ready before such code runs.
std::uint8_t SlotOf(std::string_view name) {
    const auto found = std::find(kExpressionNames.begin(), kExpressionNames.end(), name);
    return static_cast<std::uint8_t>(found - kExpressionNames.begin());
}

// The eye weights in the FaceRecord's order; the table's names are checked by the tests.
const std::uint8_t kEyeBlinkL = SlotOf("EyeBlink_L");
const std::uint8_t kEyeBlinkR = SlotOf("EyeBlink_R");
const std::uint8_t kEyeWideL = SlotOf("EyeWide_L");
const std::uint8_t kEyeWideR = SlotOf("EyeWide_R");

// NaN is tested first because std::clamp would hand it back unchanged.
float ZeroToOne(float value) { return std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 1.0f); }

// Replaces NaN before any arithmetic: a NaN blink thus gives a Lid of 1 - 0 = 1, open, where
// ZeroToOne alone would make it 0, closed.
float WeightOrZero(std::span<const ExpressionSlot> slots, std::uint8_t index) {
    const float value = index < slots.size() ? slots[index].floatValue : 0.0f;
    return std::isnan(value) ? 0.0f : value;
}

float Radians(float degrees) { return degrees * std::numbers::pi_v<float> / 180.0f; }
}  // namespace

const std::array<const char*, kBabbleMessageCount> kBabbleAddresses = [] {
    std::array<const char*, kBabbleMessageCount> addresses{};
    for (std::size_t i = 0; i < kBabbleFaceCount; ++i) addresses[i] = kFaceAddresses[i].address;
    for (std::size_t i = 0; i < kBabbleEyeCount; ++i) {
        addresses[kBabbleFaceCount + i] = kEyeAddresses[i];
    }
    return addresses;
}();

// A yaw of 30 with no pitch gives X = 0.5 and Y = 0; a pitch of 30 with no yaw gives X = 0 and Y =
// -0.5. One NaN angle zeroes both components.
BabbleGaze GazeComponents(float pitchDegrees, float yawDegrees) {
    if (std::isnan(pitchDegrees) || std::isnan(yawDegrees)) return {};
    const float pitch = Radians(pitchDegrees);
    const float yaw = Radians(yawDegrees);
    // The direction turned by the yaw to the right, then by the pitch down:
    // (cos pitch sin yaw, -sin pitch, cos pitch cos yaw), forward being (0, 0, 1).
    return {std::cos(pitch) * std::sin(yaw), -std::sin(pitch)};
}

BabbleOutput::BabbleOutput() {
    for (std::size_t i = 0; i < kBabbleMessageCount; ++i) {
        Message& message = messages_[i];
        osc::OutboundPacketStream stream(message.bytes.data(), message.bytes.size());
        // The argument must be a float to give the type tag that Send's values need. The longest
        // address, /mouthLowerDownRight, takes 24 bytes with its zero and padding, then 4 for the
        // tags and 4 for the float: exactly kMaxMessageSize.
        stream << osc::BeginMessage(kBabbleAddresses[i]) << 0.0f << osc::EndMessage;
        message.size = static_cast<std::uint8_t>(stream.Size());
    }
    for (std::size_t i = 0; i < kBabbleFaceCount; ++i) {
        faceSlots_[i] = SlotOf(kFaceAddresses[i].weight);
    }
}

void BabbleOutput::Derive(std::span<const ExpressionSlot> slots,
                          std::span<const float, 4> eyeAngles) {
    for (std::size_t i = 0; i < kBabbleFaceCount; ++i) {
        values_[i] = ZeroToOne(WeightOrZero(slots, faceSlots_[i]));
    }
    const BabbleGaze left = GazeComponents(eyeAngles[0], eyeAngles[1]);
    const BabbleGaze right = GazeComponents(eyeAngles[2], eyeAngles[3]);
    float* eyes = values_.data() + kBabbleFaceCount;
    eyes[0] = left.x;
    eyes[1] = left.y;
    // Lid counts openness: a blink of 0.3 gives 0.7, and one of 1.2 gives -0.2, clamped to 0.
    eyes[2] = ZeroToOne(1.0f - WeightOrZero(slots, kEyeBlinkL));
    eyes[3] = ZeroToOne(WeightOrZero(slots, kEyeWideL));
    eyes[4] = right.x;
    eyes[5] = right.y;
    eyes[6] = ZeroToOne(1.0f - WeightOrZero(slots, kEyeBlinkR));
    eyes[7] = ZeroToOne(WeightOrZero(slots, kEyeWideR));
}

void BabbleOutput::Send(platform::UdpSender& sender) {
    for (std::size_t i = 0; i < kBabbleMessageCount; ++i) {
        Message& message = messages_[i];
        // The float is the message's last four bytes.
        WriteBigEndianFloat(message.bytes.data() + message.size - 4, values_[i]);
        sender.Send(message.bytes.data(), message.size);
    }
}

}  // namespace bridge::face
