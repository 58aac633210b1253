#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>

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

// Parameter names in the order the FaceRecord carries the weights: 52 ARKit-style blendshapes,
// then 20 visemes. Case matters: "o" and "O" are different parameters.
extern const std::array<const char*, kWeightSlotCount> kExpressionNames;

// The vive-style parameter names that older avatars listen to.
extern const std::array<const char*, 9> kExtraParameterNames;

class ExpressionTable {
public:
    // Copies the weights of a 912-byte face datagram into the slots, bit for bit: 52 or 72 of them
    // as the header's extendedWeights says. Slots beyond that are disabled but keep their values.
    // Holds `listenerMutex` only while it writes the slots. Allocates nothing.
    void DecodeFaceRecord(const char* datagram, std::mutex& listenerMutex);

    // Fills and enables the vive-style slots from the weights just decoded, for avatars made for
    // older eye and lip tracking: gaze, eyelid openness and jaw, plus two booleans that say eye
    // and lip tracking are active. A NaN weight counts as 0 here, so no derived value is NaN.
    void DeriveViveParameters();

    std::span<const ExpressionSlot> Slots() const { return slots_; }
    // Slots filled by the latest face record: 0 before the first, then 52 or 72.
    std::int32_t ActiveCount() const { return activeCount_; }

private:
    std::array<ExpressionSlot, kSlotCount> slots_{};
    std::int32_t activeCount_ = 0;
};

}  // namespace bridge::face
