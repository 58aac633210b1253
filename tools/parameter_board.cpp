#include "tools/parameter_board.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include <osc/OscException.h>
#include <osc/OscReceivedElements.h>

namespace bridge::tools {

namespace {
// True when every bundle element size in `data`, nested bundles included, is non-negative and
// within its bundle. oscpack's bundle reader loops forever on an element size of -4, so such
// datagrams must never reach it; everything else it checks itself.
bool BundleElementSizesFit(const char* data, std::int64_t size) {
    constexpr std::string_view kBundleTag{"#bundle\0", 8};
    constexpr std::int64_t kBundleHeaderSize = 16;
    if (size < 8 || std::string_view(data, 8) != kBundleTag) return true;  // not a bundle
    for (std::int64_t offset = kBundleHeaderSize; offset + 4 <= size;) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(data + offset);
        const auto elementSize = static_cast<std::int32_t>(
            std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
            std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]});
        offset += 4;
        if (elementSize < 0 || elementSize > size - offset) return false;
        if (!BundleElementSizesFit(data + offset, elementSize)) return false;
        offset += elementSize;
    }
    return true;
}

void StageMessage(const osc::ReceivedMessage& message, std::vector<Parameter>& staged) {
    constexpr std::string_view kPrefix = kAvatarParameterPrefix;
    std::string_view address = message.AddressPattern();
    // oscpack reads any NUL-terminated bytes as an address; OSC's begin with a slash.
    if (!address.starts_with('/')) throw osc::MalformedMessageException("address without /");
    if (address.starts_with(kPrefix)) address.remove_prefix(kPrefix.size());
    Parameter& update = staged.emplace_back();
    update.name = address;
    if (message.ArgumentCount() == 0) return;
    const osc::ReceivedMessageArgument argument = *message.ArgumentsBegin();
    update.typeTag = argument.TypeTag();
    if (argument.IsFloat()) update.floatValue = argument.AsFloat();
    if (argument.IsInt32()) update.intValue = argument.AsInt32();
    if (argument.IsBlob()) {
        const void* data = nullptr;
        osc::osc_bundle_element_size_t size = 0;
        argument.AsBlob(data, size);
        update.intValue = size;
    }
    if (message.ArgumentCount() < 2) return;
    for (auto each = message.ArgumentsBegin(); each != message.ArgumentsEnd(); ++each) {
        if (!each->IsFloat()) {
            update.floats.clear();
            return;
        }
        update.floats.push_back(each->AsFloat());
    }
}

std::string ShortestForm(float value) {
    char text[32];
    return {text, std::to_chars(text, text + sizeof text, value).ptr};
}

void StageBundle(const osc::ReceivedBundle& bundle, std::vector<Parameter>& staged) {
    for (auto element = bundle.ElementsBegin(); element != bundle.ElementsEnd(); ++element) {
        if (element->IsBundle()) {
            StageBundle(osc::ReceivedBundle(*element), staged);
        } else {
            StageMessage(osc::ReceivedMessage(*element), staged);
        }
    }
}
}  // namespace

std::optional<double> Parameter::Level() const {
    if (!floats.empty()) return std::nullopt;
    switch (typeTag) {
        case 'f': return std::isnan(floatValue) ? 0.0 : std::clamp<double>(floatValue, 0, 1);
        case 'T': return 1.0;
        case 'F': return 0.0;
        default: return std::nullopt;
    }
}

std::string Parameter::Exact() const {
    if (!floats.empty()) {
        std::string text;
        for (const float value : floats) text += (text.empty() ? "" : " ") + ShortestForm(value);
        return text;
    }
    switch (typeTag) {
        case 'f': return ShortestForm(floatValue);
        case 'i': return std::to_string(intValue);
        case 'T': return "true";
        case 'F': return "false";
        case 'b': return "(" + std::to_string(intValue) + "-byte blob)";
        case 0: return "(none)";
        default: return std::string("(type ") + typeTag + ")";
    }
}

std::string Parameter::Short() const {
    char text[32];
    if (!floats.empty()) {
        std::string angles;
        for (const float value : floats) {
            std::snprintf(text, sizeof text, angles.empty() ? "%.0f" : " %.0f",
                          static_cast<double>(value));
            angles += text;
        }
        return angles;
    }
    if (typeTag != 'f') return Exact();
    std::snprintf(text, sizeof text, "%6.3f", static_cast<double>(floatValue));
    return text;
}

void ParameterBoard::Take(const char* data, int size) {
    if (size <= 0 || !BundleElementSizesFit(data, size)) {
        ++malformed_;
        return;
    }
    staged_.clear();
    bool isBundle = false;
    try {
        const osc::ReceivedPacket packet(data, static_cast<osc::osc_bundle_element_size_t>(size));
        isBundle = packet.IsBundle();
        if (isBundle) {
            StageBundle(osc::ReceivedBundle(packet), staged_);
        } else {
            StageMessage(osc::ReceivedMessage(packet), staged_);
        }
    } catch (const osc::Exception&) {
        ++malformed_;
        return;
    }
    bool kept = false;
    for (const Parameter& update : staged_) {
        if (!update.name.starts_with(filter_)) continue;
        Apply(update);
        kept = true;
    }
    if (isBundle && (kept || filter_.empty())) {
        ++bundles_;
        lastBundleSize_ = size;
    }
}

void ParameterBoard::Apply(const Parameter& update) {
    const auto [slot, added] = indexByName_.try_emplace(update.name, parameters_.size());
    if (added) {
        parameters_.push_back(update);
    } else {
        parameters_[slot->second] = update;
    }
}

}  // namespace bridge::tools
