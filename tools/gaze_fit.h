#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "face/gaze_mapping.h"
#include "tools/live_link_take.h"

// The native gaze against a take's own eye angles: the error of a mapping, and the mapping that
// fits a take best. Angles are in the order VRChat's /tracking/eye/LeftRightPitchYaw carries
// them: left pitch, left yaw, right pitch, right yaw.
namespace bridge::tools {

using GazeAngles = std::array<float, 4>;
inline constexpr std::array<const char*, 4> kGazeAngleNames = {"left pitch", "left yaw",
                                                               "right pitch", "right yaw"};

struct AngleError {
    double rms = 0;      // degrees
    double largest = 0;  // degrees, the largest in size
};

// Sums the errors of gaze angles, frame by frame, against the take's own.
class GazeErrorTally {
public:
    void Add(const TakeFrame& frame, const GazeAngles& angles);
    std::size_t Frames() const { return frames_; }
    std::array<AngleError, 4> Errors() const;

private:
    std::size_t frames_ = 0;
    std::array<double, 4> squares_{};
    std::array<double, 4> largest_{};
};

// The angles the bridge sends for `frame` under `mapping`, worked out by its own expression table
// from the face packet the frame makes.
GazeAngles MappedAngles(const face::GazeMapping& mapping, const TakeFrame& frame);

// The error of `mapping` on the tracked frames of `take`, worked out in-process.
GazeErrorTally MappingErrors(const face::GazeMapping& mapping, const Take& take);

struct GazeFit {
    face::GazeMapping mapping;
    // The scales the takes give too little to fit, kept as they were in the starting mapping
    // ("gazeout", ...).
    std::vector<std::string> kept;
    bool fitted = false;  // false: too few tracked frames, or frames that fix no line
};

// Least squares on the tracked frames of `takes`, for each axis apart: the two scales and both
// eyes' rest angles. A direction that no frame looks in by `minLook` or more keeps its scale from
// `start`: a line through weights that small says little of a full look.
inline constexpr float kMinFitLook = 0.2f;
GazeFit FitGaze(std::span<const Take> takes, const face::GazeMapping& start,
                float minLook = kMinFitLook);

// `mapping` as the Tracking.ini lines that set it, in the order of the settings.
std::string GazeIniLines(const face::GazeMapping& mapping);

}  // namespace bridge::tools
