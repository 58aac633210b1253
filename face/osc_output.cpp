#include "face/osc_output.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

#include <fmt/ranges.h>
#include <osc/OscOutboundPacketStream.h>

namespace bridge::face {

namespace {
constexpr std::size_t kMaxAddressSize = kMaxParameterAddressSize;

void FormAddress(const char* name, char (&address)[kMaxAddressSize]) {
    constexpr std::size_t prefixLength = sizeof kParameterAddressPrefix - 1;
    const std::size_t nameLength = std::min(std::strlen(name), kMaxAddressSize - prefixLength - 1);
    std::memcpy(address, kParameterAddressPrefix, prefixLength);
    std::memcpy(address + prefixLength, name, nameLength);
    address[prefixLength + nameLength] = '\0';
}
}  // namespace

void WriteBigEndianFloat(char* out, float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    out[0] = static_cast<char>(bits >> 24);
    out[1] = static_cast<char>((bits >> 16) & 0xFF);
    out[2] = static_cast<char>((bits >> 8) & 0xFF);
    out[3] = static_cast<char>(bits & 0xFF);
}

std::size_t BundleElementSize(std::size_t addressLength, std::size_t floatCount) {
    // Size field, address and its zero, type tags ("," and one per argument, "T" or "F" for a
    // boolean) and their zero, then the floats; each part padded to four bytes.
    auto padded = [](std::size_t size) { return (size + 3) & ~std::size_t{3}; };
    const std::size_t tags = 1 + std::max<std::size_t>(floatCount, 1) + 1;
    return 4 + padded(addressLength + 1) + padded(tags) + 4 * floatCount;
}

ParameterBundleWriter::ParameterBundleWriter(char* buffer, std::size_t capacity)
    : buffer_(buffer), capacity_(capacity) {}

std::size_t ParameterBundleWriter::Write(std::span<const ExpressionSlot> slots,
                                         std::span<const FloatMessage> messages) {
    if (!SameLayout(slots, messages)) return WriteWhole(slots, messages);
    const Message* message = layout_.data();
    for (const ExpressionSlot& slot : slots) {
        if (!slot.enabled) continue;
        if (slot.valueKind == kBoolValue) {
            buffer_[message->valueOffset] = slot.boolValue ? 'T' : 'F';
        } else {
            WriteBigEndianFloat(buffer_ + message->valueOffset, slot.floatValue);
        }
        ++message;
    }
    for (const FloatMessage& floats : messages) {
        for (std::uint8_t i = 0; i < message->floatCount; ++i) {
            WriteBigEndianFloat(buffer_ + message->valueOffset + 4 * i, floats.values[i]);
        }
        ++message;
    }
    return size_;
}

bool ParameterBundleWriter::SameLayout(std::span<const ExpressionSlot> slots,
                                       std::span<const FloatMessage> messages) const {
    if (!remembered_ || messages.size() != messageCount_ - slotMessageCount_) return false;
    std::size_t count = 0;
    for (const ExpressionSlot& slot : slots) {
        if (!slot.enabled) continue;
        if (count == slotMessageCount_) return false;
        const Message& message = layout_[count++];
        if (slot.name != message.name || slot.valueKind != message.kind) return false;
    }
    if (count != slotMessageCount_) return false;
    for (const FloatMessage& floats : messages) {
        const Message& message = layout_[count++];
        if (floats.address != message.name || floats.count != message.floatCount) return false;
    }
    return true;
}

std::size_t ParameterBundleWriter::WriteWhole(std::span<const ExpressionSlot> slots,
                                              std::span<const FloatMessage> messages) {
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
        // The message ends where the stream does: a float is its last four bytes; a boolean's
        // last four are its type tags ",T" or ",F" and two zeros.
        const bool isBool = slot.valueKind == kBoolValue;
        const std::uint8_t floatCount = isBool ? 0 : 1;
        Remember(count++, {slot.name, slot.valueKind, floatCount,
                           static_cast<std::uint32_t>(stream.Size() - (isBool ? 3u : 4u))});
    }
    slotMessageCount_ = count;
    for (const FloatMessage& floats : messages) {
        stream << osc::BeginMessage(floats.address);
        const std::uint8_t floatCount = std::min<std::uint8_t>(floats.count, kMaxMessageFloats);
        for (std::uint8_t i = 0; i < floatCount; ++i) stream << floats.values[i];
        stream << osc::EndMessage;
        Remember(count++, {floats.address, kFloatValue, floatCount,
                           static_cast<std::uint32_t>(stream.Size() - 4u * floatCount)});
    }
    stream << osc::EndBundle;
    size_ = stream.Size();
    messageCount_ = count;
    remembered_ = count <= layout_.size();
    return size_;
}

void ParameterBundleWriter::Remember(std::size_t index, const Message& message) {
    if (index < layout_.size()) layout_[index] = message;
}

void SendBundle(platform::UdpSender& oscSender, ParameterBundleWriter& writer,
                std::span<const ExpressionSlot> slots, spdlog::logger& log,
                std::span<const FloatMessage> messages) {
    const std::size_t size = writer.Write(slots, messages);
    // The level is fixed while packets flow: ask once per bundle, not once per parameter.
    const bool traceOn = log.should_log(spdlog::level::trace);
    if (traceOn) {
        for (const ExpressionSlot& slot : slots) {
            if (slot.enabled) log.trace("key={:s} valuse={: f}", slot.name, slot.floatValue);
        }
        for (const FloatMessage& floats : messages) {
            const auto floatCount = std::min<std::size_t>(floats.count, kMaxMessageFloats);
            log.trace("key={:s} valuse={: f}", floats.address,
                      fmt::join(floats.values.begin(), floats.values.begin() + floatCount, " "));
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
