#pragma once

#include <cstddef>
#include <memory>
#include <string>

class PacketListener;

namespace bridge::platform {

// A UDP socket bound to all IPv4 interfaces, with a receive loop that hands every datagram to a
// PacketListener. Unlike oscpack's UdpListeningReceiveSocket it never throws: a failed bind leaves
// a socket that reports itself unbound, and datagrams that do not fit the receive buffer are
// skipped whole rather than handed on cut short. It asks for a large receive buffer, so that
// bursts and short stalls of the receiving thread cost no datagrams.
class ReceiveSocket {
public:
    // Largest datagram handed to the listener; longer ones are skipped.
    static constexpr std::size_t kMaxDatagramSize = 4098;
    // Receive buffer asked of the system, so that a burst of datagrams waits while the receiving
    // thread is not scheduled instead of being dropped. The system may grant less (on Linux at
    // most net.core.rmem_max, by default about 208 KiB, doubled for its own bookkeeping).
    static constexpr std::size_t kReceiveBufferRequest = 4 * 1024 * 1024;

    // Binds to port `port` of every IPv4 interface (0: an ephemeral port). `listener` is not owned
    // and must outlive every Run.
    ReceiveSocket(int port, PacketListener* listener);
    ~ReceiveSocket();
    ReceiveSocket(const ReceiveSocket&) = delete;
    ReceiveSocket& operator=(const ReceiveSocket&) = delete;

    bool IsBound() const;
    // The bound port; 0 when unbound.
    int LocalPort() const;

    // Receives until AsynchronousBreak, calling the listener on this thread for each datagram of 1
    // to kMaxDatagramSize bytes; empty and oversize datagrams and receive errors are skipped.
    // Returns an empty text after a break, at once when the socket is unbound, and otherwise why
    // the loop could not go on.
    std::string Run();

    // Makes Run return once the datagram in progress is done; a break given before Run starts
    // makes the next Run return at once. Safe from any thread and from a signal handler.
    void AsynchronousBreak();

private:
    class Implementation;
    std::unique_ptr<Implementation> impl_;
};

}  // namespace bridge::platform
