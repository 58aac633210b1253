#include "tools/tracking_packets.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "wire/packet_format.h"

namespace bridge::tools {
namespace {

using wire::ReadFloat;
using wire::ReadInt32;

std::vector<float> NumberedWeights(int count) {
    std::vector<float> weights;
    for (int i = 0; i < count; ++i) weights.push_back(static_cast<float>(i + 1) / 100.0f);
    return weights;
}

void ExpectHeader(const std::vector<char>& packet, char type, char extendedWeights) {
    ASSERT_GE(packet.size(), 16u);
    EXPECT_EQ(packet[0], '\x13');
    EXPECT_EQ(packet[1], '\x33');
    EXPECT_EQ(packet[2], type);
    EXPECT_EQ(packet[3], extendedWeights);
    for (int i = 4; i < 16; ++i) EXPECT_EQ(packet[i], 0) << "header byte " << i;
    EXPECT_EQ(wire::CheckHeader(packet.data(), static_cast<int>(packet.size())),
              wire::HeaderCheck::kValid);
}

TEST(TrackingPackets, FacePacketCarriesWeightsAtTheirOffsetsAndZerosElsewhere) {
    for (const auto& [count, extended] : {std::pair{52, false}, {72, true}, {72, false}}) {
        SCOPED_TRACE(testing::Message() << count << " weights, extended " << extended);
        const std::vector<float> weights = NumberedWeights(count);
        const std::vector<char> packet = MakeFacePacket(weights, extended);

        ASSERT_EQ(packet.size(), 912u);
        ExpectHeader(packet, '\x02', extended ? '\x01' : '\x00');
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(ReadFloat(packet.data() + 24 + 4 * i), weights[static_cast<std::size_t>(i)])
                << "weight " << i;
        }
        for (std::size_t i = 16; i < 24; ++i) EXPECT_EQ(packet[i], 0) << "byte " << i;
        for (std::size_t i = 24 + 4 * static_cast<std::size_t>(count); i < 912; ++i) {
            ASSERT_EQ(packet[i], 0) << "byte " << i;
        }
    }
}

TEST(TrackingPackets, FaceWeightsAreWrittenLittleEndianBitForBit) {
    const float weights[] = {0.5f, -1.0f, std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN()};
    const std::vector<char> packet = MakeFacePacket(weights, false);

    const unsigned char half[] = {0x00, 0x00, 0x00, 0x3F};
    EXPECT_EQ(std::memcmp(packet.data() + 24, half, 4), 0);
    EXPECT_EQ(ReadFloat(packet.data() + 28), -1.0f);
    EXPECT_TRUE(std::isinf(ReadFloat(packet.data() + 32)));
    EXPECT_TRUE(std::isnan(ReadFloat(packet.data() + 36)));
}

TEST(TrackingPackets, FacePacketRefusesMoreThan72Weights) {
    const std::vector<float> weights(73, 0.25f);
    EXPECT_THROW(MakeFacePacket(weights, true), std::length_error);
}

TEST(TrackingPackets, BodyPacketHasOneRecordPerRoleWithPatternAfterIt) {
    const std::int32_t roles[] = {0, 1, 2, -2, 0x01020304};
    const std::vector<char> packet = MakeBodyPacket(roles);

    ASSERT_EQ(packet.size(), 16u + 144u * 5u);
    ExpectHeader(packet, '\x04', '\x00');
    ASSERT_EQ(wire::BodyRecordCount(static_cast<int>(packet.size())), 5);
    for (int r = 0; r < 5; ++r) {
        const char* record = packet.data() + 16 + 144 * r;
        EXPECT_EQ(ReadInt32(record), roles[r]) << "record " << r;
        for (int j = 4; j < 144; ++j) ASSERT_EQ(record[j], BodyPatternByte(r, j)) << r << ":" << j;
    }
    const unsigned char lastRole[] = {0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(std::memcmp(packet.data() + 16 + 144 * 4, lastRole, 4), 0);
}

TEST(TrackingPackets, BodyPatternTellsNeighbouringBytesAndRecordsApart) {
    EXPECT_NE(BodyPatternByte(0, 4), BodyPatternByte(0, 5));
    EXPECT_NE(BodyPatternByte(0, 4), BodyPatternByte(1, 4));
    EXPECT_NE(BodyPatternByte(1, 143), BodyPatternByte(2, 143));
}

TEST(TrackingPackets, BodyPacketSizesRunFromHeaderAloneToTheLargestAccepted) {
    EXPECT_EQ(MakeBodyPacket({}).size(), 16u);
    const std::vector<std::int32_t> roles(kMaxBodyRecordsPerPacket, 7);
    const std::vector<char> largest = MakeBodyPacket(roles);
    EXPECT_EQ(largest.size(), 16u + 144u * 28u);
    EXPECT_LE(largest.size(), 4098u);
}

TEST(TrackingPackets, FixedBufferWritersMatchTheAllocatingOnesAndOverwriteEveryByte) {
    const std::vector<float> weights = NumberedWeights(72);
    std::array<char, 912> face;
    face.fill('\x7F');
    WriteFacePacket(face, weights, true);
    EXPECT_EQ(std::vector<char>(face.begin(), face.end()), MakeFacePacket(weights, true));

    const std::int32_t roles[] = {3, 4};
    std::array<char, 600> body;
    body.fill('\x7F');
    ASSERT_EQ(WriteBodyPacket(body, roles), 304u);
    EXPECT_EQ(std::vector<char>(body.begin(), body.begin() + 304), MakeBodyPacket(roles));
    EXPECT_EQ(body[304], '\x7F') << "wrote past the datagram";
}

TEST(TrackingPackets, BodyWriterLeavesTooSmallBufferUntouched) {
    const std::int32_t roles[] = {0, 1};
    std::array<char, 303> body;
    body.fill('\x7F');
    EXPECT_EQ(WriteBodyPacket(body, roles), 0u);
    for (char byte : body) ASSERT_EQ(byte, '\x7F');
}

}  // namespace
}  // namespace bridge::tools
