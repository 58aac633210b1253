#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "avatar/avatar_link.h"
#include "avatar/oscquery.h"
#include "discovery/candidates.h"
#include "discovery/dns_sd.h"
#include "discovery/oscquery_client.h"
#include "discovery/readback_check.h"
#include "platform/mdns_query_socket.h"

namespace bridge::discovery {

using avatar::AvatarLink;

struct DiscoverySettings {
    std::uint16_t oscPort = 9000;  // where the bridge sends; the game's OSC_PORT is only compared
};

// The discovery thread. While face data flows and no game is known, it asks for the games'
// OSCQuery service every few seconds over DNS-SD, and takes only answers to that query from this
// machine. Any program here hears the query and may answer it, with as many names and ports as it
// likes, so every (game, address, port) answered is a candidate of its own: no answer overwrites
// or withdraws another. Candidates are asked for their host description a few dozen at a time,
// each with a short deadline, those whose port belongs to the process that holds oscport first,
// then those that never failed; one that refuses or fails leaves the round at once, and in later
// rounds waits behind new ones. Where two services answer for one game, the one whose port the
// process holding oscport also holds is served (that process gets every value sent anyway), else
// the one that answered first, and a warning names both; a process's name counts for nothing.
// Every warning an answer can cause is held to two lines a round. Once a game answers over HTTP
// (VRChat, or ChilloutVR, which advertises and serves the same way), it reads the avatar's tree,
// posts the avatar's layout, and reads /avatar/change every few seconds, reading the tree again
// at each new id, and now and then one driven parameter to see that the game takes what is sent.
// HTTP goes only to this machine's own addresses. When the game stops answering it posts no
// layout and looks again. With no face data it sleeps without waking. It never blocks the
// receiver thread, which only notes faces and takes layouts.
class GameDiscovery {
public:
    using Clock = std::chrono::steady_clock;
    // Queries go out at most this often, well apart from the responder's 1 s window for
    // duplicates.
    static constexpr std::chrono::seconds kQueryInterval{3};
    // How long a round's answers are gathered.
    static constexpr std::chrono::milliseconds kAnswerWait{1000};
    // The deadline of a candidate's host description while searching: a game answers in
    // milliseconds, and a service that never answers holds the round no longer than this.
    static constexpr std::chrono::milliseconds kSearchDeadline{1000};
    // Host descriptions asked at once while searching; a request starts only within the first
    // kSearchDeadline of the asking, so that a round's asking ends within twice that.
    static constexpr std::size_t kMaxRequestsAtOnce = 32;
    // How often /avatar/change is read: a change reaches the outputs well within 5 s.
    static constexpr std::chrono::seconds kChangeInterval{2};
    // Reading trees takes at most one part in this many of the thread's time: a game that names
    // a new avatar at every look costs a small share of a core, whatever its tree.
    static constexpr int kTreeReadShare = 20;
    // Face data flows while the last face packet is no older than this.
    static constexpr std::chrono::seconds kFaceFlowing{2};
    // A known game is forgotten after this many requests in a row without an answer, or this
    // long after the first of them: a world load may hold one answer back.
    static constexpr int kFailuresToLose = 2;
    static constexpr std::chrono::seconds kSilenceToLose{10};
    // How long faces flow with no game found before the bridge says so, once.
    static constexpr std::chrono::seconds kNotFoundWarning{20};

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
    void LookForGame(Clock::time_point now);
    std::vector<Candidate> GatherCandidates();
    // Asks candidates' host descriptions, kMaxRequestsAtOnce at a time, in their order; one entry
    // per candidate, empty for one that gave none. `asked` says which were asked before the
    // asking's time ran out. The first failure of a round is logged.
    std::vector<std::optional<avatar::HostInfo>> AskHostInfos(
        const std::vector<Candidate>& candidates, std::vector<bool>& asked);
    // Warns, once per pair, that two services answered for one game and which is served.
    void WarnOfTwo(const Candidate& served, const Candidate& other);
    void EndRound();
    // Takes the candidate, whose host description answered with `info`, as the game served;
    // `announce` says whether it is logged as found.
    void Connect(const Candidate& candidate, const avatar::HostInfo& info, bool announce);
    void FollowAvatar(Clock::time_point now);
    // Posts the worn avatar's layout; its line is logged when it changed and `announce` says so,
    // and kept for later otherwise.
    void ReadTree(bool announce);
    bool MayReadTreeAgain(Clock::time_point now) const;
    void Lost();
    OscQueryClient::Response Ask(const std::string& target, std::size_t maxBody);
    // Logs `problem` at warn unless it is the one last logged.
    void ReportOnce(const std::string& problem);
    bool Stopping() const;

    AvatarLink& link_;
    ReadBackCheck readBack_{link_.sentValues};
    const DiscoverySettings settings_;
    spdlog::logger& log_;
    std::thread thread_;
    mutable std::mutex stopMutex_;
    bool stopping_ = false;
    OscQueryClient* client_ = nullptr;     // while a game is asked; guarded by stopMutex_
    std::vector<OscQueryClient*> asking_;  // while candidates are asked; guarded by stopMutex_
    std::unique_ptr<OscQueryClient> ownedClient_;
    platform::MdnsQuerySocket socket_;
    std::uint16_t queryId_ = 0;  // the last query's; each is drawn at random

    std::vector<std::string> warnedPairs_;  // "a b" for two services of one game, warned of
    FailedPorts failedPorts_;
    // The warnings each answer may cause, two lines a round each.
    RoundWarning malformed_{log_, "a DNS-SD answer is malformed"};
    RoundWarning elsewhere_{log_, "an answer names an address that is not this machine's"};
    RoundWarning unusable_{log_, "a service gave no usable host description"};
    RoundWarning twoServices_{log_, "more services answer as a game"};
    RoundWarning ownerUnknown_{log_, "the holder of oscport could not be found in time"};
    std::size_t heardLastRound_ = 0;  // services named under a game's name, none of them usable

    std::optional<SocialPlatform> game_;  // the game served, once its host description answered
    std::string foundAt_;                 // "address:port" last logged as found
    std::string avatarId_;                // the avatar whose layout was posted
    Clock::time_point lastTreeRead_{};
    Clock::duration treeReadCost_{};  // of the last tree read: parse and layout
    std::string lastSummary_;         // the avatar line last logged
    std::string pendingSummary_;      // the avatar line of the tree last read
    std::string lastProblem_;
    int lastOscPortWarned_ = 0;
    int failures_ = 0;  // requests in a row that got no answer
    Clock::time_point firstFailure_{};
    Clock::duration searched_{};  // face time spent looking since the game was last known
    Clock::time_point lastRound_{};
    bool notFoundWarned_ = false;
    Clock::time_point nextQuery_{};
    Clock::time_point nextCheck_{};
};

}  // namespace bridge::discovery
