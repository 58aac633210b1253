#include "avatar/output_plan.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>

namespace bridge::avatar {

namespace {

constexpr std::array<std::string_view, 17> kGazeNames = {
    "EyeLookDown_L", "EyeLookIn_L", "EyeLookOut_L", "EyeLookUp_L", "EyeLookDown_R", "EyeLookIn_R",
    "EyeLookOut_R",  "EyeLookUp_R", "EyesY",        "LeftEyeX",    "RightEyeX",     "EyeLeftX",
    "EyeLeftY",      "EyeRightX",   "EyeRightY",    "EyeX",        "EyeY"};
constexpr std::array<std::string_view, 13> kLidNames = {"EyeBlink_L",
                                                        "EyeBlink_R",
                                                        "LeftEyeLidExpandedSqueeze",
                                                        "RightEyeLidExpandedSqueeze",
                                                        "EyeLidLeft",
                                                        "EyeLidRight",
                                                        "EyeLid",
                                                        "EyeOpenLeft",
                                                        "EyeOpenRight",
                                                        "EyeOpen",
                                                        "EyeClosedLeft",
                                                        "EyeClosedRight",
                                                        "EyeClosed"};

bool NameIn(std::string_view name, std::span<const std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The name a node stands for: its last segment, less the digits of a bit or a Negative suffix.
std::string_view DrivenName(std::string_view path) {
    std::string_view last = path.substr(path.rfind('/') + 1);
    if (last.ends_with("Negative")) return last.substr(0, last.size() - 8);
    while (!last.empty() && std::isdigit(static_cast<unsigned char>(last.back()))) {
        last.remove_suffix(1);
    }
    return last;
}

}  // namespace

OutputPlan PlanWithoutAvatar(const OutputSettings& settings) {
    const bool eyes = settings.nativeEyes == 1;
    return {eyes, eyes, settings.unifiedExpressions, settings.unifiedExpressions};
}

OutputPlan PlanFor(const AvatarTree& tree, const OutputSettings& settings, bool hasGaze,
                   bool hasLids) {
    // ChilloutVR takes every name at /avatar/parameters and routes it to its own face tracking:
    // no /tracking/ address exists there, and the layout sends every name already.
    if (tree.platform == SocialPlatform::kChilloutVr) return {};
    // VRChat's native face tracking drives the whole face, eyes included: such an avatar gets the
    // blob in place of the native eye messages (unless nativeeyes=1 asks for them everywhere).
    const bool native = tree.fullFaceTracking;
    const bool always = settings.nativeEyes == 1;
    const bool where = settings.nativeEyes != 0 && !native;
    return {always || (where && !hasGaze), always || (where && !hasLids),
            native || settings.unifiedExpressions, settings.unifiedExpressions};
}

bool DrivesGaze(std::string_view path) { return NameIn(DrivenName(path), kGazeNames); }

bool DrivesLids(std::string_view path) { return NameIn(DrivenName(path), kLidNames); }

}  // namespace bridge::avatar
