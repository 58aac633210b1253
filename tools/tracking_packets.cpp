#include "tools/tracking_packets.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace bridge::tools {

namespace {
void WriteLittleEndian(char* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void WriteHeader(char* out, tracking::PacketType type, bool extended) {
    std::fill_n(out, tracking::kPacketHeaderSize, '\0');
    out[0] = static_cast<char>(tracking::kMagic[0]);
    out[1] = static_cast<char>(tracking::kMagic[1]);
    out[2] = static_cast<char>(type);
    out[3] = extended ? '\1' : '\0';
}

std::size_t BodyPacketSize(std::size_t recordCount) {
    return tracking::kPacketHeaderSize + recordCount * tracking::kBodyRecordSize;
}
}  // namespace

void WriteFacePacket(std::span<char, tracking::kFacePacketSize> out, std::span<const float> weights,
                     bool extended) {
    if (weights.size() > tracking::kExtendedWeightCount) {
        throw std::length_error("a face packet carries at most 72 weights");
    }
    std::fill(out.begin(), out.end(), '\0');
    WriteHeader(out.data(), tracking::kFacePacket, extended);
    char* weightBytes = out.data() + tracking::kWeightsOffset;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        WriteLittleEndian(weightBytes + 4 * i, std::bit_cast<std::uint32_t>(weights[i]));
    }
}

std::size_t WriteBodyPacket(std::span<char> out, std::span<const std::int32_t> roles) {
    const std::size_t size = BodyPacketSize(roles.size());
    if (out.size() < size) return 0;
    WriteHeader(out.data(), tracking::kBodyPacket, false);
    for (std::size_t r = 0; r < roles.size(); ++r) {
        char* record = out.data() + tracking::kPacketHeaderSize + r * tracking::kBodyRecordSize;
        WriteLittleEndian(record, static_cast<std::uint32_t>(roles[r]));
        for (int j = 4; j < tracking::kBodyRecordSize; ++j) {
            record[j] = BodyPatternByte(static_cast<int>(r), j);
        }
    }
    return size;
}

std::vector<char> MakeFacePacket(std::span<const float> weights, bool extended) {
    std::vector<char> packet(tracking::kFacePacketSize);
    WriteFacePacket(std::span<char, tracking::kFacePacketSize>(packet), weights, extended);
    return packet;
}

std::vector<char> MakeBodyPacket(std::span<const std::int32_t> roles) {
    std::vector<char> packet(BodyPacketSize(roles.size()));
    WriteBodyPacket(packet, roles);
    return packet;
}

}  // namespace bridge::tools
