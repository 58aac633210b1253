// Feeds arbitrary bytes to the Live Link Face take reader as a take's content. Besides crashes,
// leaks and undefined behaviour it checks that a take it accepts keeps the promises of its
// header: a rate, bounded frames, finite weights and angles.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/live_link_take.h"

namespace {

void Expect(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(input), size);
    std::string error;
    const auto take = bridge::tools::ParseTake(content, error);
    Expect(take.has_value() == error.empty());
    if (!take) return 0;
    Expect(take->rate > 0 && std::isfinite(take->rate));
    Expect(take->frames.size() <= bridge::tools::kMaxTakeFrames);
    for (const bridge::tools::TakeFrame& frame : take->frames) {
        for (const float weight : frame.weights) Expect(std::isfinite(weight));
        Expect(std::isfinite(frame.leftPitch) && std::isfinite(frame.leftYaw) &&
               std::isfinite(frame.rightPitch) && std::isfinite(frame.rightYaw));
    }
    return 0;
}
