#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A Live Link Face take: the CSV file in which Epic's Live Link Face app records a face, one row
// per frame, with a header row naming the columns. A take is another program's file: every size
// is bounded, and whatever it holds gives a take or an error text, never a crash.
namespace bridge::tools {

// The ARKit weights, the first 52 slots of a FaceRecord.
inline constexpr std::size_t kTakeWeightCount = 52;

struct TakeFrame {
    bool tracked = false;  // BlendShapeCount above 0; a row without is a pause in face data
    std::array<float, kTakeWeightCount> weights{};  // in the FaceRecord's order
    // The tracker's own eye angles in the same frame, in degrees: pitch > 0 looks down, yaw > 0
    // right, as VRChat's native eye tracking takes them.
    float leftPitch = 0, leftYaw = 0, rightPitch = 0, rightYaw = 0;
};

struct Take {
    double rate = 0;  // frames per second, as the timecodes tell
    std::vector<TakeFrame> frames;
};

inline constexpr std::size_t kMaxTakeBytes = 64u << 20;
inline constexpr std::size_t kMaxTakeFrames = 200000;  // 111 minutes at 30 Hz
inline constexpr std::size_t kMaxTakeColumns = 256;
inline constexpr std::size_t kMaxTakeCellChars = 64;

// The record's name of a take's weight column: "EyeBlinkLeft" is "EyeBlink_L"; "JawLeft",
// "JawRight", "MouthLeft" and "MouthRight" are directions and keep their names. Empty for a
// column that is no weight.
std::string SlotNameOfColumn(std::string_view column);

// The take in `text`. It needs the columns Timecode (HH:MM:SS:FF.fff), BlendShapeCount, the 52
// weights and LeftEyeYaw, LeftEyePitch, RightEyeYaw, RightEyePitch (radians, as recorded), in any
// order among others, and every row as many cells as the header, each weight and angle a finite
// number. The rate is the mean count of rows in each whole second of timecode, so a take must
// span at least one whole second. Nothing, with the reason in `error`, for anything else.
std::optional<Take> ParseTake(std::string_view text, std::string& error);

// ParseTake of a file of at most kMaxTakeBytes.
std::optional<Take> ReadTake(const std::filesystem::path& file, std::string& error);

}  // namespace bridge::tools
