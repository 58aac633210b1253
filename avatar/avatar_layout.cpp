#include "avatar/avatar_layout.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace bridge::avatar {

namespace {
constexpr std::string_view kParametersPrefix = face::kParameterAddressPrefix;
constexpr std::string_view kNegativeSuffix = "Negative";
// Bits up to `<Name>32768`; a float syncs in 8 bits, so no avatar needs more than a few.
constexpr std::uint8_t kMaxShift = 15;
constexpr std::size_t kMaxBitsPerParameter = kMaxShift + 1;

enum class Role { kFloat, kBit, kNegative, kStatus };
struct NodeMatch {
    Role role;
    std::uint16_t index;  // a derived parameter, or a status bool of kStatusParameterNames
    std::uint8_t shift = 0;
    std::string_view prefix;  // between "/avatar/parameters/" and "v2/"
};

using NameIndex = std::unordered_map<std::string_view, std::uint16_t>;

NameIndex DerivedParameterNames() {
    NameIndex names;
    for (std::size_t i = 0; i < face::kDerivedParameterCount; ++i) {
        names.emplace(face::DerivedParameter(i).name, static_cast<std::uint16_t>(i));
    }
    return names;
}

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

std::optional<NodeMatch> MatchNode(const ParameterNode& node, const NameIndex& names) {
    const std::string_view path = node.fullPath;
    if (path.size() >= face::kMaxParameterAddressSize || !path.starts_with(kParametersPrefix)) {
        return std::nullopt;
    }
    const std::size_t slash = path.rfind('/');
    const std::string_view last = path.substr(slash + 1);
    const std::string_view before = path.substr(0, slash);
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

std::size_t ElementSize(const face::ExpressionSlot& slot) {
    return face::BundleElementSize(kParametersPrefix.size() + std::strlen(slot.name),
                                   slot.valueKind == face::kBoolValue ? 0 : 1);
}
}  // namespace

AvatarLayout::~AvatarLayout() = default;

std::unique_ptr<AvatarLayout> BuildAvatarLayout(const AvatarTree& tree, LayoutSummary& summary) {
    summary = {};
    const NameIndex names = DerivedParameterNames();

    // As the hub does, the first node in the tree's order that fits a role takes it.
    constexpr std::size_t kCount = face::kDerivedParameterCount;
    std::vector<const ParameterNode*> floatNodes(kCount), negativeNodes(kCount);
    std::vector<std::array<const ParameterNode*, kMaxBitsPerParameter>> bitNodes(kCount);
    std::array<const ParameterNode*, kStatusParameterNames.size()> statusNodes{};
    std::vector<std::string_view> prefixes;
    for (const ParameterNode& node : tree.parameters) {
        const auto match = MatchNode(node, names);
        if (!match) continue;
        const ParameterNode** taker = nullptr;
        switch (match->role) {
            case Role::kFloat: taker = &floatNodes[match->index]; break;
            case Role::kNegative: taker = &negativeNodes[match->index]; break;
            case Role::kBit: taker = &bitNodes[match->index][match->shift]; break;
            case Role::kStatus: taker = &statusNodes[match->index]; break;
        }
        if (*taker != nullptr) continue;
        *taker = &node;
        if (match->role != Role::kStatus &&
            std::find(prefixes.begin(), prefixes.end(), match->prefix) == prefixes.end()) {
            prefixes.push_back(match->prefix);
        }
    }
    if (prefixes.empty()) return nullptr;  // no Unified Expressions parameter at all

    auto layout = std::make_unique<AvatarLayout>();
    // The slots in a fixed order whatever the tree's: by parameter its float, its bits from the
    // lowest, its Negative; then the status bools.
    std::vector<std::pair<const ParameterNode*, face::ValueKind>> order;
    auto add = [&](const ParameterNode* node, face::ValueKind kind) {
        order.emplace_back(node, kind);
        return static_cast<std::uint32_t>(order.size() - 1);
    };
    for (std::size_t i = 0; i < kCount; ++i) {
        const auto parameter = static_cast<std::uint16_t>(i);
        if (floatNodes[i])
            layout->floats_.push_back({add(floatNodes[i], face::kFloatValue), parameter});
        AvatarLayout::Binary binary{parameter, static_cast<std::uint32_t>(layout->bits_.size()), 0,
                                    AvatarLayout::kNoSlot, 1.0f};
        for (std::uint8_t shift = 0; shift <= kMaxShift; ++shift) {
            if (!bitNodes[i][shift]) continue;
            layout->bits_.push_back({add(bitNodes[i][shift], face::kBoolValue), shift});
            ++binary.bitCount;
        }
        // A Negative without bits still says the sign, as the hub sends it.
        if (negativeNodes[i]) binary.negativeSlot = add(negativeNodes[i], face::kBoolValue);
        if (binary.bitCount > 0 || negativeNodes[i]) {
            binary.steps = std::ldexp(1.0f, static_cast<int>(binary.bitCount));
            layout->binaries_.push_back(binary);
        }
    }
    for (const ParameterNode* node : statusNodes) {
        if (node) layout->statusSlots_.push_back(add(node, face::kBoolValue));
    }

    // The names first, all of them, so that the slots' pointers stay valid.
    layout->names_.reserve(order.size());
    for (const auto& [node, kind] : order) {
        layout->names_.push_back(node->fullPath.substr(kParametersPrefix.size()));
    }
    layout->slots_.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        layout->slots_.push_back({layout->names_[i].c_str(), 0.0f, false, order[i].second, true});
    }

