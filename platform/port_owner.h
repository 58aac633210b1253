#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bridge::platform {

// The executable file name (e.g. "VRChat.exe", no folder) of the process that listens on TCP
// port `port` of IPv4 `address` (both in host byte order), counting a listener on every address;
// nothing when the system does not tell: no such listener, a process of another user, or a
// system that hides the owner. Reads the system's tables afresh at every call, at a cost that
// grows with the open sockets of the machine; any thread; never throws.
std::optional<std::string> ListeningProcessName(std::uint32_t address, std::uint16_t port);

}  // namespace bridge::platform
