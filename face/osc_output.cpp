#include "face/osc_output.h"

#include <cstring>
#include <string_view>

#include <osc/OscOutboundPacketStream.h>

namespace bridge::face {

namespace {
// Longest address: the prefix and the longest parameter name, with room to spare.
constexpr std::size_t kMaxAddressSize = 64;

void FormAddress(const char* name, char (&address)[kMaxAddressSize]) {
    constexpr std::size_t prefixLength = sizeof kParameterAddressPrefix - 1;
    const std::size_t nameLength = std::min(std::strlen(name), kMaxAddressSize - prefixLength - 1);
    std::memcpy(address, kParameterAddressPrefix, prefixLength);
    std::memcpy(address + prefixLength, name, nameLength);
    address[prefixLength + nameLength] = '\0';
}
}  // namespace

void SendParameterBundle(tracking::UdpSender& oscSender, std::span<const ExpressionSlot> slots,
                         std::int32_t mergeType, spdlog::logger& log) {
    char* buffer = oscSender.PacketBuffer();
    std::memset(buffer, 0, tracking::UdpSender::kPacketBufferSize);
    osc::OutboundPacketStream stream(buffer, tracking::UdpSender::kPacketBufferSize);
    stream << osc::BeginBundleImmediate;
    if (mergeType != 0 && mergeType != 3) return;

    char address[kMaxAddressSize];
    for (const ExpressionSlot& slot : slots) {
        if (!slot.enabled) continue;
        FormAddress(slot.name, address);
        stream << osc::BeginMessage(address);
        if (slot.valueKind == kBoolValue) {
            stream << slot.boolValue;
        } else {
            stream << slot.floatValue;
        }
        stream << osc::EndMessage;
        log.trace("key={:s} valuse={: f}", slot.name, slot.floatValue);
    }
    stream << osc::EndBundle;
    oscSender.Send(stream.Data(), stream.Size());
    log.trace(std::string_view(buffer));
}

}  // namespace bridge::face
