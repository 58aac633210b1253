/*
 * Passes what the receiver thread sends to a few watched nodes over to the discovery thread
 * without a lock. The watched node is packed into one atomic word, which Record unpacks to find
 * the node's value in a frame and folds into running extremes and a ring of time buckets. Take and
 * Range read these back, retrying when a write overlaps. The discovery thread writes only the
 * watch and the look; the receiver writes the rest, so each field has a single writer.
 */
#include "avatar/sent_values.h"

#include <algorithm>
#include <thread>

#include "avatar/avatar_layout.h"

namespace bridge::avatar {

namespace {
// The receiver's writes take a few stores: a handful of tries always finds a quiet moment.
constexpr int kTakeTries = 64;
// The low 30 bits hold the index and the next two the source, which leaves the upper 32 for the
// layout serial.
constexpr std::uint32_t kIndexBits = 30;

// Packing all three into one word lets the receiver load them together, never a new serial with an
// old index. For serial 5, source 2 and index 7 the word is 5 << 32 | 2 << 30 | 7. No node, or an
// index that would spill into the source bits, gives 0, which Record skips.
std::uint64_t WatchOf(std::uint32_t layoutSerial, std::optional<SentAt> at) {
    if (!at || at->index >= (1u << kIndexBits)) return 0;
    return static_cast<std::uint64_t>(layoutSerial) << 32 |
           static_cast<std::uint64_t>(at->source) << kIndexBits | at->index;
}

// From 1, so that 0 says "nothing".
std::uint64_t BucketOf(SentValueRecorder::Clock::time_point time) {
    const auto since = time.time_since_epoch();
    // A negative count would wrap to a huge number in the unsigned cast, so such times share the
    // first bucket.
    if (since.count() < 0) return 1;
    // The division drops the remainder: 250 ms / 100 ms is 2, so the number is 3.
    return static_cast<std::uint64_t>(since / SentValueRecorder::kBucket) + 1;
}

// The value the frame sent to the node at `at`, if it sent one.
std::optional<float> ValueSent(const SentFrame& frame, SentSource source, std::uint32_t index) {
    switch (source) {
        case SentSource::kLayout:
            if (!frame.layoutSent || index >= frame.layout.ParameterCount()) return std::nullopt;
            return frame.layout.SentValue(index);
        case SentSource::kUnifiedFloats:
            if (index >= frame.unifiedFloats.size()) return std::nullopt;
            return frame.unifiedFloats[index];
        case SentSource::kFaceBundle:
            if (index >= frame.faceBundle.size() || !frame.faceBundle[index].enabled) {
                return std::nullopt;
            }
            return frame.faceBundle[index].floatValue;
    }
    return std::nullopt;
}
}  // namespace

void SentValueRecorder::Watch(std::size_t track, std::uint32_t layoutSerial,
                              std::optional<SentAt> at) {
    Track& t = tracks_[track];
    t.watch.store(WatchOf(layoutSerial, at), std::memory_order_release);
    // Stepped after the watch is stored, so a receiver that sees the new look and then loads the
    // watch again sees the new node too. The step also begins a fresh look when the same node is
    // chosen twice.
    t.look.fetch_add(1, std::memory_order_release);
}

namespace {
// Runs `read` over a track between two even, equal steps of its sequence, so that it sees no
// write of the receiver half done; nothing when the receiver was writing at every try.
template <typename Read>
auto ReadWhole(const std::atomic<std::uint32_t>& sequence, Read read)
    -> std::optional<decltype(read())> {
    for (int attempt = 0; attempt < kTakeTries; ++attempt) {
        const std::uint32_t before = sequence.load(std::memory_order_acquire);
        // An odd sequence means that Record is in the middle of this track.
        if ((before & 1u) != 0) {
            std::this_thread::yield();
            continue;
        }
        auto values = read();
        // Keeps the loads made by `read` ahead of the second load of the sequence; otherwise a
        // change during the read could go unnoticed.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence.load(std::memory_order_relaxed) == before) return values;
    }
    return std::nullopt;
}
}  // namespace

std::optional<SentValues> SentValueRecorder::Take(std::size_t track) {
    Track& t = tracks_[track];
    // Only this thread writes these two.
    const std::uint64_t watch = t.watch.load(std::memory_order_relaxed);
    const std::uint32_t look = t.look.load(std::memory_order_relaxed);
    const std::optional<SentValues> values = ReadWhole(t.sequence, [&] {
        // A mismatch means that nothing has been recorded for this node in this look. The result
        // is then a SentValues with sends 0, not an empty optional, which stands for a failed
        // read.
        const bool ofThisLook = watch != 0 &&
                                t.recordedWatch.load(std::memory_order_relaxed) == watch &&
                                t.recordedLook.load(std::memory_order_relaxed) == look;
        return ofThisLook ? SentValues{t.low.load(std::memory_order_relaxed),
                                       t.high.load(std::memory_order_relaxed),
                                       t.last.load(std::memory_order_relaxed),
                                       t.sends.load(std::memory_order_relaxed)}
                          : SentValues{};
    });
    // The look advances only after a whole read, so a failed Take loses nothing: the next one
    // still covers the same sends.
    if (values) t.look.store(look + 1, std::memory_order_release);
    return values;
}

// Works in whole buckets, so the result can include values held just outside the span: a `from` at
// 1250 ms takes in bucket 13, which begins at 1200 ms.
std::optional<SentRange> SentValueRecorder::Range(std::size_t track, Clock::time_point from,
                                                  Clock::time_point to) {
    Track& t = tracks_[track];
    const std::uint64_t watch = t.watch.load(std::memory_order_relaxed);
    const std::uint64_t first = BucketOf(from), last = BucketOf(to);
    // Numbers 32 apart share a slot: buckets 10 to 41 fit in the ring, but 42 would take the slot
    // of 10.
    if (watch == 0 || last < first || last - first >= kBuckets) return std::nullopt;
    const std::optional<std::optional<SentRange>> range = ReadWhole(t.sequence, [&] {
        std::optional<SentRange> held;
        // The first send must lie in a bucket before the span's first one, since what the node
        // held before that send is unknown.
        if (t.recordedWatch.load(std::memory_order_relaxed) != watch ||
            t.firstBucket.load(std::memory_order_relaxed) >= first) {
            return held;
        }
        for (std::uint64_t number = first; number <= last; ++number) {
            const Bucket& bucket = t.buckets[number % kBuckets];
            // The slot holds another lap's bucket, or none, because nothing was sent in this one.
            // Skipping it loses no value, as the next bucket with a send starts from the value
            // that stood.
            if (bucket.number.load(std::memory_order_relaxed) != number) continue;
            const float low = bucket.low.load(std::memory_order_relaxed);
            const float high = bucket.high.load(std::memory_order_relaxed);
            held = held ? SentRange{std::min(held->low, low), std::max(held->high, high)}
                        : SentRange{low, high};
        }
        return held;
    });
    // Folds both kinds of empty into one: no whole read, and a span that is not known.
    return range.value_or(std::nullopt);
}

void SentValueRecorder::Record(const SentFrame& frame) {
    const std::uint64_t bucketNumber = BucketOf(frame.time);
    for (Track& t : tracks_) {
        const std::uint64_t watch = t.watch.load(std::memory_order_acquire);
        // A watch set for another avatar's layout must not pick up this frame's values, as the
        // same index may mean a different node there.
        if (watch == 0 || watch >> 32 != frame.layout.Serial()) continue;
        const auto source = static_cast<SentSource>((watch >> kIndexBits) & 3u);
        const auto index = static_cast<std::uint32_t>(watch & ((1u << kIndexBits) - 1));
        const std::optional<float> sent = ValueSent(frame, source, index);
        if (!sent) continue;
        const float value = *sent;
        const std::uint32_t look = t.look.load(std::memory_order_acquire);
        // Only this thread writes what follows, so its own relaxed loads see its last stores.
        const std::uint32_t sequence = t.sequence.load(std::memory_order_relaxed);
        // Makes the sequence odd before any value changes; the release fence below keeps the later
        // stores from being seen ahead of it.
        t.sequence.store(sequence + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        const bool sameNode = t.recordedWatch.load(std::memory_order_relaxed) == watch;
        // The value that stood before this send: the one last sent there.
        const float standing = sameNode ? t.last.load(std::memory_order_relaxed) : value;
        if (!sameNode) {
            // The buckets still hold the former node's values, and their numbers could fall within
            // a span asked for the new one.
            for (Bucket& bucket : t.buckets) bucket.number.store(0, std::memory_order_relaxed);
            t.firstBucket.store(bucketNumber, std::memory_order_relaxed);
        }
        // With 0.2 last sent before a Take and 0.8 sent after it, the new look ends up with low
        // 0.2, high 0.8, last 0.8 and sends 1.
        if (!sameNode || t.recordedLook.load(std::memory_order_relaxed) != look) {
            // A look starts from the value that stood at its beginning.
            t.low.store(standing, std::memory_order_relaxed);
            t.high.store(standing, std::memory_order_relaxed);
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
        // A bucket also starts from the value that stood, so that a span holds it too.
        Bucket& bucket = t.buckets[bucketNumber % kBuckets];
        // The slot is reused from an earlier lap, or empty, so its old extremes are replaced
        // rather than widened.
        if (bucket.number.load(std::memory_order_relaxed) != bucketNumber) {
            bucket.low.store(standing, std::memory_order_relaxed);
            bucket.high.store(standing, std::memory_order_relaxed);
            bucket.number.store(bucketNumber, std::memory_order_relaxed);
        }
        bucket.low.store(std::min(bucket.low.load(std::memory_order_relaxed), value),
                         std::memory_order_relaxed);
        bucket.high.store(std::max(bucket.high.load(std::memory_order_relaxed), value),
                          std::memory_order_relaxed);
        // Even again, and stored with release so that a reader who sees this number also sees all
        // the values written before it.
        t.sequence.store(sequence + 2, std::memory_order_release);
    }
}

}  // namespace bridge::avatar
