#pragma once

#include <cstdint>
#include <string_view>

#include "avatar/avatar_tree.h"

// Which outputs each face packet sends, decided off the receiver thread: from the settings alone
// while no avatar is known, else for the avatar the tree describes. The receiver thread only reads
// the plan it is handed.
namespace bridge::avatar {

// What the settings and the run mode ask of the outputs. Every avatar's plan starts from them;
// without a known avatar they are the plan.
struct OutputSettings {
    std::int32_t nativeEyes = 0;      // nativeeyes: 0 never, 1 always, 2 where the avatar has none
    bool unifiedExpressions = false;  // unifiedexpressions=1: the v2 floats and the blob, always
    bool viveInFaceBundle = false;    // -lumo_to_vrc: the face bundle carries the vive-style ones
};

// Which outputs go out with each face packet besides the face bundle's ARKit names (and, with
// -lumo_to_vrc, its vive-style parameters, which no plan changes).
struct OutputPlan {
    bool nativeGaze = false;     // /tracking/eye/LeftRightPitchYaw at the face bundle's end
    bool nativeLids = false;     // /tracking/eye/EyesClosedAmount at the face bundle's end
    bool nativeFace = false;     // /tracking/face/v1 in a bundle of its own
    bool unifiedFloats = false;  // the 108 floats at /avatar/parameters/v2/
};

// The plan without a known avatar: what the settings say.
OutputPlan PlanWithoutAvatar(const OutputSettings& settings);

// The one place that decides, for a known avatar, what goes out besides its own parameters.
// `hasGaze` and `hasLids`: whether the bridge drives a gaze or a lid parameter of the avatar,
// through its layout or at an address the face bundle sends.
OutputPlan PlanFor(const AvatarTree& tree, const OutputSettings& settings, bool hasGaze,
                   bool hasLids);

// Whether the node at `path` stands for a name that the bridge drives from eye look (a gaze
// name), or from the lids, in any output: the ARKit names of the face bundle, the vive-style ones
// and the Unified Expressions ones, whatever the prefix, as a float, a bit or a Negative. An
// avatar with one of them moves its eyes (or lids) itself, and VRChat's native eye tracking would
// fight it.
bool DrivesGaze(std::string_view path);
bool DrivesLids(std::string_view path);

}  // namespace bridge::avatar
