#include "tools/osc_monitor_order.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "face/expression_table.h"
#include "face/unified_expressions.h"

namespace bridge::tools {
namespace {

enum Group : int { kWeights, kViveStyle, kNative, kUnified, kOther };

// Where a parameter goes: its group, then within it the prefix, the position of its name and of
// its suffix (a plain float first, binary bits by value, Negative last).
using Rank = std::tuple<int, std::string_view, std::size_t, std::size_t, std::string_view>;

template <std::size_t N>
std::optional<std::size_t> IndexIn(const std::array<const char*, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (name == names[i]) return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> UnifiedIndex(std::string_view name) {
    for (std::size_t i = 0; i < face::kDerivedParameterCount; ++i) {
        if (name == face::DerivedParameter(i).name) return i;
    }
    return std::nullopt;
}

// `<prefix>v2/<Name>`, `<Name>` followed by bit digits or by Negative as binary-encoded avatars
// have them.
std::optional<Rank> UnifiedRank(std::string_view name) {
    const std::size_t v2 = name.rfind("v2/");
    if (v2 == std::string_view::npos) return std::nullopt;
    const std::string_view prefix = name.substr(0, v2);
    std::string_view rest = name.substr(v2 + 3);
    std::size_t suffixRank = 0;
    if (const auto index = UnifiedIndex(rest)) return Rank{kUnified, prefix, *index, 0, name};
    if (rest.ends_with("Negative")) {
        rest.remove_suffix(8);
        suffixRank = 1000000;
    } else {
        std::size_t digits = 0;
        while (digits < rest.size() && digits < 6 &&
               std::isdigit(static_cast<unsigned char>(rest[rest.size() - 1 - digits]))) {
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        suffixRank =
            static_cast<std::size_t>(std::stoul(std::string(rest.substr(rest.size() - digits))));
        rest.remove_suffix(digits);
    }
    const auto index = UnifiedIndex(rest);
    if (!index) return std::nullopt;
    return Rank{kUnified, prefix, *index, suffixRank + 1, name};
}

constexpr std::array<const char*, 3> kNativeAddresses = {
    face::kEyePitchYawAddress, face::kEyesClosedAddress, face::kNativeFaceAddress};
// A status bool of Unified Expressions avatars that the vive-style list does not hold.
constexpr std::array<const char*, 1> kMoreStatusBools = {"ExpressionTrackingActive"};

Rank RankOf(std::string_view name) {
    if (const auto i = IndexIn(face::kExpressionNames, name)) return {kWeights, {}, *i, 0, name};
    if (const auto i = IndexIn(face::kExtraParameterNames, name))
        return {kViveStyle, {}, *i, 0, name};
    if (const auto i = IndexIn(kMoreStatusBools, name)) {
        return {kViveStyle, {}, face::kExtraParameterNames.size() + *i, 0, name};
    }
    if (const auto i = IndexIn(kNativeAddresses, name)) return {kNative, {}, *i, 0, name};
    if (name.starts_with("/tracking/")) return {kNative, {}, kNativeAddresses.size(), 0, name};
    if (const auto rank = UnifiedRank(name)) return *rank;
    return {kOther, {}, 0, 0, name};
}

}  // namespace

std::vector<const Parameter*> InDisplayOrder(const std::vector<Parameter>& parameters) {
    std::vector<std::pair<Rank, const Parameter*>> ranked;
    ranked.reserve(parameters.size());
    for (const Parameter& parameter : parameters)
        ranked.emplace_back(RankOf(parameter.name), &parameter);
    std::sort(ranked.begin(), ranked.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const Parameter*> ordered;
    ordered.reserve(ranked.size());
    for (const auto& entry : ranked) ordered.push_back(entry.second);
    return ordered;
}

}  // namespace bridge::tools
