#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "face/gaze_mapping.h"

// The face-expression parameters sent to VRChat: one slot per FaceRecord weight, each with its
// fixed parameter name.
namespace bridge::face {

enum ValueKind : std::int32_t { kBoolValue = 0, kFloatValue = 1 };

struct ExpressionSlot {
    const char* name = nullptr;  // points into the static name table; never owned
    float floatValue = 0.0f;
    bool boolValue = false;
    ValueKind valueKind = kBoolValue;
    bool enabled = false;  // only enabled slots go into the next parameter bundle
};

inline constexpr int kWeightSlotCount = 72;
// After the weights: the vive-style parameters that -lumo_to_vrc derives from them.
inline constexpr int kViveSlotCount = 8;
inline constexpr int kSlotCount = kWeightSlotCount + kViveSlotCount;
// Of the vive-style slots, the floats: all but the two tracking-status booleans.
inline constexpr std::size_t kViveFloatCount = kViveSlotCount - 2;

// An OSC message of float arguments with an address of its own, outside the avatar parameters:
// what VRChat's native eye tracking takes.
inline constexpr std::size_t kMaxMessageFloats = 4;
struct FloatMessage {
    const char* address = nullptr;  // a constant string; the same pointer means the same address
    std::array<float, kMaxMessageFloats> values{};
    std::uint8_t count = 0;  // floats in use, 1 to kMaxMessageFloats
};

// VRChat's OSC eye tracking, which moves the eyes and lids of any avatar that has eyes set up.
// Addresses are case-sensitive.
inline constexpr char kEyePitchYawAddress[] = "/tracking/eye/LeftRightPitchYaw";
inline constexpr char kEyesClosedAddress[] = "/tracking/eye/EyesClosedAmount";

// Parameter names in the order the FaceRecord carries the weights: 52 ARKit-style blendshapes,
// then 20 visemes. Case matters: "o" and "O" are different parameters.
extern const std::array<const char*, kWeightSlotCount> kExpressionNames;

// The vive-style parameter names that older avatars listen to.
extern const std::array<const char*, 9> kExtraParameterNames;

// The ExpressionTable slot that carries the float parameter `name` in the face bundle: a
// weight's, or with `viveStyle` (-lumo_to_vrc) a vive-style float's. Nothing for another name.
std::optional<std::size_t> FaceBundleSlotOf(std::string_view name, bool viveStyle);

class ExpressionTable {
public:
    explicit ExpressionTable(const GazeMapping& gaze = {}) : gaze_(gaze) {}

    // Copies the weights of a 912-byte face datagram into the slots, bit for bit: 52 or 72 of them
    // as the header's extendedWeights says. Slots beyond that are disabled but keep their values.
    // Holds `listenerMutex` only while it writes the slots. Allocates nothing.
    void DecodeFaceRecord(const char* datagram, std::mutex& listenerMutex);

    // Fills and enables the vive-style slots from the weights just decoded, for avatars made for
    // older eye and lip tracking: gaze, eyelid openness and jaw, plus two booleans that say eye
    // and lip tracking are active. A NaN weight counts as 0 here, so no derived value is NaN.
    void DeriveViveParameters();
    // The six vive-style floats alone (EyesY to JawOpenSuck, in kExtraParameterNames' order),
    // for an avatar that has some of them while the face bundle carries none; no slot changes.
    void DeriveViveValues();
    std::span<const float, kViveFloatCount> ViveValues() const { return viveValues_; }

    // Fills the two native eye-tracking messages from the weights just decoded: the left and right
    // eyes' pitch and yaw in degrees (positive pitch looks down, positive yaw right) as the gaze
    // mapping gives them, then how far both eyes are closed, 0 to 1. A NaN weight counts as 0
    // here, so no derived value is NaN.
    void DeriveNativeEyes();

    std::span<const ExpressionSlot> Slots() const { return slots_; }
    // What DeriveNativeEyes wrote last: the pitch-and-yaw message, then the closed amount.
    std::span<const FloatMessage> NativeEyeMessages() const { return nativeEyes_; }
    // Slots filled by the latest face record: 0 before the first, then 52 or 72.
    std::int32_t ActiveCount() const { return activeCount_; }

private:
    const GazeMapping gaze_;
    std::array<ExpressionSlot, kSlotCount> slots_{};
    std::int32_t activeCount_ = 0;
    std::array<FloatMessage, 2> nativeEyes_{};
    std::array<float, kViveFloatCount> viveValues_{};
};

}  // namespace bridge::face
