/*
 * Lets one thread learn the range, last value and number of values another sends to a watched
 * avatar parameter, without a lock. Watch names the parameter for a track, Record folds in its
 * value after a send, and Take copies the result and opens the next look. Each track has a
 * sequence number that is odd while Record writes; a reader that sees it odd or changed tries
 * again. What Record writes is tagged with the watch and look it belongs to, so Take can tell
 * leftovers from current values.
 */
#include "avatar/sent_values.h"

#include <algorithm>
#include <thread>

#include "avatar/avatar_layout.h"

namespace bridge::avatar {

namespace {
// The receiver's writes take a few stores: a handful of tries always finds a quiet moment.
constexpr int kTakeTries = 64;

// Serial in the high half, slot in the low: serial 3, slot 5 gives 0x300000005. As 0 means no
// watch, slot 0 can be watched only under a nonzero serial.
std::uint64_t WatchOf(std::uint32_t layoutSerial, std::uint32_t slot) {
    return slot == SentValueRecorder::kNoSlot
               ? 0
               : static_cast<std::uint64_t>(layoutSerial) << 32 | slot;
}
}  // namespace

void SentValueRecorder::Watch(std::size_t track, std::uint32_t layoutSerial, std::uint32_t slot) {
    Track& t = tracks_[track];
    t.watch.store(WatchOf(layoutSerial, slot), std::memory_order_release);
    // A new look, even for the same parameter, makes Record start a fresh range.
    t.look.fetch_add(1, std::memory_order_release);
}

std::optional<SentValues> SentValueRecorder::Take(std::size_t track) {
    Track& t = tracks_[track];
    // Only this thread writes these two.
    const std::uint64_t watch = t.watch.load(std::memory_order_relaxed);
    const std::uint32_t look = t.look.load(std::memory_order_relaxed);
    for (int attempt = 0; attempt < kTakeTries; ++attempt) {
        const std::uint32_t before = t.sequence.load(std::memory_order_acquire);
        if ((before & 1u) != 0) {
            std::this_thread::yield();
            continue;
        }
        const std::uint64_t recordedWatch = t.recordedWatch.load(std::memory_order_relaxed);
        const std::uint32_t recordedLook = t.recordedLook.load(std::memory_order_relaxed);
        SentValues values{
            t.low.load(std::memory_order_relaxed), t.high.load(std::memory_order_relaxed),
            t.last.load(std::memory_order_relaxed), t.sends.load(std::memory_order_relaxed)};
        // Keeps the field reads before the second load of the sequence; otherwise a half-written
        // set could pass.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (t.sequence.load(std::memory_order_relaxed) != before) continue;
        // Reached only with a consistent copy; when Take gives up, the look stays open and its
        // range keeps growing.
        t.look.store(look + 1, std::memory_order_release);
        if (watch == 0 || recordedWatch != watch || recordedLook != look) return SentValues{};
        return values;
    }
    return std::nullopt;
}

void SentValueRecorder::Record(const AvatarLayout& layout) {
    for (Track& t : tracks_) {
        const std::uint64_t watch = t.watch.load(std::memory_order_acquire);
        const auto slot = static_cast<std::uint32_t>(watch);
        // A watch set for another layout is passed over, as its slot could name a different
        // parameter here.
        if (watch == 0 || watch >> 32 != layout.Serial() || slot >= layout.ParameterCount()) {
            continue;
        }
        const float value = layout.SentValue(slot);
        const std::uint32_t look = t.look.load(std::memory_order_acquire);
        // Only this thread writes what follows, so its own relaxed loads see its last stores.
        const std::uint32_t sequence = t.sequence.load(std::memory_order_relaxed);
        t.sequence.store(sequence + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        if (t.recordedLook.load(std::memory_order_relaxed) != look ||
            t.recordedWatch.load(std::memory_order_relaxed) != watch) {
            // A look starts from the value that stood at its beginning: the one last sent there.
            const bool sameNode = t.recordedWatch.load(std::memory_order_relaxed) == watch &&
                                  t.sends.load(std::memory_order_relaxed) > 0;
            // With 0.2 last sent and 0.7 now, the new look spans 0.2 to 0.7 with one send.
            const float start = sameNode ? t.last.load(std::memory_order_relaxed) : value;
            t.low.store(start, std::memory_order_relaxed);
            t.high.store(start, std::memory_order_relaxed);
            t.sends.store(0, std::memory_order_relaxed);
            t.recordedLook.store(look, std::memory_order_relaxed);
            t.recordedWatch.store(watch, std::memory_order_relaxed);
        }
        t.low.store(std::min(t.low.load(std::memory_order_relaxed), value),
                    std::memory_order_relaxed);
        t.high.store(std::max(t.high.load(std::memory_order_relaxed), value),
                     std::memory_order_relaxed);
        t.last.store(value, std::memory_order_relaxed);
        t.sends.store(t.sends.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        t.sequence.store(sequence + 2, std::memory_order_release);
    }
}

}  // namespace bridge::avatar
