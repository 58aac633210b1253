#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// OSC datagrams read back with oscpack's receiving side, which shares no code with the bridge's
// writer. The one reader of the tests, the end-to-end tests and the fuzz targets; it knows nothing
// of GoogleTest, so that a fuzz target can use it too.
namespace bridge::fixtures {

// One message: its address, type tags and, per argument, its float (0 for other types).
struct ParsedMessage {
    std::string address;
    std::string typeTags;
    std::vector<float> floats;
    std::vector<std::uint8_t> blob;  // the last blob argument's bytes
};

// One datagram: a bundle of messages, or a single message.
struct ParsedPacket {
    std::string problem;  // empty when the datagram is well-formed OSC; then the rest holds
    bool isBundle = false;
    std::uint64_t timeTag = 0;  // a bundle's
    std::vector<ParsedMessage> messages;
};

// Never throws: a malformed datagram, or a bundle inside a bundle (which the bridge never sends),
// gives a problem and the messages read before it. Costs one pass over the bytes.
ParsedPacket ReadOsc(std::span<const char> bytes);

}  // namespace bridge::fixtures
