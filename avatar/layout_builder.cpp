#include "avatar/layout_builder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "avatar/log_text.h"
#include "avatar/node_match.h"
#include "face/expression_table.h"
#include "face/osc_output.h"
#include "face/unified_expressions.h"

namespace bridge::avatar {

namespace {

// The derived parameters, then the vive-style ones after them.
constexpr std::size_t kCount = face::kDerivedParameterCount;
constexpr std::size_t kAll = kCount + face::kViveFloatCount;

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

// A node's name after "/avatar/parameters/", as its slot takes it.
std::string_view OwnName(const ParameterNode* node) {
    return std::string_view(node->fullPath).substr(kParametersPrefix.size());
}

std::size_t ElementSize(const face::ExpressionSlot& slot) {
    return face::BundleElementSize(kParametersPrefix.size() + std::strlen(slot.name),
                                   slot.valueKind == face::kBoolValue ? 0 : 1);
}

// The node that took each part of the layout, by parameter (the vive-style ones after the derived
// ones), null where none did; and what the chosen nodes say of the avatar.
struct ChosenNodes {
    std::vector<const ParameterNode*> floatNodes = std::vector<const ParameterNode*>(kAll);
    std::vector<const ParameterNode*> negativeNodes = std::vector<const ParameterNode*>(kAll);
    std::vector<std::array<const ParameterNode*, kMaxBitsPerParameter>> bitNodes =
        std::vector<std::array<const ParameterNode*, kMaxBitsPerParameter>>(kAll);
    std::array<const ParameterNode*, kStatusParameterNames.size()> statusNodes{};
    std::vector<std::string_view> prefixes;  // of the derived parameters' nodes, in tree order
    bool hasGaze = false, hasLids = false;

    // Where the node that takes `match`'s part is kept.
    const ParameterNode*& TakerOf(const NodeMatch& match) {
        switch (match.role) {
            case Role::kFloat: return floatNodes[match.index];
            case Role::kNegative: return negativeNodes[match.index];
            case Role::kBit: return bitNodes[match.index][match.shift];
            case Role::kStatus: break;
        }
        return statusNodes[match.index];
    }

    // The bridge sends to `node`, from the layout or from another output.
    void NoteDriven(const ParameterNode& node) {
        hasGaze = hasGaze || DrivesGaze(node.fullPath);
        hasLids = hasLids || DrivesLids(node.fullPath);
    }
};

}  // namespace

// Makes one layout in the steps that BuildAvatarLayout names, each called once in that order.
// Besides the layout's own members, the only code that writes its parts.
class LayoutBuilder {
public:
    LayoutBuilder(const AvatarTree& tree, const OutputSettings& settings)
        : tree_(tree),
          settings_(settings),
          chilloutVr_(tree.platform == SocialPlatform::kChilloutVr),
          ownFace_(chilloutVr_ || !tree.fullFaceTracking),
          unifiedFloats_(settings.unifiedExpressions && !chilloutVr_) {}

    ChosenNodes MatchNodes();
    void PlanOutputs(const ChosenNodes& chosen);
    void OrderSlots(const ChosenNodes& chosen);
    void PackBundles();
    LayoutSummary Summary(const ChosenNodes& chosen) const;
    std::unique_ptr<AvatarLayout> TakeLayout() { return std::move(layout_); }

private:
    void Choose(const ParameterNode& node, const NodeMatch& match, ChosenNodes& chosen);
    void NoteDrivenElsewhere(const ParameterNode& node, SentSource source, std::size_t index,
                             ChosenNodes& chosen);
    void RouteMissingNames(const ChosenNodes& chosen);
    void AddStatusSlots(const ChosenNodes& chosen);
    void AddBinarySlots(std::uint16_t parameter, const ChosenNodes& chosen);
    std::uint32_t AddSlot(std::string_view name, face::ValueKind kind);
    void MakeSlots();
    std::size_t PackStatusInBlob();
    void PackParameterBundles(std::size_t firstBundled);
    void PackStatusOffBundle();

