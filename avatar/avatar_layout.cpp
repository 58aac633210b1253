/*
 * Turns one face packet's values into an avatar's OSC parameters. Send rewrites the slot array in
 * place, floats first and then the bits and sign of each binary parameter, and only then sends the
 * bundles, each of which covers a contiguous run of those slots. The status bools have slots of
 * their own for the off message, so switching them off leaves the main slots untouched.
 */
#include "avatar/avatar_layout.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace bridge::avatar {

AvatarLayout::~AvatarLayout() = default;

std::uint32_t AvatarLayout::NextSerial() {
    // From 1: the read-back's serial 0 means no layout.
    static std::atomic<std::uint32_t> last{0};
    return ++last;
}

std::size_t AvatarLayout::Send(std::span<const float, face::kDerivedParameterCount> values,
                               std::span<const float, face::kViveFloatCount> viveValues,
                               platform::UdpSender& oscSender, spdlog::logger& log) {
    // One index spans both inputs: kDerivedParameterCount + 2 reads viveValues[2].
    for (const FloatTarget& target : floats_) {
        slots_[target.slot].floatValue = target.parameter < values.size()
                                             ? values[target.parameter]
                                             : viveValues[target.parameter - values.size()];
    }
    for (const Binary& binary : binaries_) {
        // VRCFaceTracking's binary parameters: without a Negative bool a negative value clears
        // every bit; else |v| above 0.99999 sets every bit, and below it bit b is bit b of
        // floor(|v| * 2^bits).
        const float value = binary.parameter < values.size()
                                ? values[binary.parameter]
                                : viveValues[binary.parameter - values.size()];
        const bool negative = value < 0.0f;
        bool all = false;
        std::uint32_t steps = 0;
        if (!negative || binary.negativeSlot != kNoSlot) {
            const float magnitude = std::fabs(value);
            if (magnitude > 0.99999f) {
                all = true;
            } else if (magnitude >= 0.0f) {  // false for NaN, which sets no bit
                // With three bits, steps is 8: 0.7 gives 5.6, cut to 5 (binary 101), so shifts 0
                // and 2 are set and shift 1 is cleared.
                steps = static_cast<std::uint32_t>(magnitude * binary.steps);
            }
        }
        for (std::uint32_t i = binary.firstBit; i < binary.firstBit + binary.bitCount; ++i) {
            slots_[bits_[i].slot].boolValue = all || ((steps >> bits_[i].shift) & 1u) != 0;
        }
        if (binary.negativeSlot != kNoSlot) slots_[binary.negativeSlot].boolValue = negative;
    }
    // Nothing above writes the status slots, so they go out as they were built.
    for (const auto& bundle : bundles_) {
        face::SendBundle(oscSender, bundle->writer,
                         std::span(slots_).subspan(bundle->firstSlot, bundle->slotCount), log);
    }
    return bundles_.size();
}

// Compares names by content and in order, since each layout owns its strings; two layouts without
// status bools count as the same.
bool AvatarLayout::SendsTheSameStatus(const AvatarLayout* other) const {
    return other != nullptr &&
           std::equal(statusOffSlots_.begin(), statusOffSlots_.end(),
                      other->statusOffSlots_.begin(), other->statusOffSlots_.end(),
                      [](const face::ExpressionSlot& a, const face::ExpressionSlot& b) {
                          return std::strcmp(a.name, b.name) == 0;
                      });
}

std::size_t AvatarLayout::SendStatusOff(platform::UdpSender& oscSender, spdlog::logger& log) {
    if (!statusOffBundle_) return 0;
    face::SendBundle(oscSender, statusOffBundle_->writer, statusOffSlots_, log);
    return 1;
}

}  // namespace bridge::avatar
