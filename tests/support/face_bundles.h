#pragma once

#include <gtest/gtest.h>
#include <osc/OscOutboundPacketStream.h>

#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "face/expression_table.h"
#include "face/osc_output.h"
#include "platform/udp_sender.h"
#include "support/osc_reader.h"
#include "support/udp_sink.h"
#include "tools/tracking_packets.h"

// Face packets built from weights by name, and the bundles made of them read back
// (support/osc_reader.h) or made again with oscpack as the bridge must make them.
namespace bridge::fixtures {

// A bundle's messages; a failure when the datagram is not a well-formed bundle of messages.
inline std::vector<ParsedMessage> ParseBundle(const Datagram& bytes) {
    ParsedPacket packet = ReadOsc(bytes);
    EXPECT_EQ(packet.problem, "");
    EXPECT_TRUE(packet.isBundle);
    return std::move(packet.messages);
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
