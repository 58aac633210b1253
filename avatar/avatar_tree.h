#pragma once

#include <cstddef>
#include <string>
#include <vector>

// What a game's OSCQuery /avatar tree says of the avatar worn: plain records, which the tree
// parser fills and the layout builder reads, both on the discovery thread.
namespace bridge::avatar {

// One parameter node of VRChat's OSCQuery /avatar tree.
struct ParameterNode {
    std::string fullPath;  // "/avatar/parameters/FT/v2/JawOpen1"
    char type = 0;         // 'f' float, 'T' bool (a TYPE of "T" or "F"), 'i' int
};

// The games whose OSCQuery service and /avatar tree discovery reads. Both take the same tree, but
// each takes face tracking its own way.
enum class SocialPlatform { kVrchat, kChilloutVr };

// What the game's tree says of the avatar being worn.
struct AvatarTree {
    std::string avatarId;  // /avatar/change's VALUE[0]; empty when the tree has none
    std::vector<ParameterNode> parameters;  // in the order the tree lists them
    // Parameter nodes (with a one-letter TYPE) under /avatar/parameters/ left out of
    // `parameters`: their path is no plain OSC address (a NUL, a control character, a space, a
    // pattern character) or is too long. Containers on such a path are not counted.
    std::size_t skippedPaths = 0;
    // /avatar/avatarfullfacetracking's VALUE: the avatar takes VRChat's native face tracking
    // ("Use All Tracking Keys"). False where the tree has no such node.
    bool fullFaceTracking = false;
    SocialPlatform platform = SocialPlatform::kVrchat;
};

}  // namespace bridge::avatar
