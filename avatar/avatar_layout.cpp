#include "avatar/avatar_layout.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "avatar/log_text.h"
#include "avatar/oscquery.h"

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
    std::uint16_t index;  // a derived parameter, from kDerivedParameterCount on a vive-style one,
                          // or a status bool of kStatusParameterNames
    std::uint8_t shift = 0;
    std::string_view prefix;  // between "/avatar/parameters/" and "v2/"
};

using NameIndex = std::unordered_map<std::string_view, std::uint16_t>;

// In kExtraParameterNames, the vive-style floats follow the two status booleans and
// FacialExpressionsDisabled.
constexpr std::size_t kFirstViveFloat = 3;

// Names that the bridge drives from eye look, and from the lids, in any output: the ARKit names
// of the face bundle, the vive-style ones and the Unified Expressions ones. An avatar with one of
// them moves its eyes (or lids) itself, and VRChat's native eye tracking would fight it.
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

std::size_t ElementSize(const face::ExpressionSlot& slot) {
    return face::BundleElementSize(kParametersPrefix.size() + std::strlen(slot.name),
                                   slot.valueKind == face::kBoolValue ? 0 : 1);
}
}  // namespace

AvatarLayout::~AvatarLayout() = default;

std::uint32_t AvatarLayout::NextSerial() {
    // From 1: the read-back's serial 0 means no layout.
    static std::atomic<std::uint32_t> last{0};
    return ++last;
}

std::vector<DrivenNode> AvatarLayout::DrivenNodes() const {
    std::vector<DrivenNode> nodes;
    const auto own = [this](std::uint32_t slot, bool bit) {
        return DrivenNode{
            {SentSource::kLayout, slot}, std::string(kParametersPrefix) + names_[slot], bit};
    };
    for (const FloatTarget& target : floats_) nodes.push_back(own(target.slot, false));
    nodes.insert(nodes.end(), drivenElsewhere_.begin(), drivenElsewhere_.end());
    for (const Bit& bit : bits_) nodes.push_back(own(bit.slot, true));
    return nodes;
}

OutputPlan PlanWithoutAvatar(const OutputSettings& settings) {
    const bool eyes = settings.nativeEyes == 1;
    return {eyes, eyes, settings.unifiedExpressions, settings.unifiedExpressions};
}

namespace {
// The one place that decides, for a known avatar, what goes out besides its own parameters.
// `hasGaze` and `hasLids`: whether the bridge drives a gaze or a lid parameter of the avatar,
// through its layout or at an address the face bundle sends.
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

// Stands in the layout's place for a node that the 108 floats send to.
const ParameterNode kSentByUnifiedFloats;

bool AtRoot(const ParameterNode& node) {
    return std::string_view(node.fullPath).substr(kParametersPrefix.size()).find('/') ==
           std::string_view::npos;
}

// The face bundle's slot that sends the node's very address as a float: an ARKit name right
// under the root, and with -lumo_to_vrc a vive-style float there too.
std::optional<std::size_t> FaceBundleSlot(const ParameterNode& node,
                                          const OutputSettings& settings) {
    if (node.type != 'f' || !node.fullPath.starts_with(kParametersPrefix) || !AtRoot(node)) {
        return std::nullopt;
    }
    return face::FaceBundleSlotOf(std::string_view(node.fullPath).substr(kParametersPrefix.size()),
                                  settings.viveInFaceBundle);
}
}  // namespace

