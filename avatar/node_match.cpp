#include "avatar/node_match.h"

#include <cctype>

#include "avatar/oscquery.h"
#include "face/expression_table.h"
#include "face/unified_expressions.h"

namespace bridge::avatar {

namespace {

constexpr std::string_view kNegativeSuffix = "Negative";

// In kExtraParameterNames, the vive-style floats follow the two status booleans and
// FacialExpressionsDisabled.
constexpr std::size_t kFirstViveFloat = 3;

// VRCFaceTracking leaves a node alone whose name follows text ending in "v" and digits: such a
// node belongs to another version's set, as "/avatar/parameters/v1/v2/JawOpen" does.
bool FollowsVersionSegment(std::string_view before) {
    std::size_t digits = 0;
    while (digits < before.size() &&
           std::isdigit(static_cast<unsigned char>(before[before.size() - 1 - digits]))) {
        ++digits;
    }
    return digits > 0 && digits < before.size() && before[before.size() - 1 - digits] == 'v';
}

// `<stem><k>` with k a power of two up to 2^kMaxShift: the shift, else nothing.
std::optional<std::uint8_t> BitShift(std::string_view digits) {
    if (digits.empty() || digits.size() > 5 || digits.front() == '0') return std::nullopt;
    std::uint32_t k = 0;
    for (const char digit : digits) k = 10 * k + static_cast<std::uint32_t>(digit - '0');
    for (std::uint8_t shift = 0; shift <= kMaxShift; ++shift) {
        if (k == (1u << shift)) return shift;
    }
    return std::nullopt;
}

}  // namespace

NameIndex DerivedParameterNames() {
    NameIndex names;
    for (std::size_t i = 0; i < face::kDerivedParameterCount; ++i) {
        names.emplace(face::DerivedParameter(i).name, static_cast<std::uint16_t>(i));
    }
    return names;
}

std::optional<NodeMatch> MatchNode(const ParameterNode& node, const NameIndex& names) {
    const std::string_view path = node.fullPath;
    // Only a plain address goes out: the bundle writer measures names up to their first NUL.
    if (path.size() >= face::kMaxParameterAddressSize || !path.starts_with(kParametersPrefix) ||
        !IsPlainOscAddress(path)) {
        return std::nullopt;
    }
    const std::size_t slash = path.rfind('/');
    const std::string_view last = path.substr(slash + 1);
    const std::string_view before = path.substr(0, slash);
    // The vive-style names, as the hub drives them: floats, or bits with a Negative, at the root
    // or under any prefix.
    for (std::size_t i = 0; i < face::kViveFloatCount; ++i) {
        const std::string_view vive = face::kExtraParameterNames[kFirstViveFloat + i];
        if (!last.starts_with(vive)) continue;
        const auto index = static_cast<std::uint16_t>(face::kDerivedParameterCount + i);
        const std::string_view rest = last.substr(vive.size());
        if (node.type == 'f' && rest.empty()) return NodeMatch{Role::kFloat, index, 0, {}};
        if (node.type != 'T') continue;
        if (rest == kNegativeSuffix) return NodeMatch{Role::kNegative, index, 0, {}};
        if (const auto shift = BitShift(rest)) return NodeMatch{Role::kBit, index, *shift, {}};
    }
    if (node.type == 'T' && !FollowsVersionSegment(before)) {
        for (std::size_t i = 0; i < kStatusParameterNames.size(); ++i) {
            if (last == kStatusParameterNames[i]) {
                return NodeMatch{Role::kStatus, static_cast<std::uint16_t>(i), 0, {}};
            }
        }
    }
    // ".../v2/<last>", where the "/" before "v2" may be the prefix's own.
    constexpr std::string_view kVersion = "/v2";
    if (before.size() < kParametersPrefix.size() + 2 || !before.ends_with(kVersion) ||
        FollowsVersionSegment(before.substr(0, before.size() - kVersion.size()))) {
        return std::nullopt;
    }
    const std::string_view prefix = path.substr(
        kParametersPrefix.size(), before.size() - (kVersion.size() - 1) - kParametersPrefix.size());
    if (node.type == 'f') {
        const auto found = names.find(last);
        if (found == names.end()) return std::nullopt;
        return NodeMatch{Role::kFloat, found->second, 0, prefix};
    }
    if (node.type != 'T') return std::nullopt;
    if (last.ends_with(kNegativeSuffix)) {
        const auto found = names.find(last.substr(0, last.size() - kNegativeSuffix.size()));
        if (found != names.end()) return NodeMatch{Role::kNegative, found->second, 0, prefix};
    }
    std::size_t stemLength = last.size();
    while (stemLength > 0 && std::isdigit(static_cast<unsigned char>(last[stemLength - 1]))) {
        --stemLength;
    }
    const auto shift = BitShift(last.substr(stemLength));
    if (!shift) return std::nullopt;
    const auto found = names.find(last.substr(0, stemLength));
    if (found == names.end()) return std::nullopt;
    return NodeMatch{Role::kBit, found->second, *shift, prefix};
}

}  // namespace bridge::avatar
