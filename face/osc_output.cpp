#include "face/osc_output.h"

#include <bit>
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

// OSC numbers are big-endian; the float's bits go unchanged, NaN payloads included.
void WriteBigEndianFloat(char* out, float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    out[0] = static_cast<char>(bits >> 24);
    out[1] = static_cast<char>((bits >> 16) & 0xFF);
    out[2] = static_cast<char>((bits >> 8) & 0xFF);
    out[3] = static_cast<char>(bits & 0xFF);
}
}  // namespace

ParameterBundleWriter::ParameterBundleWriter(char* buffer, std::size_t capacity)
    : buffer_(buffer), capacity_(capacity) {}

std::size_t ParameterBundleWriter::Write(std::span<const ExpressionSlot> slots) {
    if (!SameLayout(slots)) return WriteWhole(slots);
    const Message* message = layout_.data();
    for (const ExpressionSlot& slot : slots) {
        if (!slot.enabled) continue;
        if (slot.valueKind != kBoolValue) {
            WriteBigEndianFloat(buffer_ + message->floatOffset, slot.floatValue);
        }
        ++message;
    }
    return size_;
}

bool ParameterBundleWriter::SameLayout(std::span<const ExpressionSlot> slots) const {
    if (!remembered_) return false;
    std::size_t count = 0;
    for (const ExpressionSlot& slot : slots) {
        if (!slot.enabled) continue;
        if (count == messageCount_) return false;
        const Message& message = layout_[count++];
        if (slot.name != message.name || slot.valueKind != message.kind) return false;
        if (slot.valueKind == kBoolValue && slot.boolValue != message.boolValue) return false;
    }
    return count == messageCount_;
}

std::size_t ParameterBundleWriter::WriteWhole(std::span<const ExpressionSlot> slots) {
    remembered_ = false;
    // No clearing of the buffer first: OutboundPacketStream writes every byte that it counts in
    // Size(), strings with their terminating zero and padding included. A test holds it to that
    // by writing over a buffer full of garbage.
    osc::OutboundPacketStream stream(buffer_, capacity_);
    stream << osc::BeginBundleImmediate;
    std::size_t count = 0;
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
        // A float is the last 4 bytes of its message, and the message ends where the stream does.
        if (count < layout_.size()) {
            layout_[count] = {slot.name, slot.valueKind, slot.boolValue,
                              static_cast<std::uint32_t>(stream.Size() - 4)};
        }
        ++count;
    }
    stream << osc::EndBundle;
    size_ = stream.Size();
    messageCount_ = count;
    remembered_ = count <= layout_.size();
    return size_;
}

void SendParameterBundle(platform::UdpSender& oscSender, ParameterBundleWriter& writer,
                         std::span<const ExpressionSlot> slots, std::int32_t mergeType,
                         spdlog::logger& log) {
    if (mergeType != 0 && mergeType != 3) return;
    const std::size_t size = writer.Write(slots);
    // The level is fixed while packets flow: ask once per bundle, not once per parameter.
    const bool traceOn = log.should_log(spdlog::level::trace);
    if (traceOn) {
        for (const ExpressionSlot& slot : slots) {
            if (slot.enabled) log.trace("key={:s} valuse={: f}", slot.name, slot.floatValue);
        }
    }
    oscSender.Send(writer.Data(), size);
    if (traceOn) log.trace(std::string_view(writer.Data()));
}

void SendParameterBundle(platform::UdpSender& oscSender, std::span<const ExpressionSlot> slots,
                         std::int32_t mergeType, spdlog::logger& log) {
    ParameterBundleWriter writer(oscSender.PacketBuffer(), platform::UdpSender::kPacketBufferSize);
    SendParameterBundle(oscSender, writer, slots, mergeType, log);
}

}  // namespace bridge::face
