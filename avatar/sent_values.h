#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace bridge::avatar {

class AvatarLayout;

// What was sent to one node between two looks: the lowest, highest and last value (a bit as 0 or
// 1), the value current at the earlier look included, and how many sends there were.
struct SentValues {
    float low = 0.0f, high = 0.0f, last = 0.0f;
    std::uint32_t sends = 0;
};

// What the receiver thread sent to a few chosen nodes of the current layout, for the read-back
// check. The discovery thread chooses a node per track (Watch) and takes what was sent since its
// last look (Take); the receiver thread records after every send (Record) with atomic loads and
// stores only: it never waits, locks or allocates, and a node of a layout it does not hold is
// skipped.
class SentValueRecorder {
public:
    static constexpr std::size_t kTracks = 2;
    static constexpr std::uint32_t kNoSlot = UINT32_MAX;

    // Discovery thread: from now on track `track` follows `slot` of the layout whose Serial() is
    // `layoutSerial` (kNoSlot: nothing), in a fresh look.
    void Watch(std::size_t track, std::uint32_t layoutSerial, std::uint32_t slot);
    // Discovery thread: what was sent to the track's node since the last Take or Watch (sends 0:
    // nothing), and a fresh look begins. Nothing when the receiver was writing at every try.
    std::optional<SentValues> Take(std::size_t track);

    // Receiver thread, after each send of `layout`.
    void Record(const AvatarLayout& layout);

private:
    // The receiver writes a track between two odd and even steps of `sequence`; the discovery
    // thread reads it again when the sequence moved meanwhile.
    struct Track {
        std::atomic<std::uint64_t> watch{0};  // layout serial << 32 | slot; serial 0: nothing
        std::atomic<std::uint32_t> look{0};   // the discovery thread's current look
        std::atomic<std::uint32_t> sequence{0};
        std::atomic<std::uint64_t> recordedWatch{0};  // what the values below belong to
        std::atomic<std::uint32_t> recordedLook{0};
        std::atomic<float> low{0.0f}, high{0.0f}, last{0.0f};
        std::atomic<std::uint32_t> sends{0};
    };
    std::array<Track, kTracks> tracks_;
};

}  // namespace bridge::avatar