    const AvatarTree& tree_;
    const OutputSettings& settings_;
    const bool chilloutVr_;
    // A native avatar takes its face from the blob: besides the face bundle it gets only its
    // status bools, which ride in the blob's bundle, and the vive-style parameters it has.
    const bool ownFace_;
    // unifiedexpressions=1 sends v2/<Name> for every name already, except on ChilloutVR.
    const bool unifiedFloats_;
    std::unique_ptr<AvatarLayout> layout_ = std::make_unique<AvatarLayout>();
    // The slots to be, in their order: names that point into the tree and into routedNames_.
    std::vector<std::pair<std::string_view, face::ValueKind>> order_;
    std::vector<std::string> routedNames_;
};

// As the hub does, the first node in the tree's order that fits a part takes it.
ChosenNodes LayoutBuilder::MatchNodes() {
    const NameIndex names = DerivedParameterNames();
    ChosenNodes chosen;
    for (const ParameterNode& node : tree_.parameters) {
        if (const auto slot = FaceBundleSlot(node, settings_)) {
            NoteDrivenElsewhere(node, SentSource::kFaceBundle, *slot, chosen);
        }
        if (const auto match = MatchNode(node, names)) Choose(node, *match, chosen);
    }
    return chosen;
}

// Gives `node` the part it matches, unless a node before it took that part, another output sends
// the node, or the avatar takes no such part.
void LayoutBuilder::Choose(const ParameterNode& node, const NodeMatch& match, ChosenNodes& chosen) {
    const bool vive = match.role != Role::kStatus && match.index >= kCount;
    const ParameterNode*& taker = chosen.TakerOf(match);
    if (taker != nullptr) return;
    // The 108 floats send this very address (and nothing under a prefix): the node is theirs.
    // The parameters derived beyond them go out only from the layout.
    if (unifiedFloats_ && match.role == Role::kFloat && !vive && match.prefix.empty() &&
        match.index < face::kUnifiedParameterCount) {
        taker = &kSentByUnifiedFloats;
        NoteDrivenElsewhere(node, SentSource::kUnifiedFloats, match.index, chosen);
        return;
    }
    if (!ownFace_ && !vive && match.role != Role::kStatus) return;
    // What the face bundle carries already goes out once, from there: with -lumo_to_vrc the
    // vive-style floats and, right under the root, EyeTrackingActive and LipTrackingActive.
    const bool faceBundleHasIt =
        AtRoot(node) &&
        ((vive && match.role == Role::kFloat) ||
         (match.role == Role::kStatus &&
          std::string_view(kStatusParameterNames[match.index]) != "ExpressionTrackingActive"));
    if (settings_.viveInFaceBundle && faceBundleHasIt) return;
    taker = &node;
    chosen.NoteDriven(node);
    if (match.role != Role::kStatus && !vive &&
        std::find(chosen.prefixes.begin(), chosen.prefixes.end(), match.prefix) ==
            chosen.prefixes.end()) {
        chosen.prefixes.push_back(match.prefix);
    }
}

void LayoutBuilder::NoteDrivenElsewhere(const ParameterNode& node, SentSource source,
                                        std::size_t index, ChosenNodes& chosen) {
    chosen.NoteDriven(node);
    layout_->drivenElsewhere_.push_back(
        {{source, static_cast<std::uint32_t>(index)}, node.fullPath, false});
}

void LayoutBuilder::PlanOutputs(const ChosenNodes& chosen) {
    layout_->plan_ = PlanFor(tree_, settings_, chosen.hasGaze, chosen.hasLids);
}

// The slots in a fixed order whatever the tree's: by parameter its float, its bits from the
// lowest, its Negative; the status bools after the derived parameters, before the vive-style
// ones.
void LayoutBuilder::OrderSlots(const ChosenNodes& chosen) {
    RouteMissingNames(chosen);
    std::size_t routed = 0;
    for (std::size_t i = 0; i < kAll; ++i) {
        if (i == kCount) AddStatusSlots(chosen);
        const auto parameter = static_cast<std::uint16_t>(i);
        const std::size_t before = order_.size();
        const ParameterNode* floatNode = chosen.floatNodes[i];
        if (floatNode && floatNode != &kSentByUnifiedFloats) {
            layout_->floats_.push_back({AddSlot(OwnName(floatNode), face::kFloatValue), parameter});
        } else if (chilloutVr_ && i < kCount) {
            layout_->floats_.push_back(
                {AddSlot(routedNames_[routed++], face::kFloatValue), parameter});
        }
        AddBinarySlots(parameter, chosen);
        if (i >= kCount && order_.size() > before) layout_->takesViveValues_ = true;
    }
    MakeSlots();
}

// ChilloutVR routes a name by its last segment: where the avatar has no float node for a
// name, it goes to v2/<Name>, which the avatar need not have.
void LayoutBuilder::RouteMissingNames(const ChosenNodes& chosen) {
    if (!chilloutVr_) return;
    // Reserved once: order_ points into these names.
    routedNames_.reserve(kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
        if (!chosen.floatNodes[i]) {
            routedNames_.push_back(std::string("v2/") + face::DerivedParameter(i).name);
        }
    }
}

void LayoutBuilder::AddStatusSlots(const ChosenNodes& chosen) {
    for (const ParameterNode* node : chosen.statusNodes) {
        if (node) {
            layout_->statusSlots_.push_back(AddSlot(OwnName(node), face::kBoolValue));
        }
    }
}

void LayoutBuilder::AddBinarySlots(std::uint16_t parameter, const ChosenNodes& chosen) {
    AvatarLayout::Binary binary{parameter, static_cast<std::uint32_t>(layout_->bits_.size()), 0,
                                AvatarLayout::kNoSlot, 1.0f};
    for (std::uint8_t shift = 0; shift <= kMaxShift; ++shift) {
        const ParameterNode* bitNode = chosen.bitNodes[parameter][shift];
        if (!bitNode) continue;
        layout_->bits_.push_back({AddSlot(OwnName(bitNode), face::kBoolValue), shift});
        ++binary.bitCount;
    }
    // A Negative without bits still says the sign, as the hub sends it.
    const ParameterNode* negativeNode = chosen.negativeNodes[parameter];
    if (negativeNode) binary.negativeSlot = AddSlot(OwnName(negativeNode), face::kBoolValue);
    if (binary.bitCount > 0 || negativeNode) {
        binary.steps = std::ldexp(1.0f, static_cast<int>(binary.bitCount));
        layout_->binaries_.push_back(binary);
    }
}

std::uint32_t LayoutBuilder::AddSlot(std::string_view name, face::ValueKind kind) {
    order_.emplace_back(name, kind);
    return static_cast<std::uint32_t>(order_.size() - 1);
}

// The slots of order_, the status bools true.
void LayoutBuilder::MakeSlots() {
    // The names first, all of them, so that the slots' pointers stay valid.
    layout_->names_.reserve(order_.size());
    for (const auto& [name, kind] : order_) layout_->names_.emplace_back(name);
    layout_->slots_.reserve(order_.size());
    for (std::size_t i = 0; i < order_.size(); ++i) {
        layout_->slots_.push_back(
            {layout_->names_[i].c_str(), 0.0f, false, order_[i].second, true});
    }

    for (const std::uint32_t slot : layout_->statusSlots_) layout_->slots_[slot].boolValue = true;
}

void LayoutBuilder::PackBundles() {
    const std::size_t firstBundled = PackStatusInBlob();
    PackParameterBundles(firstBundled);
    PackStatusOffBundle();
}

// A native avatar's status bools (the first slots it has) go out in the blob's bundle, true.
// Returns the slots that go there, which the layout's own bundles leave out.
std::size_t LayoutBuilder::PackStatusInBlob() {
    if (ownFace_ || layout_->statusSlots_.empty()) return 0;
    const std::size_t firstBundled = layout_->statusSlots_.size();
    const auto status = std::span(layout_->slots_).first(firstBundled);
    std::size_t size = face::kBundleHeaderSize;
    for (const face::ExpressionSlot& slot : status) size += ElementSize(slot);
    std::vector<char> bundle(size);
    face::ParameterBundleWriter writer(bundle.data(), bundle.size());
    writer.Write(status);
    layout_->blobElements_.assign(bundle.begin() + face::kBundleHeaderSize, bundle.end());
    return firstBundled;
}

// The slots from `firstBundled` on, in bundles of at most face::kUnifiedBundleLimit bytes and
// as many messages as a bundle writer remembers.
void LayoutBuilder::PackParameterBundles(std::size_t firstBundled) {
    std::size_t bundleSize = face::kBundleHeaderSize;
    for (std::size_t i = firstBundled; i < layout_->slots_.size(); ++i) {
        const std::size_t element = ElementSize(layout_->slots_[i]);
        auto& bundles = layout_->bundles_;
        if (bundles.empty() || bundleSize + element > face::kUnifiedBundleLimit ||
            bundles.back()->slotCount == face::ParameterBundleWriter::kRememberedMessages) {
            bundles.push_back(std::make_unique<AvatarLayout::Bundle>(face::kUnifiedBundleLimit));
            bundles.back()->firstSlot = i;
            bundleSize = face::kBundleHeaderSize;
        }
        bundleSize += element;
        ++bundles.back()->slotCount;
    }
}

void LayoutBuilder::PackStatusOffBundle() {
    if (layout_->statusSlots_.empty()) return;
    std::size_t size = face::kBundleHeaderSize;
    for (const std::uint32_t slot : layout_->statusSlots_) {
        layout_->statusOffSlots_.push_back(layout_->slots_[slot]);
        layout_->statusOffSlots_.back().boolValue = false;
        size += ElementSize(layout_->slots_[slot]);
    }
    layout_->statusOffBundle_ = std::make_unique<AvatarLayout::Bundle>(size);
    layout_->statusOffBundle_->slotCount = layout_->statusOffSlots_.size();
}

LayoutSummary LayoutBuilder::Summary(const ChosenNodes& chosen) const {
    LayoutSummary summary;
    summary.parameters = layout_->slots_.size();
    summary.floats = layout_->floats_.size();
    summary.binaries = layout_->binaries_.size();
    for (const std::string_view prefix : chosen.prefixes) {
        if (!summary.prefix.empty()) summary.prefix += ',';
        summary.prefix += prefix;
    }
    summary.plan = layout_->plan_;
    summary.viveStyle = layout_->takesViveValues_;
    return summary;
}

std::unique_ptr<AvatarLayout> BuildAvatarLayout(const AvatarTree& tree,
                                                const OutputSettings& settings,
                                                LayoutSummary& summary) {
    LayoutBuilder builder(tree, settings);
    const ChosenNodes chosen = builder.MatchNodes();
    builder.PlanOutputs(chosen);
    builder.OrderSlots(chosen);
    builder.PackBundles();
    summary = builder.Summary(chosen);
    return builder.TakeLayout();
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

}  // namespace bridge::avatar
