#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "wire/packet_format.h"

// Writes TrackingPackets as the headset's companion application sends them, for the simulator,
// the tests and the load tool. Bytes that the bridge does not interpret are zero, except in body
// records, which carry a recognisable pattern so that a forwarded copy can be checked byte for
// byte.
namespace bridge::tools {

// Most body records that fit the largest datagram the bridge accepts (4098 bytes): 28.
inline constexpr int kMaxBodyRecordsPerPacket =
    (4098 - wire::kPacketHeaderSize) / wire::kBodyRecordSize;

// A 912-byte face packet: header 13 33 02, byte 3 = `extended` (0 or 1), weight i little-endian at
// datagram offset 24 + 4i. `weights` holds at most 72 values (usually 52 or 72); more throw
// std::length_error. `extended` is written as given, whatever the number of weights.
std::vector<char> MakeFacePacket(std::span<const float> weights, bool extended);

// A body packet of 16 + 144 * roles.size() bytes: header 13 33 04, then one record per role whose
// first 4 bytes are the role, little-endian, and whose byte j (4 <= j < 144) is BodyPatternByte.
std::vector<char> MakeBodyPacket(std::span<const std::int32_t> roles);

// The filler of byte `offset` (4 to 143) of body record `record`: differs between neighbouring
// bytes and between records, so a shifted or truncated copy shows.
constexpr char BodyPatternByte(int record, int offset) {
    return static_cast<char>((offset + 16 * record) & 0xFF);
}

// Allocation-free forms of the two writers, for senders that run in a tight loop. They write the
// whole datagram into `out`, every byte of it.
void WriteFacePacket(std::span<char, wire::kFacePacketSize> out, std::span<const float> weights,
                     bool extended);
// Returns the datagram's size, or 0 (writing nothing) when `out` is too small for it.
std::size_t WriteBodyPacket(std::span<char> out, std::span<const std::int32_t> roles);

}  // namespace bridge::tools
