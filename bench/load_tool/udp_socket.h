#pragma once

// The tool's UDP sockets on loopback, for the relay, the collector and the senders.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace bridge::load {

sockaddr_in Loopback(int port);

// A UDP socket, closed on destruction. Throws std::runtime_error when it cannot be made or
// connected.
class Socket {
public:
    Socket();
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int Fd() const { return fd_; }

    // Binds to `port` (0: ephemeral) of `address`; returns the bound port or 0.
    int Bind(int port, std::uint32_t address = INADDR_LOOPBACK);
    void Connect(int port);
    // A large receive buffer; beyond the system's limit only where the tool may exceed it (root).
    void EnlargeReceiveBuffer(std::size_t bytes);
    int ReceiveBufferSize() const;
    // The port it is bound to.
    int Port() const;

private:
    int fd_;
};

}  // namespace bridge::load
