#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class PacketListener;

namespace bridge::platform {

// Woken by a ReceiveSocket's receive loop at the times it asks for, on the loop's thread, between
// datagrams. The loop waits for nothing else: a timer that asks for no wake costs nothing.
class ReceiveTimer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::time_point kNever = Clock::time_point::max();

    // Called once when the loop starts, then whenever the time it last returned has come (up to
    // about a second late when datagrams arrive in between, as long as it asks for no more).
    // Returns the next time to be called, or kNever.
    virtual Clock::time_point OnWake(Clock::time_point now) = 0;

protected:
    ~ReceiveTimer() = default;
};

// A UDP socket bound to 127.0.0.1 or to all IPv4 interfaces, with a receive loop that hands every
// datagram to a PacketListener. Unlike oscpack's UdpListeningReceiveSocket it never throws: a
// failed bind leaves a socket that reports itself unbound and says why, and datagrams that do not
// fit the receive buffer are skipped whole (and counted) rather than handed on cut short. It asks
// for a large receive buffer, so that bursts and short stalls of the receiving thread cost no
// datagrams.
class ReceiveSocket {
public:
    // Largest datagram handed to the listener; longer ones are skipped.
    static constexpr std::size_t kMaxDatagramSize = 4098;
    // Receive buffer asked of the system, so that a burst of datagrams waits while the receiving
    // thread is not scheduled instead of being dropped. The system may grant less (on Linux at
    // most net.core.rmem_max, by default about 208 KiB, doubled for its own bookkeeping).
    static constexpr std::size_t kReceiveBufferRequest = 4 * 1024 * 1024;

    enum class Interfaces {
        kLoopback,  // 127.0.0.1 only: datagrams from other machines never arrive
        kAll,       // every IPv4 interface
    };

    // Binds to port `port` (0: an ephemeral port) of `interfaces`, as the only socket on that port
    // (on Windows with exclusive use). `listener` is not owned and must outlive every Run.
    ReceiveSocket(int port, PacketListener* listener, Interfaces interfaces = Interfaces::kAll);
    ~ReceiveSocket();
    ReceiveSocket(const ReceiveSocket&) = delete;
    ReceiveSocket& operator=(const ReceiveSocket&) = delete;

    bool IsBound() const;
    // The bound port; 0 when unbound.
    int LocalPort() const;
    // When unbound: whether the bind failed because another socket holds the port, and else what
    // failed, with the system's reason (for example a socket that could not be created).
    bool PortTaken() const;
    const std::string& FailureReason() const;

    // Wakes `timer` from Run at the times it asks for. Only call before Run; null for none.
    void SetTimer(ReceiveTimer* timer);
    // Brings the timer's next wake forward to `when` at the latest (a time already past: right
    // after the datagram in progress). Only call on the thread that runs Run, from the listener
    // or the timer.
    void WakeBy(ReceiveTimer::Clock::time_point when);

    // Receives until AsynchronousBreak, calling the listener on this thread for each datagram of 1
    // to kMaxDatagramSize bytes; empty and oversize datagrams and receive errors are skipped.
    // Returns an empty text after a break, at once when the socket is unbound, and otherwise why
    // the loop could not go on.
    std::string Run();

    // Makes Run return once the datagram in progress is done; a break given before Run starts
    // makes the next Run return at once. Safe from any thread and from a signal handler.
    void AsynchronousBreak();

    // When the loop last handed a datagram to the listener, by the clock it reads for the timer
    // anyway; kept only while a timer is set. Read on the thread that runs Run.
    ReceiveTimer::Clock::time_point LastDatagramTime() const;

    // Datagrams skipped for being longer than kMaxDatagramSize. Read on the thread that runs Run
    // (from the listener or the timer), or after Run has returned.
    std::uint64_t OversizeSkipped() const;

private:
    class Implementation;
    std::unique_ptr<Implementation> impl_;
};

}  // namespace bridge::platform
