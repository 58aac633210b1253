#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace bridge::platform {

// A UDP socket connected to one port of 127.0.0.1, with a scratch buffer for building outgoing
// packets in place. Connected, so that a send needs no lookup and the system reports that nothing
// listens at the destination. Where it reports that differs: Linux (and Wine, which runs Linux
// sockets) makes the next send fail with ECONNREFUSED (WSAECONNREFUSED under Wine) without sending
// anything, and Send retries such a send once, so that the datagram goes out all the same and a
// listener that appears mid-stream gets every datagram from its start on; Windows reports it on
// the socket's next receive as WSAECONNRESET, and CollectRefusals picks those up.
// Not thread-safe: one thread sends, collects and reads the counts.
class UdpSender {
public:
    static constexpr std::size_t kPacketBufferSize = 16000;

    enum class SendResult {
        kSent,         // the system took the datagram
        kSentOnRetry,  // taken on the retry, after the system reported an earlier refusal
        kFailed,       // not sent; LastError says why
        kNotOpen,      // Open was never called or failed; nothing sent
    };

    // What the sends since Open came to. Plain counters, written by Send and CollectRefusals.
    struct Counts {
        std::uint64_t sent = 0;     // datagrams the system took
        std::uint64_t refused = 0;  // refusals reported for earlier datagrams: no listener
        std::uint64_t failed = 0;   // datagrams not sent, even after the retry
    };

    UdpSender();
    ~UdpSender();
    UdpSender(const UdpSender&) = delete;
    UdpSender& operator=(const UdpSender&) = delete;

    // Creates the socket and connects it to 127.0.0.1:`port`. Returns false, with the reason in
    // LastError, when the socket cannot be created or connected. Never throws.
    bool Open(std::uint16_t port);
    bool IsOpen() const;

    // Sends `size` bytes as one datagram. Never throws and logs nothing; the result and the
    // counts say what happened. Allocates nothing.
    SendResult Send(const char* data, std::size_t size);

    // Counts the refusals that the system reports on receive rather than on send, one for each,
    // and discards anything the destination sent back. Does nothing where refusals come with the
    // next send (POSIX). Meant for a periodic look, never per datagram; allocates nothing.
    void CollectRefusals();

    const Counts& SendCounts() const { return counts_; }
    // The system's code of the last failure of Open or Send; 0 when there was none.
    int LastError() const { return lastError_; }

    char* PacketBuffer() { return packetBuffer_.get(); }

private:
    class Implementation;
    std::unique_ptr<char[]> packetBuffer_;
    std::unique_ptr<Implementation> impl_;
    Counts counts_;
    int lastError_ = 0;
};

// The system's text for an error code of a socket call (errno, or a Winsock code), for log lines.
std::string SocketErrorText(int code);

}  // namespace bridge::platform
