/*
 * Pins down how datagram bytes are read, using buffers built in memory: which headers are
 * accepted, how many records a size holds, which weight count a flag selects, and the byte order
 * of fields.
 */
#include "wire/packet_format.h"

#include <gtest/gtest.h>

#include <vector>

namespace bridge::wire {
namespace {

// The size must be at least 1, since the first byte is written unconditionally.
std::vector<char> Datagram(int size, unsigned char magic0 = 0x13, unsigned char magic1 = 0x33) {
    std::vector<char> bytes(static_cast<std::size_t>(size), '\x5A');
    bytes[0] = static_cast<char>(magic0);
    if (size > 1) bytes[1] = static_cast<char>(magic1);
    return bytes;
}

TEST(PacketFormat, HeaderCheckRejectsShortDatagramsAndWrongMagic) {
    struct Case {
        int size;
        unsigned char magic0, magic1;
        HeaderCheck expected;
    };
    // Size is judged before magic: 16 zero-magic bytes are too short, not bad magic.
    const Case cases[] = {
        {1, 0x13, 0x33, HeaderCheck::kTooShort},  {16, 0x13, 0x33, HeaderCheck::kTooShort},
        {17, 0x13, 0x33, HeaderCheck::kValid},    {4098, 0x13, 0x33, HeaderCheck::kValid},
        {17, 0x13, 0x34, HeaderCheck::kBadMagic}, {17, 0x33, 0x13, HeaderCheck::kBadMagic},
        {16, 0x00, 0x00, HeaderCheck::kTooShort},
    };
    for (const Case& c : cases) {
        const auto bytes = Datagram(c.size, c.magic0, c.magic1);
        EXPECT_EQ(CheckHeader(bytes.data(), c.size), c.expected) << "size " << c.size;
    }
}

TEST(PacketFormat, BodyRecordCountIgnoresTrailingBytes) {
    // The counts fit 16 leading bytes and 144 per record: 4098 - 16 = 4082 holds 28 records, with
    // 50 bytes left over.
    const std::pair<int, int> cases[] = {{17, 0},  {159, 0}, {160, 1}, {303, 1},
                                         {304, 2}, {447, 2}, {448, 3}, {4098, 28}};
    for (const auto& [size, count] : cases) EXPECT_EQ(BodyRecordCount(size), count) << size;
}

TEST(PacketFormat, ExtendedWeightsByteSelectsWeightCount) {
    auto bytes = Datagram(kFacePacketSize);
    // 0xFF is negative where char is signed, and must still select 72.
    for (const auto& [flag, count] : {std::pair{0, 52}, {1, 72}, {0xFF, 72}}) {
        bytes[3] = static_cast<char>(flag);
        EXPECT_EQ(WeightCountOf(bytes.data()), count) << flag;
    }
}

TEST(PacketFormat, FieldsAreLittleEndian) {
    // Lowest byte first, this is 0xFFFFFFFE, or -2.
    const char role[] = {'\xFE', '\xFF', '\xFF', '\xFF'};
    EXPECT_EQ(ReadInt32(role), -2);
    const char half[] = {0x00, 0x00, 0x00, 0x3F};
    EXPECT_EQ(ReadFloat(half), 0.5f);
}

}  // namespace
}  // namespace bridge::wire
