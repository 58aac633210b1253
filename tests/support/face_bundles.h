#pragma once

#include <gtest/gtest.h>
#include <osc/OscOutboundPacketStream.h>
#include <osc/OscReceivedElements.h>

#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "face/expression_table.h"
#include "face/osc_output.h"
#include "platform/udp_sender.h"
#include "support/udp_sink.h"
#include "tools/tracking_packets.h"

// Face packets built from weights by name, and OSC bundles read back with oscpack's receiving
// side, which shares no code with the writer under test.
namespace bridge::fixtures {

// One message of a bundle: its address, type tags and float arguments (0 for other types).
struct ParsedMessage {
    std::string address;
    std::string typeTags;
    std::vector<float> floats;
    std::vector<std::uint8_t> blob;  // the last blob argument's bytes
};

inline std::vector<ParsedMessage> ParseBundle(const Datagram& bytes) {
    const osc::ReceivedPacket packet(bytes.data(),
                                     static_cast<osc::osc_bundle_element_size_t>(bytes.size()));
    EXPECT_TRUE(packet.IsBundle());
    const osc::ReceivedBundle bundle(packet);
    std::vector<ParsedMessage> messages;
    for (auto element = bundle.ElementsBegin(); element != bundle.ElementsEnd(); ++element) {
        EXPECT_TRUE(element->IsMessage());
        const osc::ReceivedMessage message(*element);
        ParsedMessage& parsed = messages.emplace_back();
        parsed.address = message.AddressPattern();
        for (auto argument = message.ArgumentsBegin(); argument != message.ArgumentsEnd();
             ++argument) {
            parsed.typeTags += argument->TypeTag();
            parsed.floats.push_back(argument->IsFloat() ? argument->AsFloat() : 0.0f);
            if (argument->IsBlob()) {
                const void* data = nullptr;
                osc::osc_bundle_element_size_t size = 0;
                argument->AsBlob(data, size);
                const auto* bytes = static_cast<const std::uint8_t*>(data);
                parsed.blob.assign(bytes, bytes + size);
            }
        }
    }
    return messages;
}

// A face packet whose named weights have the given values and all others 0.
inline Datagram FaceByName(const std::map<std::string, float>& named, bool extended = true) {
    std::vector<float> weights(72, 0.0f);
    for (const auto& [name, value] : named) {
        const auto& names = face::kExpressionNames;
        const auto found = std::find_if(names.begin(), names.end(),
                                        [&](const char* candidate) { return name == candidate; });
        EXPECT_NE(found, names.end()) << name;
        if (found != names.end()) weights[static_cast<std::size_t>(found - names.begin())] = value;
    }
    return tools::MakeFacePacket(weights, extended);
}

// The bundle for `slots` and then `messages` as oscpack writes it into a zeroed buffer, one
// message after another: what every bundle must equal byte for byte, however it was made.
inline Datagram ReferenceBundle(std::span<const face::ExpressionSlot> slots,
                                std::span<const face::FloatMessage> messages = {}) {
    std::vector<char> buffer(platform::UdpSender::kPacketBufferSize, '\0');
    osc::OutboundPacketStream stream(buffer.data(), buffer.size());
    stream << osc::BeginBundleImmediate;
    for (const face::ExpressionSlot& slot : slots) {
        if (!slot.enabled) continue;
        stream << osc::BeginMessage(
            (std::string(face::kParameterAddressPrefix) + slot.name).c_str());
        if (slot.valueKind == face::kBoolValue) {
            stream << slot.boolValue;
        } else {
            stream << slot.floatValue;
        }
        stream << osc::EndMessage;
    }
    for (const face::FloatMessage& message : messages) {
        stream << osc::BeginMessage(message.address);
        for (std::size_t i = 0; i < message.count; ++i) stream << message.values[i];
        stream << osc::EndMessage;
    }
    stream << osc::EndBundle;
    return Datagram(stream.Data(), stream.Data() + stream.Size());
}

}  // namespace bridge::fixtures
