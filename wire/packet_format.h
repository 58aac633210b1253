#pragma once

#include <cstddef>
#include <cstdint>

// The TrackingPacket datagrams that the headset's companion application sends: a 16-byte header
// (magic 0x13 0x33, PacketType, extendedWeights, 12 uninterpreted bytes) and a payload. All
// multi-byte values are little-endian.
namespace bridge::wire {

inline constexpr int kTrackingPort = 29765;

inline constexpr int kPacketHeaderSize = 16;
inline constexpr unsigned char kMagic[2] = {0x13, 0x33};

enum PacketType : std::uint8_t {
    kDriverPacket = 1,  // not interpreted; forwarded to the driver
    kFacePacket = 2,
    kBodyPacket = 4,
};

// A face packet: the header and one 896-byte FaceRecord whose weights start 8 bytes in.
inline constexpr int kFacePacketSize = 912;
inline constexpr int kFaceRecordSize = kFacePacketSize - kPacketHeaderSize;
inline constexpr int kWeightsOffset = kPacketHeaderSize + 8;
inline constexpr int kBaseWeightCount = 52;
inline constexpr int kExtendedWeightCount = 72;

// A body packet: a run of 144-byte BodyRecords, each opening with its signed 32-bit role.
inline constexpr int kBodyRecordSize = 144;
inline constexpr int kMaxBodyRecords = 12;

enum class HeaderCheck { kValid, kTooShort, kBadMagic };

// Checks what every TrackingPacket must have: more bytes than the header, and the magic bytes.
HeaderCheck CheckHeader(const char* datagram, int size);

inline std::uint8_t PacketTypeOf(const char* datagram) {
    return static_cast<std::uint8_t>(datagram[2]);
}

// 72 when the header's extendedWeights byte is non-zero, else 52.
inline int WeightCountOf(const char* datagram) {
    return datagram[3] != 0 ? kExtendedWeightCount : kBaseWeightCount;
}

// Whole BodyRecords in a datagram of `size` bytes; trailing bytes do not count.
inline int BodyRecordCount(int size) { return (size - kPacketHeaderSize) / kBodyRecordSize; }

std::int32_t ReadInt32(const char* bytes);
float ReadFloat(const char* bytes);

}  // namespace bridge::wire
