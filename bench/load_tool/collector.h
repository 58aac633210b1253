#pragma once

// The collector: receives what the targets send on, on a thread of its own, and notes when each
// packet of the phases measured arrives.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>

#include "load_tool/load_tool.h"
#include "load_tool/phase.h"
#include "load_tool/udp_socket.h"

namespace bridge::load {

// Receives on the OSC and driver collector sockets on a thread of its own and notes when each
// packet of the current phase arrives. Anything else that arrives is counted as stray. Throws
// std::runtime_error when its sockets or thread cannot be made.
class Collector {
public:
    explicit Collector(Clock::time_point origin);
    ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    int OscPort() const { return osc_.Port(); }
    int DriverPort() const { return driver_.Port(); }
    int ThirdPort() const { return third_.Port(); }
    int ReceiveBufferSize() const { return osc_.ReceiveBufferSize(); }

    // Starts noting the arrivals of `phases` (at most kMostPhases, with distinct tags), which
    // must stay in place until Detach.
    void Attach(std::span<Phase* const> phases);
    void Detach();
    std::uint64_t Strays() const { return strays_.load(); }

private:
    void Run();
    void Note(const char* data, std::size_t size, Nanoseconds now);

    Clock::time_point origin_;
    Socket osc_, driver_, third_;
    int wakeRead_ = -1, wakeWrite_ = -1;
    std::array<std::atomic<Phase*>, kMostPhases> phases_{};
    std::atomic<std::uint64_t> strays_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace bridge::load
