#pragma once

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "avatar/avatar_link.h"
#include "discovery/discovery_stop.h"
#include "discovery/game_follower.h"
#include "discovery/game_search.h"

namespace bridge::discovery {

using avatar::AvatarLink;

struct DiscoverySettings {
    std::uint16_t oscPort = 9000;  // where the bridge sends; the game's OSC_PORT is only compared
};

// The discovery thread. While face data flows and no game is known, it searches for the games'
// OSCQuery service every few seconds (GameSearch); once a game answers, it follows that game
// (GameFollower) until it stops answering, and then searches again. With no face data it sleeps
// without waking. It never blocks the receiver thread, which only notes faces and takes layouts.
class GameDiscovery {
public:
    using Clock = std::chrono::steady_clock;
    // Face data flows while the last face packet is no older than this.
    static constexpr std::chrono::seconds kFaceFlowing{2};

    GameDiscovery(AvatarLink& link, DiscoverySettings settings, spdlog::logger& log);
    ~GameDiscovery();
    GameDiscovery(const GameDiscovery&) = delete;
    GameDiscovery& operator=(const GameDiscovery&) = delete;

    // Starts the thread; false, with a log line, when it cannot be started.
    bool Start();
    // Ends a request in progress and the thread; once it returns, discovery logs nothing more.
    // Any thread but the discovery thread; later calls do nothing.
    void Stop();

private:
    void Run();
    void Pass(Clock::time_point now);
    // Every game found is logged and its tree read; the one whose avatar is known is followed,
    // else the first found (ChilloutVR advertises before its /avatar/change exists).
    void Serve(const std::vector<FoundService>& found);

    AvatarLink& link_;
    spdlog::logger& log_;
    DiscoveryStop stop_;
    GameSearch search_;
    GameFollower follower_;
    std::thread thread_;
    Clock::time_point nextQuery_{};
    Clock::time_point nextCheck_{};
};

}  // namespace bridge::discovery
