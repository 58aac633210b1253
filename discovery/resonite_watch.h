#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include <spdlog/logger.h>

#include "avatar/avatar_link.h"

namespace bridge::discovery {

// Resonite's program, on Windows and on Linux under Proton alike.
inline constexpr char kResoniteProcessName[] = "Resonite.exe";

// What the receiver thread and the Resonite watch share; it outlives both. The receiver notes
// every face packet in `faceActivity` and sends Babble's messages while `resoniteRunning` holds.
struct ResoniteLink {
    avatar::FaceActivity faceActivity;
    std::atomic<bool> resoniteRunning{false};
};

// The watch's thread. While face data flows it looks for Resonite's process at once and then
// every kLookInterval, and says in the link and in one info line each time Resonite appears or
// goes; with no face data it sleeps without waking. The name of a process is all it goes by:
// any program may call itself Resonite.exe, and then gets the face on babbleport, as Resonite
// would.
class ResoniteWatch {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kLookInterval{2};
    // Face data flows while the last face packet is no older than this.
    static constexpr std::chrono::seconds kFaceFlowing{2};

    // `port`: babbleport's low 16 bits, for the log lines. `isRunning` answers whether Resonite
    // runs now, on the watch's thread; empty, a process lookup of its own for
    // kResoniteProcessName.
    ResoniteWatch(ResoniteLink& link, std::uint16_t port, spdlog::logger& log,
                  std::function<bool()> isRunning = {},
                  Clock::duration lookInterval = kLookInterval);
    ~ResoniteWatch();
    ResoniteWatch(const ResoniteWatch&) = delete;
    ResoniteWatch& operator=(const ResoniteWatch&) = delete;

    // Starts the thread; false, with a log line, when it cannot be started.
    bool Start();
    // Ends the thread; once it returns, the watch logs nothing more. Any thread but the watch's;
    // later calls do nothing.
    void Stop();

private:
    void Run();
    void Look();

    ResoniteLink& link_;
    const std::uint16_t port_;
    spdlog::logger& log_;
    std::function<bool()> isRunning_;
    const Clock::duration lookInterval_;
    std::thread thread_;
    Clock::time_point nextLook_{};
    bool running_ = false;  // what the log last said
};

}  // namespace bridge::discovery
