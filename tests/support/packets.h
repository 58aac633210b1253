#pragma once
// Stand-in until the shared packet writer lands.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace bridge::tools {
inline std::vector<char> MakeFacePacket(std::span<const float> weights, bool extended) {
    std::vector<char> bytes(912, 0);
    bytes[0] = 0x13; bytes[1] = 0x33; bytes[2] = 2; bytes[3] = extended ? 1 : 0;
    std::memcpy(bytes.data() + 24, weights.data(), weights.size() * 4);
    return bytes;
}
inline std::vector<char> MakeBodyPacket(std::span<const std::int32_t> roles) {
    std::vector<char> bytes(16 + 144 * roles.size(), 0x11);
    bytes[0] = 0x13; bytes[1] = 0x33; bytes[2] = 4;
    for (std::size_t i = 0; i < roles.size(); ++i) std::memcpy(bytes.data() + 16 + 144 * i, &roles[i], 4);
    return bytes;
}
}  // namespace bridge::tools
