#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace bridge::platform {

// The socket of a multicast DNS querier that is not a responder: one UDP socket on an ephemeral
// port, which sends a query to 224.0.0.251:5353 out of every IPv4 interface that is up and can
// multicast, and receives the answers, which responders send back to that port by unicast (a
// "legacy unicast" query). Port 5353 is never bound, and no other port is opened. Loopback is
// used when it can multicast, and also when it is the only interface. Every datagram is handed
// over with its sender's address, since anyone may send to the port. One thread uses it; never
// throws.
class MdnsQuerySocket {
public:
    using Clock = std::chrono::steady_clock;

    MdnsQuerySocket();
    ~MdnsQuerySocket();
    MdnsQuerySocket(const MdnsQuerySocket&) = delete;
    MdnsQuerySocket& operator=(const MdnsQuerySocket&) = delete;

    // Creates the socket on an ephemeral port of every IPv4 address, closing the one open before:
    // a socket opened for each query holds nothing sent before it (a stale answer or a forged
    // one), with no queue to drain. Returns false, with the reason in `reason`, when it cannot.
    bool Open(std::string& reason);
    bool IsOpen() const;

    // Sends `query` once out of each usable interface. Returns how many interfaces took it; with
    // 0, `reason` says why (no usable interface, or the first failure).
    int SendQuery(std::span<const std::uint8_t> query, std::string& reason);

    // Waits until a datagram arrives or `deadline` passes. Returns its size (datagrams longer than
    // `buffer` are cut to it), with its sender's IPv4 address in `sender` (host byte order), or 0
    // when the deadline passed or the wait failed.
    std::size_t Receive(std::span<std::uint8_t> buffer, Clock::time_point deadline,
                        std::uint32_t& sender);

    void Close();

private:
    class Implementation;
    std::unique_ptr<Implementation> impl_;
};

}  // namespace bridge::platform
