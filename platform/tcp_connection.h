#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace bridge::platform {

// Ends, at once, every wait of the TCP connections made with it: the one in progress and every
// later one. Set once and never cleared, so that a stop that comes before a connection opens its
// socket is not lost. Stop may be called from any thread; never throws.
class TcpStop {
public:
    TcpStop();
    ~TcpStop();
    TcpStop(const TcpStop&) = delete;
    TcpStop& operator=(const TcpStop&) = delete;

    void Stop();
    bool Stopped() const;

private:
    friend class TcpConnection;
    class Implementation;
    std::unique_ptr<Implementation> impl_;
};

// One outgoing IPv4 TCP connection whose every step (connect, send, receive) waits on the socket
// together with a TcpStop, until a deadline the caller gives. The socket never blocks: a peer that
// accepts and never answers holds a step until its deadline or the stop, and no longer. One thread
// uses it; the TcpStop must outlive it. Never throws.
class TcpConnection {
public:
    using Clock = std::chrono::steady_clock;

    enum class Result {
        kDone,      // the step is complete
        kClosed,    // Receive only: the peer ended the connection in order
        kTimedOut,  // the deadline passed first
        kStopped,   // the TcpStop was set, before or during the step
        kFailed,    // refused, reset or the system failed; `problem` says which
    };

    explicit TcpConnection(const TcpStop& stop);
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // `address` and `port` in host byte order.
    Result Connect(std::uint32_t address, std::uint16_t port, Clock::time_point deadline,
                   std::string& problem);
    // Sends all of `data`.
    Result Send(std::span<const char> data, Clock::time_point deadline, std::string& problem);
    // Receives at least one byte into `buffer` and sets `received` to how many; kClosed, with
    // `received` 0, once the peer has ended the connection and everything it sent has been read.
    Result Receive(std::span<char> buffer, std::size_t& received, Clock::time_point deadline,
                   std::string& problem);

private:
    class Implementation;
    std::unique_ptr<Implementation> impl_;
};

}  // namespace bridge::platform
