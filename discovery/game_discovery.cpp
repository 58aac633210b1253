/*
 * Runs the thread that joins face data, the search for a game and the following of it. Run waits
 * until face data flows, sleeps until the next search or look is due, and hands over to Pass,
 * which searches while no game is followed and otherwise looks at the followed one. Serve turns
 * the finds of a search into one followed game.
 */
#include "discovery/game_discovery.h"

#include <exception>
#include <system_error>

namespace bridge::discovery {

GameDiscovery::GameDiscovery(AvatarLink& link, DiscoverySettings settings, spdlog::logger& log)
    : link_(link),
      log_(log),
      search_(settings.oscPort, log, stop_),
      follower_(link, settings.oscPort, log, stop_) {}

GameDiscovery::~GameDiscovery() { Stop(); }

bool GameDiscovery::Start() {
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& error) {
        log_.error("avatar discovery start failed: {}", error.what());
        return false;
    }
    return true;
}

void GameDiscovery::Stop() {
    stop_.Stop();
    // Must come before the join: it makes the waits in Run return false, and a thread asleep for
    // want of face data would otherwise never end.
    link_.faceActivity.Stop();
    if (thread_.joinable()) thread_.join();
}

void GameDiscovery::Run() {
    try {
        for (;;) {
            const Clock::time_point lastFace = link_.faceActivity.LastFace();
            const Clock::time_point now = Clock::now();
            if (lastFace == Clock::time_point{} || now - lastFace > kFaceFlowing) {
                // No deadline: without face data nothing wakes this thread.
                if (!link_.faceActivity.WaitForFaceAfter(lastFace)) return;
                continue;
            }
            const Clock::time_point due = follower_.Following() ? nextCheck_ : nextQuery_;
            if (now < due) {
                if (!link_.faceActivity.SleepUntil(due)) return;
                continue;
            }
            Pass(now);
            if (stop_.Stopping()) return;
        }
    } catch (const std::exception& error) {
        log_.error("avatar discovery stopped: {}", error.what());
    }
}

void GameDiscovery::Pass(Clock::time_point now) {
    if (follower_.Following()) {
        // Counted from the start of the pass, so a slow request does not push the next look back.
        nextCheck_ = now + GameFollower::kChangeInterval;
        follower_.FollowAvatar(now);
        if (!follower_.Following()) search_.GameLost();
    } else {
        nextQuery_ = now + GameSearch::kQueryInterval;
        const std::vector<FoundService> found = search_.Round(now);
        if (!found.empty()) Serve(found);
    }
}

void GameDiscovery::Serve(const std::vector<FoundService>& found) {
    search_.GameFound();
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t firstAnswered = kNone;
    std::size_t avatarKnown = kNone;
    std::size_t connected = kNone;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (stop_.Stopping()) return;
        follower_.Connect(found[i].candidate, found[i].hostInfo, true);
        connected = i;
        follower_.ReadTree(false);
        if (!follower_.AvatarKnown()) {
            if (firstAnswered == kNone) firstAnswered = i;
        } else if (avatarKnown == kNone) {
            avatarKnown = i;
        }
    }
    const std::size_t served = avatarKnown != kNone ? avatarKnown : firstAnswered;
    if (served == kNone || stop_.Stopping()) return;
    // If only the second of three finds knows its avatar, served is 1 and connected is 2: the
    // follower returns to the second and reads its tree again, as the third's read may have
    // replaced its layout. With just the first two finds both are 1, and only the held-back log
    // line is due.
    if (served != connected) {
        follower_.Connect(found[served].candidate, found[served].hostInfo, false);
        follower_.ReadTree(true);
    } else {
        follower_.AnnounceAvatar();
    }
}

}  // namespace bridge::discovery
