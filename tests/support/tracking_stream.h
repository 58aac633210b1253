#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/udp_sink.h"
#include "tools/tracking_packets.h"

// Numbered TrackingPackets for long streams, so that a receiver can tell which ones arrived.
namespace bridge::fixtures {

inline constexpr int kTrackingPort = 29765;

// A body packet whose records all carry `sequence` as their role.
inline Datagram NumberedBodyPacket(std::int32_t sequence, std::size_t records = 3) {
    return tools::MakeBodyPacket(std::vector<std::int32_t>(records, sequence));
}

// The role of the first record: the number of a NumberedBodyPacket.
inline std::optional<std::int32_t> BodyPacketNumber(const Datagram& bytes) {
    if (bytes.size() < 20 || bytes[2] != 4) return std::nullopt;
    std::int32_t role;
    std::memcpy(&role, bytes.data() + 16, sizeof role);
    return role;
}

// A 72-weight face packet whose first weight is `sequence`; floats hold whole numbers exactly up
// to 2^24, hours of packets at a thousand a second.
inline Datagram NumberedFacePacket(std::int32_t sequence) {
    std::vector<float> weights(72);
    weights[0] = static_cast<float>(sequence);
    for (std::size_t i = 1; i < weights.size(); ++i) weights[i] = static_cast<float>(i) / 128.0f;
    return tools::MakeFacePacket(weights, true);
}

// A valid type-1 packet, which every MergeType forwards to the driver and no stream packet is.
inline Datagram DriverPacket() {
    Datagram bytes(100, '\x21');
    bytes[0] = 0x13;
    bytes[1] = 0x33;
    bytes[2] = 1;
    return bytes;
}

// Sends `probe` to the bridge until `sink` receives it: the bridge forwards there now. Clears the
// sink afterwards.
inline bool ForwardsTo(UdpSink& sink, const Datagram& probe) {
    using namespace std::chrono_literals;
    const bool seen = WaitUntil(
        [&] {
            SendDatagram(kTrackingPort, probe);
            return sink.Receive(20ms).has_value();
        },
        10s);
    sink.Drain(100ms);
    return seen;
}

// Calls `send(i)` for i = 0, 1, ... `count` - 1 at a steady rate, sleeping between calls.
template <typename Send>
void SendPaced(int count, std::chrono::microseconds interval, Send send) {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        send(i);
        next += interval;
        std::this_thread::sleep_until(next);
    }
}

}  // namespace bridge::fixtures
