#include "tools/tracking_packets.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace bridge::tools {

namespace {
void WriteLittleEndian(char* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void WriteHeader(char* out, wire::PacketType type, bool extended) {
    std::fill_n(out, wire::kPacketHeaderSize, '\0');
    out[0] = static_cast<char>(wire::kMagic[0]);
    out[1] = static_cast<char>(wire::kMagic[1]);
    out[2] = static_cast<char>(type);
    out[3] = extended ? '\1' : '\0';
}

std::size_t BodyPacketSize(std::size_t recordCount) {
    return wire::kPacketHeaderSize + recordCount * wire::kBodyRecordSize;
}
}  // namespace

void WriteFacePacket(std::span<char, wire::kFacePacketSize> out, std::span<const float> weights,
                     bool extended) {
    if (weights.size() > wire::kExtendedWeightCount) {
        throw std::length_error("a face packet carries at most 72 weights");
    }
    std::fill(out.begin(), out.end(), '\0');
    WriteHeader(out.data(), wire::kFacePacket, extended);
    char* weightBytes = out.data() + wire::kWeightsOffset;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        WriteLittleEndian(weightBytes + 4 * i, std::bit_cast<std::uint32_t>(weights[i]));
    }
}

std::size_t WriteBodyPacket(std::span<char> out, std::span<const std::int32_t> roles) {
    const std::size_t size = BodyPacketSize(roles.size());
    if (out.size() < size) return 0;
    WriteHeader(out.data(), wire::kBodyPacket, false);
    for (std::size_t r = 0; r < roles.size(); ++r) {
        char* record = out.data() + wire::kPacketHeaderSize + r * wire::kBodyRecordSize;
        WriteLittleEndian(record, static_cast<std::uint32_t>(roles[r]));
        for (int j = 4; j < wire::kBodyRecordSize; ++j) {
            record[j] = BodyPatternByte(static_cast<int>(r), j);
        }
    }
    return size;
}

std::vector<char> MakeFacePacket(std::span<const float> weights, bool extended) {
    std::vector<char> packet(wire::kFacePacketSize);
    WriteFacePacket(std::span<char, wire::kFacePacketSize>(packet), weights, extended);
    return packet;
}

std::vector<char> MakeBodyPacket(std::span<const std::int32_t> roles) {
    std::vector<char> packet(BodyPacketSize(roles.size()));
    WriteBodyPacket(packet, roles);
    return packet;
}

}  // namespace bridge::tools
