#pragma once

#include "platform/win32/windows_include.h"

namespace bridge::platform {

// A socket and the Winsock start it needs: each WSAStartup that succeeded is paired with its own
// WSACleanup ("WSAStartup function", learn.microsoft.com/windows/win32/api/winsock/
// nf-winsock-wsastartup), so every owner may start and end Winsock on its own.
struct OwnedSocket {
    OwnedSocket() {
        WSADATA data;
        winsockStarted = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~OwnedSocket() {
        Close();
        if (winsockStarted) ::WSACleanup();
    }
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;

    void Close() {
        if (socket != INVALID_SOCKET) ::closesocket(socket);
        socket = INVALID_SOCKET;
    }

    bool winsockStarted = false;
    SOCKET socket = INVALID_SOCKET;
};

}  // namespace bridge::platform
