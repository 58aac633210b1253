#pragma once

// The packets of one target in one measurement, and where each carries its phase's tag and its
// sequence number, for the senders that write them and the collector that reads them back.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "load_tool/load_tool.h"
#include "wire/packet_format.h"

namespace bridge::load {

// The phase's tag and the packet's sequence number travel in bytes the bridge does not interpret:
// face weights 0 and 1 (whole numbers below 2^24, exact as floats) and the filler of the first
// body record, just after its role.
inline constexpr int kBodyTagOffset = wire::kPacketHeaderSize + 4;
inline constexpr int kBodySequenceOffset = wire::kPacketHeaderSize + 8;
inline constexpr std::uint32_t kLargestTag = (1u << 24) - 1;

// The packets of one target in one measurement: send and arrival times indexed by sequence
// number, an arrival time 0 until the packet arrives.
struct Phase {
    std::uint32_t tag = 0;
    std::vector<Nanoseconds> sent;
    std::vector<Nanoseconds> arrived;
    std::atomic<std::uint64_t> arrivals{0};
    std::atomic<Nanoseconds> lastArrival{0};
};

// Targets measured at once: one, or the bridge and the relay together.
inline constexpr std::size_t kMostPhases = 2;

}  // namespace bridge::load
