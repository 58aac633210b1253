/*
 * Checks a datagram's header and decodes little-endian numbers at any alignment, on little- and
 * big-endian hosts alike.
 */
#include "wire/packet_format.h"

#include <bit>
#include <cstring>

namespace bridge::wire {

HeaderCheck CheckHeader(const char* datagram, int size) {
    // A bare 16-byte header fails too: 17 bytes is the least that passes, which keeps the reads
    // below in bounds.
    if (size <= kPacketHeaderSize) return HeaderCheck::kTooShort;
    if (static_cast<unsigned char>(datagram[0]) != kMagic[0] ||
        static_cast<unsigned char>(datagram[1]) != kMagic[1]) {
        return HeaderCheck::kBadMagic;
    }
    return HeaderCheck::kValid;
}

std::int32_t ReadInt32(const char* bytes) {
    std::uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
    return static_cast<std::int32_t>(value);
}

float ReadFloat(const char* bytes) { return std::bit_cast<float>(ReadInt32(bytes)); }

}  // namespace bridge::wire
