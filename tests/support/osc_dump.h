#pragma once

#include <sstream>
#include <string>
#include <vector>

// What liblo's oscdump prints, read back: a parser that shares no code with the bridge.
namespace bridge::fixtures {

struct DumpedMessage {
    std::string address;
    std::string types;
    std::vector<float> values;
};

// The messages of the complete lines of `dump` ("timetag address types value..."); oscdump may
// be writing the last line.
inline std::vector<DumpedMessage> ParseDump(std::string dump) {
    dump.erase(dump.find_last_of('\n') + 1);
    std::vector<DumpedMessage> messages;
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string timeTag;
        DumpedMessage message;
        if (!(fields >> timeTag >> message.address >> message.types)) continue;
        for (float value; fields >> value;) message.values.push_back(value);
        messages.push_back(message);
    }
    return messages;
}

}  // namespace bridge::fixtures
