#pragma once

#include <spdlog/logger.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "face/expression_table.h"
#include "face/osc_output.h"
#include "platform/udp_sender.h"

// VRCFaceTracking's Unified Expressions, the parameters that most face-tracking avatars of recent
// years listen to, derived from the 52 ARKit-style weights. docs/unified-expressions.md gives the
// mapping, every formula and their sources.
namespace bridge::face {

inline constexpr char kUnifiedAddressPrefix[] = "/avatar/parameters/v2/";
// VRChat's native OSC face tracking: one blob of a byte per tracking key.
inline constexpr char kNativeFaceAddress[] = "/tracking/face/v1";
inline constexpr std::size_t kNativeFaceKeyCount = 102;
// The largest datagram of these bundles: the limit VRCFaceTracking keeps for VRChat.
inline constexpr std::size_t kUnifiedBundleLimit = 4096;

// One Unified Expressions parameter as a sum over the weights, each first read as 0 when NaN and
// then clamped to 0..1: constant + sum of factor * weight + sum of factor * max(first, second).
struct UnifiedTerm {
    const char* weight = nullptr;  // a name of kExpressionNames; nullptr ends the terms
    float factor = 0;
};
struct UnifiedMaxTerm {
    const char* first = nullptr;  // nullptr ends the terms
    const char* second = nullptr;
    float factor = 0;
};
struct UnifiedParameter {
    const char* name = nullptr;  // after "v2/"
    float constant = 0;
    std::array<UnifiedTerm, 5> terms{};
    std::array<UnifiedMaxTerm, 2> maxTerms{};
};

// The table that drives the output, in the order the parameters are sent.
inline constexpr std::size_t kUnifiedParameterCount = 108;
extern const std::array<UnifiedParameter, kUnifiedParameterCount> kUnifiedParameters;

// More parameters that the weights can drive, sent only to avatars found to have them (avatar
// discovery); the output above keeps its 108.
inline constexpr std::size_t kAvatarOnlyParameterCount = 28;
extern const std::array<UnifiedParameter, kAvatarOnlyParameterCount> kAvatarOnlyParameters;

// Every parameter derived: kUnifiedParameters, then kAvatarOnlyParameters.
inline constexpr std::size_t kDerivedParameterCount =
    kUnifiedParameterCount + kAvatarOnlyParameterCount;
const UnifiedParameter& DerivedParameter(std::size_t index);

// VRChat's tracking keys in blob order, each with the weight it takes (nullptr: none, sent as 0).
struct NativeFaceKey {
    const char* key;
    const char* weight;
};
extern const std::array<NativeFaceKey, kNativeFaceKeyCount> kNativeFaceKeys;

// Writes and sends one face record's Unified Expressions: the v2 parameters in as many bundles of
// at most kUnifiedBundleLimit bytes as they need, in table order, then one bundle with the native
// face-tracking blob. Every bundle keeps its layout from record to record, so after the first
// record only the values are rewritten in place. Allocates nothing after construction. Used on the
// receiver thread only.
class UnifiedExpressionOutput {
public:
    UnifiedExpressionOutput();
    UnifiedExpressionOutput(const UnifiedExpressionOutput&) = delete;
    UnifiedExpressionOutput& operator=(const UnifiedExpressionOutput&) = delete;

    // Derives every parameter, kDerivedParameterCount of them, and every blob byte from the
    // weights in slots 0 to 51.
    void Derive(std::span<const ExpressionSlot> slots);

    // Sends the bundles of the last Derive through `oscSender`: the v2 floats' bundles, then the
    // blob's. With trace logging on, logs each parameter and each bundle as SendBundle does.
    void Send(platform::UdpSender& oscSender, spdlog::logger& log);
    // Send's two parts, for a plan that wants only one of them. Each returns the datagrams sent.
    std::size_t SendFloats(platform::UdpSender& oscSender, spdlog::logger& log);
    // The blob's bundle carries `elements` (whole bundle elements) after the blob; none when
    // they come to more than kMaxBlobElements bytes.
    std::size_t SendBlob(platform::UdpSender& oscSender, spdlog::logger& log,
                         std::span<const char> elements = {});

    // The v2 messages of the last Derive, in table order.
    std::span<const FloatMessage> Messages() const { return messages_; }
    // Every parameter's value of the last Derive, in DerivedParameter order.
    std::span<const float, kDerivedParameterCount> Values() const { return values_; }
    // The blob of the last Derive: byte i is tracking key i, 0 to 255.
    std::span<const std::uint8_t> NativeFaceBlob() const;

    // Three status bools at the longest address a parameter may have.
    static constexpr std::size_t kMaxBlobElements = 3 * 136;

    // More than the table needs (two); a test holds every bundle to the limit.
    static constexpr std::size_t kMaxBundles = 4;

private:
    struct Term {
        std::uint8_t weight;
        float factor;
    };
    struct MaxTerm {
        std::uint8_t first, second;
        float factor;
    };
    struct Formula {
        float constant;
        std::uint8_t termCount, maxTermCount;
        std::array<Term, 5> terms;
        std::array<MaxTerm, 2> maxTerms;
    };
    static constexpr std::size_t kAddressSize = 48;
    // Stands for a weight that is always 0: one past the 52 weights.
    static constexpr std::uint8_t kNoWeight = 52;

    std::array<Formula, kDerivedParameterCount> formulas_{};
    std::array<float, kDerivedParameterCount> values_{};
    std::array<std::array<char, kAddressSize>, kUnifiedParameterCount> addresses_{};
    std::array<FloatMessage, kUnifiedParameterCount> messages_{};
    // Message ranges of the bundles: bundle i holds messages bundleStarts_[i] to
    // bundleStarts_[i + 1] - 1.
    std::array<std::size_t, kMaxBundles + 1> bundleStarts_{};
    std::size_t bundleCount_ = 0;
    std::array<std::array<char, kUnifiedBundleLimit>, kMaxBundles> buffers_{};
    std::array<ParameterBundleWriter, kMaxBundles> writers_;

    std::array<std::uint8_t, kNativeFaceKeyCount> blobWeights_{};
    std::array<char, 256 + kMaxBlobElements> blobBundle_{};
    std::size_t blobBundleSize_ = 0;
    std::size_t blobOffset_ = 0;
};

}  // namespace bridge::face