std::unique_ptr<AvatarLayout> BuildAvatarLayout(const AvatarTree& tree,
                                                const OutputSettings& settings,
                                                LayoutSummary& summary) {
    summary = {};
    auto layout = std::make_unique<AvatarLayout>();
    const NameIndex names = DerivedParameterNames();
    const bool chilloutVr = tree.platform == SocialPlatform::kChilloutVr;
    // A native avatar takes its face from the blob: besides the face bundle it gets only its
    // status bools, which ride in the blob's bundle, and the vive-style parameters it has.
    const bool ownFace = chilloutVr || !tree.fullFaceTracking;
    // unifiedexpressions=1 sends v2/<Name> for every name already, except on ChilloutVR.
    const bool unifiedFloats = settings.unifiedExpressions && !chilloutVr;

    // As the hub does, the first node in the tree's order that fits a role takes it. The
    // vive-style parameters follow the derived ones.
    constexpr std::size_t kCount = face::kDerivedParameterCount;
    constexpr std::size_t kAll = kCount + face::kViveFloatCount;
    std::vector<const ParameterNode*> floatNodes(kAll), negativeNodes(kAll);
    std::vector<std::array<const ParameterNode*, kMaxBitsPerParameter>> bitNodes(kAll);
    std::array<const ParameterNode*, kStatusParameterNames.size()> statusNodes{};
    std::vector<std::string_view> prefixes;
    bool hasGaze = false, hasLids = false;
    const auto drives = [&](const ParameterNode& node) {
        const std::string_view name = DrivenName(node.fullPath);
        hasGaze = hasGaze || NameIn(name, kGazeNames);
        hasLids = hasLids || NameIn(name, kLidNames);
    };
    const auto drivenElsewhere = [&](const ParameterNode& node, SentSource source,
                                     std::size_t index) {
        drives(node);
        layout->drivenElsewhere_.push_back(
            {{source, static_cast<std::uint32_t>(index)}, node.fullPath, false});
    };
    for (const ParameterNode& node : tree.parameters) {
        if (const auto slot = FaceBundleSlot(node, settings)) {
            drivenElsewhere(node, SentSource::kFaceBundle, *slot);
        }
        const auto match = MatchNode(node, names);
        if (!match) continue;
        const bool vive = match->role != Role::kStatus && match->index >= kCount;
        const ParameterNode** taker = nullptr;
        switch (match->role) {
            case Role::kFloat: taker = &floatNodes[match->index]; break;
            case Role::kNegative: taker = &negativeNodes[match->index]; break;
            case Role::kBit: taker = &bitNodes[match->index][match->shift]; break;
            case Role::kStatus: taker = &statusNodes[match->index]; break;
        }
        if (*taker != nullptr) continue;
        // The 108 floats send this very address (and nothing under a prefix): the node is theirs.
        // The parameters derived beyond them go out only from the layout.
        if (unifiedFloats && match->role == Role::kFloat && !vive && match->prefix.empty() &&
            match->index < face::kUnifiedParameterCount) {
            *taker = &kSentByUnifiedFloats;
            drivenElsewhere(node, SentSource::kUnifiedFloats, match->index);
            continue;
        }
        if (!ownFace && !vive && match->role != Role::kStatus) continue;
        // What the face bundle carries already goes out once, from there: with -lumo_to_vrc the
        // vive-style floats and, right under the root, EyeTrackingActive and LipTrackingActive.
        const bool faceBundleHasIt =
            AtRoot(node) &&
            ((vive && match->role == Role::kFloat) ||
             (match->role == Role::kStatus &&
              std::string_view(kStatusParameterNames[match->index]) != "ExpressionTrackingActive"));
        if (settings.viveInFaceBundle && faceBundleHasIt) continue;
        *taker = &node;
        drives(node);
        if (match->role != Role::kStatus && !vive &&
            std::find(prefixes.begin(), prefixes.end(), match->prefix) == prefixes.end()) {
            prefixes.push_back(match->prefix);
        }
    }
    layout->plan_ = PlanFor(tree, settings, hasGaze, hasLids);
    summary.plan = layout->plan_;

    // ChilloutVR routes a name by its last segment: where the avatar has no float node for a
    // name, it goes to v2/<Name>, which the avatar need not have.
    std::vector<std::string> routedNames;
    if (chilloutVr) {
        routedNames.reserve(kCount);
        for (std::size_t i = 0; i < kCount; ++i) {
            if (!floatNodes[i]) {
                routedNames.push_back(std::string("v2/") + face::DerivedParameter(i).name);
            }
        }
    }

    // The slots in a fixed order whatever the tree's: by parameter its float, its bits from the
    // lowest, its Negative; the status bools after the derived parameters, before the vive-style
    // ones.
    std::vector<std::pair<std::string_view, face::ValueKind>> order;
    auto add = [&](std::string_view name, face::ValueKind kind) {
        order.emplace_back(name, kind);
        return static_cast<std::uint32_t>(order.size() - 1);
    };
    auto own = [](const ParameterNode* node) {
        return std::string_view(node->fullPath).substr(kParametersPrefix.size());
    };
    std::size_t routed = 0;
    for (std::size_t i = 0; i < kAll; ++i) {
        if (i == kCount) {
            for (const ParameterNode* node : statusNodes) {
                if (node) layout->statusSlots_.push_back(add(own(node), face::kBoolValue));
            }
        }
        const auto parameter = static_cast<std::uint16_t>(i);
        const std::size_t before = order.size();
        if (floatNodes[i] && floatNodes[i] != &kSentByUnifiedFloats) {
            layout->floats_.push_back({add(own(floatNodes[i]), face::kFloatValue), parameter});
        } else if (chilloutVr && i < kCount) {
            layout->floats_.push_back({add(routedNames[routed++], face::kFloatValue), parameter});
        }
        AvatarLayout::Binary binary{parameter, static_cast<std::uint32_t>(layout->bits_.size()), 0,
                                    AvatarLayout::kNoSlot, 1.0f};
        for (std::uint8_t shift = 0; shift <= kMaxShift; ++shift) {
            if (!bitNodes[i][shift]) continue;
            layout->bits_.push_back({add(own(bitNodes[i][shift]), face::kBoolValue), shift});
            ++binary.bitCount;
        }
        // A Negative without bits still says the sign, as the hub sends it.
        if (negativeNodes[i]) binary.negativeSlot = add(own(negativeNodes[i]), face::kBoolValue);
        if (binary.bitCount > 0 || negativeNodes[i]) {
            binary.steps = std::ldexp(1.0f, static_cast<int>(binary.bitCount));
            layout->binaries_.push_back(binary);
        }
        if (i >= kCount && order.size() > before) {
            layout->takesViveValues_ = true;
            summary.viveStyle = true;
        }
    }

    // The names first, all of them, so that the slots' pointers stay valid.
    layout->names_.reserve(order.size());
    for (const auto& [name, kind] : order) layout->names_.emplace_back(name);
    layout->slots_.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        layout->slots_.push_back({layout->names_[i].c_str(), 0.0f, false, order[i].second, true});
    }

    for (const std::uint32_t slot : layout->statusSlots_) layout->slots_[slot].boolValue = true;

    // A native avatar's status bools (the first slots it has) go out in the blob's bundle, true.
    std::size_t firstBundled = 0;
    if (!ownFace && !layout->statusSlots_.empty()) {
        firstBundled = layout->statusSlots_.size();
        const auto status = std::span(layout->slots_).first(firstBundled);
        std::size_t size = face::kBundleHeaderSize;
        for (const face::ExpressionSlot& slot : status) size += ElementSize(slot);
        std::vector<char> bundle(size);
        face::ParameterBundleWriter writer(bundle.data(), bundle.size());
        writer.Write(status);
        layout->blobElements_.assign(bundle.begin() + face::kBundleHeaderSize, bundle.end());
    }

    std::size_t bundleSize = face::kBundleHeaderSize;
    for (std::size_t i = firstBundled; i < layout->slots_.size(); ++i) {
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
            layout->statusOffSlots_.back().boolValue = false;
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

std::string DescribeAvatar(const AvatarTree& tree, const LayoutSummary& summary) {
    std::string line =
        fmt::format("avatar {}: {} face-tracking parameters ({} float, {} binary, prefix {})",
                    tree.avatarId.empty() ? "unknown" : Printable(tree.avatarId),
                    summary.parameters, summary.floats, summary.binaries,
                    summary.prefix.empty() ? "none" : Printable(summary.prefix));
    std::vector<std::string_view> more;
    const OutputPlan& plan = summary.plan;
    if (plan.nativeFace) more.push_back("native face tracking");
    if (plan.nativeGaze && plan.nativeLids) {
        more.push_back("native gaze and lids");
    } else if (plan.nativeGaze) {
        more.push_back("native gaze");
    } else if (plan.nativeLids) {
        more.push_back("native lids");
    }
    if (summary.viveStyle) more.push_back("vive-style");
    if (!more.empty()) line += fmt::format(", plus {}", fmt::join(more, ", "));
    if (tree.skippedPaths > 0) {
        line +=
            fmt::format("; {} parameter paths skipped: not plain OSC addresses", tree.skippedPaths);
    }
    return line;
}

std::size_t AvatarLayout::Send(std::span<const float, face::kDerivedParameterCount> values,
                               std::span<const float, face::kViveFloatCount> viveValues,
                               platform::UdpSender& oscSender, spdlog::logger& log) {
    for (const FloatTarget& target : floats_) {
        slots_[target.slot].floatValue = target.parameter < values.size()
                                             ? values[target.parameter]
                                             : viveValues[target.parameter - values.size()];
    }
    for (const Binary& binary : binaries_) {
        // VRCFaceTracking's binary parameters: without a Negative bool a negative value clears
        // every bit; else |v| above 0.99999 sets every bit, and below it bit b is bit b of
        // floor(|v| * 2^bits).
        const float value = binary.parameter < values.size()
                                ? values[binary.parameter]
                                : viveValues[binary.parameter - values.size()];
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
    for (const auto& bundle : bundles_) {
        face::SendBundle(oscSender, bundle->writer,
                         std::span(slots_).subspan(bundle->firstSlot, bundle->slotCount), log);
    }
    return bundles_.size();
}

bool AvatarLayout::SendsTheSameStatus(const AvatarLayout* other) const {
    return other != nullptr &&
           std::equal(statusOffSlots_.begin(), statusOffSlots_.end(),
                      other->statusOffSlots_.begin(), other->statusOffSlots_.end(),
                      [](const face::ExpressionSlot& a, const face::ExpressionSlot& b) {
                          return std::strcmp(a.name, b.name) == 0;
                      });
}

std::size_t AvatarLayout::SendStatusOff(platform::UdpSender& oscSender, spdlog::logger& log) {
    if (!statusOffBundle_) return 0;
    face::SendBundle(oscSender, statusOffBundle_->writer, statusOffSlots_, log);
    return 1;
}

}  // namespace bridge::avatar
