#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/logger.h>

#include "avatar/avatar_link.h"
#include "avatar/oscquery.h"
#include "discovery/candidates.h"
#include "discovery/discovery_stop.h"
#include "discovery/oscquery_client.h"
#include "discovery/readback_check.h"

namespace bridge::discovery {

// The following of the game served, once its host description answered (VRChat, or ChilloutVR,
// which advertises and serves the same way): it reads the avatar's tree, posts the avatar's
// layout, and reads /avatar/change every few seconds, reading the tree again at each new id, and
// now and then one driven parameter to see that the game takes what is sent. When the game stops
// answering it posts no layout and follows nothing until the next Connect. Called on the
// discovery thread only; it never blocks the receiver thread, which only takes layouts.
class GameFollower {
public:
    using Clock = std::chrono::steady_clock;
    // How often /avatar/change is read: a change reaches the outputs well within 5 s.
    static constexpr std::chrono::seconds kChangeInterval{2};
    // Reading trees takes at most one part in this many of the thread's time: a game that names
    // a new avatar at every look costs a small share of a core, whatever its tree.
    static constexpr int kTreeReadShare = 20;
    // A known game is forgotten after this many requests in a row without an answer, or this
    // long after the first of them: a world load may hold one answer back.
    static constexpr int kFailuresToLose = 2;
    static constexpr std::chrono::seconds kSilenceToLose{10};

    GameFollower(avatar::AvatarLink& link, std::uint16_t oscPort, spdlog::logger& log,
                 DiscoveryStop& stop);
    ~GameFollower();
    GameFollower(const GameFollower&) = delete;
    GameFollower& operator=(const GameFollower&) = delete;

    // Whether a game is served: from Connect until it is lost.
    bool Following() const { return game_.has_value(); }
    // Takes the candidate, whose host description answered with `info`, as the game served;
    // `announce` says whether it is logged as found.
    void Connect(const Candidate& candidate, const avatar::HostInfo& info, bool announce);
    // Posts the worn avatar's layout; its line is logged when it changed and `announce` says so,
    // and kept for AnnounceAvatar otherwise.
    void ReadTree(bool announce);
    // Whether the last tree read named the avatar worn.
    bool AvatarKnown() const { return !avatarId_.empty(); }
    // Logs the line kept by the last ReadTree, unless it is the one last logged.
    void AnnounceAvatar();
    // One look at the game at `now`, every kChangeInterval: a new avatar is read, a parameter
    // may be read back, and a game that stopped answering is lost (Following turns false).
    void FollowAvatar(Clock::time_point now);

private:
    bool MayReadTreeAgain(Clock::time_point now) const;
    void Lost();
    OscQueryClient::Response Ask(const std::string& target, std::size_t maxBody);

    avatar::AvatarLink& link_;
    ReadBackCheck readBack_{link_.sentValues};
    const std::uint16_t oscPort_;
    spdlog::logger& log_;
    DiscoveryStop& stop_;
    std::unique_ptr<OscQueryClient> client_;  // the game's, kept in stop_ while it is served

    std::optional<avatar::SocialPlatform> game_;  // the game served
    std::string foundAt_;                         // "address:port" last logged as found
    std::string avatarId_;                        // the avatar whose layout was posted
    Clock::time_point lastTreeRead_{};
    Clock::duration treeReadCost_{};  // of the last tree read: parse and layout
    std::string lastSummary_;         // the avatar line last logged
    std::string pendingSummary_;      // the avatar line of the tree last read
    OnceWarning treeProblem_{log_};   // why the last tree was unusable
    int lastOscPortWarned_ = 0;
    int failures_ = 0;  // requests in a row that got no answer
    Clock::time_point firstFailure_{};
};

}  // namespace bridge::discovery
