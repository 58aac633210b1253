// Feeds arbitrary bytes as the content of Tracking.ini to the INI rules and reads the keys the
// bridge reads. Besides crashes, leaks and undefined behaviour it checks that the default only
// ever comes back whole.
#include <array>
#include <cstdint>
#include <string_view>

#include "platform/posix/ini_text.h"

namespace {

// Every key of [Function] the bridge reads.
constexpr std::array<std::string_view, 19> kKeys = {
    "oscport",       "driverport",     "thirdport",      "mergetype",          "loglevel",
    "allowremote",   "statusinterval", "nativeeyes",     "unifiedexpressions", "avatardiscovery",
    "gazein",        "gazeout",        "gazeup",         "gazedown",           "gazeleftyaw",
    "gazeleftpitch", "gazerightyaw",   "gazerightpitch", "babbleport"};

void Expect(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(input), size);
    for (const std::string_view key : kKeys) {
        bridge::platform::ProfileIntFromBytes(content, "Function", key, 0);
        // The text is what the integer is read from: at most 29 UTF-16 units, 3 UTF-8 bytes each.
        Expect(bridge::platform::ProfileTextFromBytes(content, "Function", key).size() <= 29 * 3);
    }
    // One key, chosen by the input, is read again with another default: where the answer depends
    // on the default it must be the default.
    const std::string_view key = kKeys[size % kKeys.size()];
    const std::uint32_t low = bridge::platform::ProfileIntFromBytes(content, "Function", key, 0);
    const std::uint32_t high =
        bridge::platform::ProfileIntFromBytes(content, "Function", key, 0xFFFFFFFFu);
    Expect(low == high || (low == 0 && high == 0xFFFFFFFFu));
    return 0;
}
