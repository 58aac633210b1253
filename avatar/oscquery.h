#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "avatar/avatar_tree.h"

// What the answers of a game's OSCQuery HTTP service say. The answers come from another program:
// sizes, nesting and node counts are capped, and a malformed answer gives a reason, never an
// exception.
namespace bridge::avatar {

// The largest bodies read: a host description, and an avatar tree (thousands of parameters).
inline constexpr std::size_t kMaxHostInfoBody = 64 * 1024;
inline constexpr std::size_t kMaxAvatarTreeBody = 2 * 1024 * 1024;
// Deeper nesting, more nodes or more values than any avatar's tree has make the answer
// malformed; each is counted as the text is read, before anything is kept. A node of VRChat's
// holds about eight values (its object, DESCRIPTION, FULL_PATH, ACCESS, TYPE, VALUE and its
// element, CONTENTS).
inline constexpr int kMaxTreeDepth = 64;
inline constexpr std::size_t kMaxTreeNodes = 20000;
inline constexpr std::size_t kMaxTreeValues = 16 * kMaxTreeNodes;
inline constexpr std::size_t kMaxPathLength = 512;

// `?HOST_INFO`: how VRChat describes itself.
struct HostInfo {
    std::string name;  // empty when not given
    std::string oscIp;
    int oscPort = 0;  // 0 when not given
    std::string oscTransport;
};

// Whether `path` can go out as an OSC address as it is: printable ASCII without a space and
// without the pattern characters # * , ? [ ] { }. A NUL or a control character could cut or
// change the address on its way out.
bool IsPlainOscAddress(std::string_view path);

// Each returns nothing, with `problem` set, for a body that is not what VRChat sends. Each reads
// its body in one pass, in time and memory in proportion to its length.
std::optional<HostInfo> ParseHostInfo(std::string_view body, std::string& problem);
// The `/avatar` node: its parameter nodes under /avatar/parameters in the order the tree lists
// them, /avatar/change's value and /avatar/avatarfullfacetracking's. A parameter node whose path
// is no plain OSC address of at most kMaxPathLength bytes is skipped and counted.
std::optional<AvatarTree> ParseAvatarTree(std::string_view body, std::string& problem);
// The `/avatar/change` node alone: its VALUE[0], the avatar's id.
std::optional<std::string> ParseAvatarChange(std::string_view body, std::string& problem);
// A parameter node alone: its VALUE[0], a number or a bool (as 0 or 1).
std::optional<double> ParseParameterValue(std::string_view body, std::string& problem);

}  // namespace bridge::avatar
