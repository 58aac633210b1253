#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "face/expression_table.h"

namespace bridge::avatar {

class AvatarLayout;

// Which of one face packet's sends carries a node's value.
enum class SentSource : std::uint8_t {
    kLayout,         // the avatar's own parameters: a slot of its layout
    kUnifiedFloats,  // the 108 floats at /avatar/parameters/v2/: a Unified Expressions parameter
    kFaceBundle,     // the face bundle: a slot of the expression table
};

// Where a node's value is sent from.
struct SentAt {
    SentSource source = SentSource::kLayout;
    std::uint32_t index = 0;
};

// What was sent to one node between two looks: the lowest, highest and last value (a bit as 0 or
// 1), the value current at the earlier look included, and how many sends there were.
struct SentValues {
    float low = 0.0f, high = 0.0f, last = 0.0f;
    std::uint32_t sends = 0;
};

// The lowest and highest value a node held over a span of time, the value it held as the span
// began included.
struct SentRange {
    float low = 0.0f, high = 0.0f;
};

// What one face packet sent, for the recorder.
struct SentFrame {
    const AvatarLayout& layout;            // the avatar's layout, which tells the avatar apart
    bool layoutSent = false;               // its own parameters went out with this packet
    std::span<const float> unifiedFloats;  // the 108 floats' values; empty when none went out
    std::span<const face::ExpressionSlot> faceBundle;  // the face bundle's slots (enabled: sent)
    std::chrono::steady_clock::time_point time;
};

// What the receiver thread sent to a few chosen nodes of the current avatar, for the read-back
// check. The discovery thread chooses a node per track (Watch), takes what was sent since its
// last look (Take), and asks what the node held over a span of the last few seconds (Range); the
// receiver thread records after every face packet (Record) with atomic loads and stores only: it
// never waits, locks or allocates, and a node of an avatar it does not hold is skipped.
class SentValueRecorder {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kTracks = 3;
    // How finely, and how far back, Range knows the values held: in buckets of kBucket, the
    // lowest and highest of each.
    static constexpr std::chrono::milliseconds kBucket{100};
    static constexpr std::size_t kBuckets = 32;

    // Discovery thread: from now on track `track` follows the node sent at `at` for the layout
    // whose Serial() is `layoutSerial` (nothing: no node), in a fresh look and with no span known.
    void Watch(std::size_t track, std::uint32_t layoutSerial, std::optional<SentAt> at);
    // Discovery thread: what was sent to the track's node since the last Take or Watch (sends 0:
    // nothing), and a fresh look begins. Nothing when the receiver was writing at every try.
    std::optional<SentValues> Take(std::size_t track);
    // Discovery thread: what the track's node held from `from` to `to`. Nothing when that is not
    // known: the node was not followed since before `from`, nothing was sent to it in the span,
    // the span reaches further back than kBuckets, or the receiver was writing at every try.
    std::optional<SentRange> Range(std::size_t track, Clock::time_point from, Clock::time_point to);

    // Receiver thread, after each face packet's sends.
    void Record(const SentFrame& frame);

private:
    struct Bucket {
        std::atomic<std::uint64_t> number{0};  // time / kBucket, plus one; 0: nothing
        std::atomic<float> low{0.0f}, high{0.0f};
    };
    // The receiver writes a track between two odd and even steps of `sequence`; the discovery
    // thread reads it again when the sequence moved meanwhile.
    struct Track {
        std::atomic<std::uint64_t> watch{0};  // layout serial << 32 | source << 30 | index
        std::atomic<std::uint32_t> look{0};   // the discovery thread's current look
        std::atomic<std::uint32_t> sequence{0};
        std::atomic<std::uint64_t> recordedWatch{0};  // what the values below belong to
        std::atomic<std::uint32_t> recordedLook{0};
        std::atomic<float> low{0.0f}, high{0.0f}, last{0.0f};
        std::atomic<std::uint32_t> sends{0};
        std::atomic<std::uint64_t> firstBucket{0};  // the bucket of the watch's first send
        std::array<Bucket, kBuckets> buckets;
    };
    std::array<Track, kTracks> tracks_;
};

}  // namespace bridge::avatar
