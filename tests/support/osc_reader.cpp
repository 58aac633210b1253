#include "support/osc_reader.h"

#include <osc/OscException.h>
#include <osc/OscReceivedElements.h>

namespace bridge::fixtures {
namespace {

ParsedMessage ReadMessage(const osc::ReceivedMessage& message) {
    ParsedMessage parsed;
    parsed.address = message.AddressPattern();
    for (auto argument = message.ArgumentsBegin(); argument != message.ArgumentsEnd(); ++argument) {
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
    return parsed;
}

}  // namespace

ParsedPacket ReadOsc(std::span<const char> bytes) {
    ParsedPacket packet;
    if (bytes.empty()) {
        packet.problem = "an empty datagram";
        return packet;
    }
    // oscpack checks every size against the bytes it was given, and says what is wrong by
    // throwing.
    try {
        const osc::ReceivedPacket received(
            bytes.data(), static_cast<osc::osc_bundle_element_size_t>(bytes.size()));
        if (received.IsMessage()) {
            packet.messages.push_back(ReadMessage(osc::ReceivedMessage(received)));
            return packet;
        }
        packet.isBundle = true;
        const osc::ReceivedBundle bundle(received);
        packet.timeTag = bundle.TimeTag();
        for (auto element = bundle.ElementsBegin(); element != bundle.ElementsEnd(); ++element) {
            if (!element->IsMessage()) {
                packet.problem = "a bundle inside the bundle";
                return packet;
            }
            packet.messages.push_back(ReadMessage(osc::ReceivedMessage(*element)));
        }
    } catch (const osc::Exception& error) {
        packet.problem = error.what();
    }
    return packet;
}

}  // namespace bridge::fixtures
