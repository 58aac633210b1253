#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "avatar/oscquery.h"
#include "discovery/candidates.h"
#include "discovery/discovery_stop.h"
#include "platform/mdns_query_socket.h"

namespace bridge::discovery {

// A game's OSCQuery service that answered a round with a usable host description.
struct FoundService {
    Candidate candidate;
    avatar::HostInfo hostInfo;
};

// The search for the games' OSCQuery service, one round at a time. A round asks over DNS-SD, and
// takes only answers to that query from this machine. Any program here hears the query and may
// answer it, with as many names and ports as it likes, so every (game, address, port) answered is
// a candidate of its own: no answer overwrites or withdraws another. Candidates are asked for
// their host description a few dozen at a time, each with a short deadline, those whose port
// belongs to the process that holds oscport first, then those that never failed; one that
// refuses or fails leaves the round at once, and in later rounds waits behind new ones. Where two
// services answer for one game, the one whose port the process holding oscport also holds is
// served (that process gets every value sent anyway), else the one that answered first, and a
// warning names both; a process's name counts for nothing. Every warning an answer can cause is
// held to two lines a round. HTTP goes only to this machine's own addresses. Called on the
// discovery thread only.
class GameSearch {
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
    // How long faces flow with no game found before the bridge says so, once.
    static constexpr std::chrono::seconds kNotFoundWarning{20};

    GameSearch(std::uint16_t oscPort, spdlog::logger& log, DiscoveryStop& stop);
    GameSearch(const GameSearch&) = delete;
    GameSearch& operator=(const GameSearch&) = delete;

    // One round at `now`, a pass of the discovery thread while face data flows: the service
    // served for each game that answered, in the order the games were first asked; empty when
    // none answered or a stop came.
    std::vector<FoundService> Round(Clock::time_point now);
    // A game was taken: the time searched counts from nothing again, and the search's warnings
    // are logged again even where they repeat the last.
    void GameFound();
    // The game served was lost: the time searched counts from nothing again, and that no game is
    // found is worth saying again.
    void GameLost();

private:
    std::vector<Candidate> GatherCandidates();
    // Asks candidates' host descriptions, kMaxRequestsAtOnce at a time, in their order; one entry
    // per candidate, empty for one that gave none. `asked` says which were asked before the
    // asking's time ran out. The first failure of a round is logged.
    std::vector<std::optional<avatar::HostInfo>> AskHostInfos(
        const std::vector<Candidate>& candidates, std::vector<bool>& asked);
    // Warns, once per pair, that two services answered for one game and which is served.
    void WarnOfTwo(const Candidate& served, const Candidate& other);
    void EndRound();

    const std::uint16_t oscPort_;
    spdlog::logger& log_;
    DiscoveryStop& stop_;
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
    OnceWarning mdnsProblem_{log_};   // why the last query could not be asked

    Clock::duration searched_{};  // face time spent looking since the game was last known
    Clock::time_point lastRound_{};
    bool notFoundWarned_ = false;
};

}  // namespace bridge::discovery