    std::size_t bundleSize = face::kBundleHeaderSize;
    for (std::size_t i = 0; i < layout->slots_.size(); ++i) {
        const std::size_t element = ElementSize(layout->slots_[i]);
        auto& bundles = layout->bundles_;
        if (bundles.empty() || bundleSize + element > face::kUnifiedBundleLimit ||
            bundles.back()->slotCount == face::ParameterBundleWriter::kRememberedMessages) {
            bundles.push_back(std::make_unique<AvatarLayout::Bundle>(face::kUnifiedBundleLimit));
            bundles.back()->firstSlot = i;
            bundleSize = face::kBundleHeaderSize;
        }
        bundleSize += element;
        ++bundles.back()->slotCount;
    }

    if (!layout->statusSlots_.empty()) {
        std::size_t size = face::kBundleHeaderSize;
        for (const std::uint32_t slot : layout->statusSlots_) {
            layout->statusOffSlots_.push_back(layout->slots_[slot]);
            size += ElementSize(layout->slots_[slot]);
        }
        layout->statusOffBundle_ = std::make_unique<AvatarLayout::Bundle>(size);
        layout->statusOffBundle_->slotCount = layout->statusOffSlots_.size();
    }

    summary.parameters = layout->slots_.size();
    summary.floats = layout->floats_.size();
    summary.binaries = layout->binaries_.size();
    for (const std::string_view prefix : prefixes) {
        if (!summary.prefix.empty()) summary.prefix += ',';
        summary.prefix += prefix;
    }
    return layout;
}

std::size_t AvatarLayout::Send(std::span<const float, face::kDerivedParameterCount> values,
                               platform::UdpSender& oscSender, std::int32_t mergeType,
                               spdlog::logger& log) {
    if (mergeType != 0 && mergeType != 3) return 0;
    for (const FloatTarget& target : floats_) {
        slots_[target.slot].floatValue = values[target.parameter];
    }
    for (const Binary& binary : binaries_) {
        // VRCFaceTracking's binary parameters: without a Negative bool a negative value clears
        // every bit; else |v| above 0.99999 sets every bit, and below it bit b is bit b of
        // floor(|v| * 2^bits).
        const float value = values[binary.parameter];
        const bool negative = value < 0.0f;
        bool all = false;
        std::uint32_t steps = 0;
        if (!negative || binary.negativeSlot != kNoSlot) {
            const float magnitude = std::fabs(value);
            if (magnitude > 0.99999f) {
                all = true;
            } else if (magnitude >= 0.0f) {  // false for NaN, which sets no bit
                steps = static_cast<std::uint32_t>(magnitude * binary.steps);
            }
        }
        for (std::uint32_t i = binary.firstBit; i < binary.firstBit + binary.bitCount; ++i) {
            slots_[bits_[i].slot].boolValue = all || ((steps >> bits_[i].shift) & 1u) != 0;
        }
        if (binary.negativeSlot != kNoSlot) slots_[binary.negativeSlot].boolValue = negative;
    }
    for (const std::uint32_t slot : statusSlots_) slots_[slot].boolValue = true;

    for (const auto& bundle : bundles_) {
        face::SendParameterBundle(oscSender, bundle->writer,
                                  std::span(slots_).subspan(bundle->firstSlot, bundle->slotCount),
                                  mergeType, log);
    }
    return bundles_.size();
}

std::size_t AvatarLayout::SendStatusOff(platform::UdpSender& oscSender, std::int32_t mergeType,
                                        spdlog::logger& log) {
    if (!statusOffBundle_ || (mergeType != 0 && mergeType != 3)) return 0;
    face::SendParameterBundle(oscSender, statusOffBundle_->writer, statusOffSlots_, mergeType, log);
    return 1;
}

}  // namespace bridge::avatar
