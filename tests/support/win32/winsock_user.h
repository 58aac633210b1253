#pragma once

#include "platform/win32/windows_include.h"

namespace bridge::fixtures {

// Winsock must be started before a fixture's first socket; the count is kept by Windows, so each
// fixture file holds one of these for itself.
struct WinsockUser {
    WinsockUser() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~WinsockUser() { ::WSACleanup(); }
    WinsockUser(const WinsockUser&) = delete;
    WinsockUser& operator=(const WinsockUser&) = delete;
};

}  // namespace bridge::fixtures
