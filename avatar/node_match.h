#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "avatar/avatar_tree.h"
#include "face/osc_output.h"

// Which part of the avatar's own layout a node of its tree can take, by its path and type alone,
// as VRCFaceTracking matches them. Discovery thread; allocates as it likes.
namespace bridge::avatar {

inline constexpr std::string_view kParametersPrefix = face::kParameterAddressPrefix;

// The tracking-status bools an avatar may have under any prefix: true while face data flows.
inline constexpr std::array<const char*, 3> kStatusParameterNames = {
    "EyeTrackingActive", "ExpressionTrackingActive", "LipTrackingActive"};

// Bits up to `<Name>32768`; a float syncs in 8 bits, so no avatar needs more than a few.
inline constexpr std::uint8_t kMaxShift = 15;
inline constexpr std::size_t kMaxBitsPerParameter = kMaxShift + 1;

enum class Role { kFloat, kBit, kNegative, kStatus };
struct NodeMatch {
    Role role;
    std::uint16_t index;  // a derived parameter, from kDerivedParameterCount on a vive-style one,
                          // or a status bool of kStatusParameterNames
    std::uint8_t shift = 0;
    std::string_view prefix;  // between "/avatar/parameters/" and "v2/"
};

// The derived parameters' names, each with its index in face::DerivedParameter's order.
using NameIndex = std::unordered_map<std::string_view, std::uint16_t>;
NameIndex DerivedParameterNames();

// The role `node` can take, with what it stands for; nothing for a node that takes none, or whose
// path is no plain OSC address of at most face::kMaxParameterAddressSize bytes. `prefix` points
// into the node's path.
std::optional<NodeMatch> MatchNode(const ParameterNode& node, const NameIndex& names);

}  // namespace bridge::avatar
