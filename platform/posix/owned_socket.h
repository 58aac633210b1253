#pragma once

#include <unistd.h>

namespace bridge::platform {

// A socket descriptor, closed with its owner.
struct OwnedSocket {
    OwnedSocket() = default;
    ~OwnedSocket() { Close(); }
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;

    void Close() {
        if (socket >= 0) ::close(socket);
        socket = -1;
    }

    int socket = -1;
};

}  // namespace bridge::platform
