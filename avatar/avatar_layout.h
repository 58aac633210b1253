#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "avatar/output_plan.h"
#include "avatar/sent_values.h"
#include "face/expression_table.h"
#include "face/osc_output.h"
#include "face/unified_expressions.h"
#include "platform/udp_sender.h"

namespace bridge::avatar {

// A node whose value follows the face: a float, or a bit of a binary parameter, and which send
// carries it.
struct DrivenNode {
    SentAt at;
    std::string fullPath;
    bool bit;
};

// One avatar's face-tracking parameters, matched as VRCFaceTracking matches them, laid out in
// bundles of at most face::kUnifiedBundleLimit bytes that keep their layout for the avatar's
// life: each send rewrites the values in place. Made by BuildAvatarLayout on the discovery thread;
// once posted, used by the receiver thread only.
class AvatarLayout {
public:
    // An empty layout, which sends nothing; BuildAvatarLayout makes the real ones.
    AvatarLayout() = default;
    AvatarLayout(const AvatarLayout&) = delete;
    AvatarLayout& operator=(const AvatarLayout&) = delete;
    ~AvatarLayout();

    // Writes `values` (one per face::DerivedParameter, in its order) and `viveValues` (the
    // ExpressionTable's) into the avatar's floats and binary bits, and sends every bundle (the
    // status bools in them, always true) through `oscSender`. Returns the datagrams sent.
    // Allocates nothing.
    std::size_t Send(std::span<const float, face::kDerivedParameterCount> values,
                     std::span<const float, face::kViveFloatCount> viveValues,
                     platform::UdpSender& oscSender, spdlog::logger& log);

    // Sends one bundle with the status bools false; nothing when the avatar has none. Returns
    // the datagrams sent. Allocates nothing.
    std::size_t SendStatusOff(platform::UdpSender& oscSender, spdlog::logger& log);

    // Whether `other` (null for none) sends exactly this layout's status bools.
    bool SendsTheSameStatus(const AvatarLayout* other) const;

    // The nodes the layout sends to: floats, bits, Negative bools and status bools.
    std::size_t ParameterCount() const { return slots_.size(); }
    std::size_t BundleCount() const { return bundles_.size(); }
    // What goes out for this avatar besides its own parameters.
    const OutputPlan& Plan() const { return plan_; }
    // What a native avatar's blob bundle carries besides the blob: its status bools, true, as
    // bundle elements. Empty for any other avatar.
    std::span<const char> BlobElements() const { return blobElements_; }
    // Whether Send reads `viveValues`: the avatar has vive-style floats that the face bundle
    // does not carry.
    bool TakesViveValues() const { return takesViveValues_; }

    // For the read-back check: what tells this layout from every other made in the process.
    std::uint32_t Serial() const { return serial_; }
    // The nodes of the avatar that follow the face, whichever output sends them: floats first,
    // then bits. Discovery thread, before posting.
    std::vector<DrivenNode> DrivenNodes() const;
    // The value last written to `slot`, a bool as 0 or 1. Receiver thread.
    float SentValue(std::uint32_t slot) const {
        const face::ExpressionSlot& s = slots_[slot];
        return s.valueKind == face::kBoolValue ? (s.boolValue ? 1.0f : 0.0f) : s.floatValue;
    }

private:
    // Makes the real ones, for BuildAvatarLayout (layout_builder.cpp).
    friend class LayoutBuilder;

    static constexpr std::uint32_t kNoSlot = UINT32_MAX;
    struct FloatTarget {
        std::uint32_t slot;
        std::uint16_t parameter;  // a derived parameter; from kDerivedParameterCount on, a vive one
    };
    struct Bit {
        std::uint32_t slot;
        std::uint8_t shift;  // the node `<Name><k>` with k = 2^shift
    };
    struct Binary {
        std::uint16_t parameter;           // as FloatTarget's
        std::uint32_t firstBit, bitCount;  // of bits_
        std::uint32_t negativeSlot;        // kNoSlot: the avatar has no `<Name>Negative`
        float steps;                       // 2^bitCount
    };
    struct Bundle {
        explicit Bundle(std::size_t capacity)
            : buffer(capacity), writer(buffer.data(), buffer.size()) {}
        std::vector<char> buffer;
        face::ParameterBundleWriter writer;
        std::size_t firstSlot = 0, slotCount = 0;
    };

    std::vector<std::string> names_;  // after "/avatar/parameters/"; the slots point into them
    std::vector<face::ExpressionSlot> slots_;
    std::vector<FloatTarget> floats_;
    std::vector<Bit> bits_;
    std::vector<Binary> binaries_;
    std::vector<std::uint32_t> statusSlots_;
    std::vector<std::unique_ptr<Bundle>> bundles_;
    std::vector<face::ExpressionSlot> statusOffSlots_;  // every status bool, false
    std::unique_ptr<Bundle> statusOffBundle_;
    std::vector<char> blobElements_;
    // The avatar's float nodes that the face bundle or the 108 floats send, not the layout.
    std::vector<DrivenNode> drivenElsewhere_;
    OutputPlan plan_;
    bool takesViveValues_ = false;
    const std::uint32_t serial_ = NextSerial();

    static std::uint32_t NextSerial();
};

}  // namespace bridge::avatar
