#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "avatar/avatar_layout.h"
#include "avatar/sent_values.h"
#include "discovery/oscquery_client.h"

// Whether the game takes what the bridge sends. VRChat's OSCQuery service answers
// GET /avatar/parameters/<path> with that node alone, whose VALUE follows the parameter while the
// game takes OSC input; it has been seen to stop taking every avatar parameter for the rest of a
// session while the sender noticed nothing. Now and then one driven node is read back and its
// VALUE compared with what was sent there.
namespace bridge::discovery {

// One read of a node: what was sent there since that node's read before, what it held over a
// window before the answer (nothing when that is not known), and its VALUE (nothing for a 404, an
// answer without VALUE, or no answer).
struct ReadBackSample {
    std::string_view fullPath;
    bool bit = false;
    avatar::SentValues sent;
    std::optional<avatar::SentRange> window;
    std::optional<double> read;
    std::optional<double> previous;  // the node's VALUE at its read before
};

struct ReadBackNote {
    spdlog::level::level_enum level;
    std::string text;
};

// The verdict over the reads of the nodes the bridge drives. A game shows a value some frames
// after it took it, so a read contradicts what was sent only when its VALUE lies outside every
// value the node held over a window before the answer (by more than kFloatSlack for a float; for
// a bit, a state it never had there). kContradictions such reads in a row, of nodes whose values
// moved since their read before (by more than kFloatMove, or a flip), say the game does not take
// them: one warning, until a read of a moving node agrees again with a VALUE that changed since
// that node's read before, which is said once (a VALUE that stood is what a frozen tree shows
// too: it agrees, but ends no run). Where two or
// more driven nodes have moved, the reads in a row must come from two of them: a game that stops
// taking input freezes every node, while the avatar's own animator may hold one. A node that sat
// still, or a window not known, is no witness either way; a read without VALUE ends the run.
// Plain data in, the line to log out.
class ReadBackVerdict {
public:
    static constexpr float kFloatMove = 0.05f;
    static constexpr float kFloatSlack = 0.05f;
    static constexpr int kContradictions = 3;

    // Whether the values in `sent` moved enough to be seen.
    static bool Moved(const avatar::SentValues& sent, bool bit);

    // Another avatar: the run starts afresh; a warning given stands until a read agrees.
    void Restart();
    // The next read; `movingNodes`: how many of the avatar's driven nodes have been seen moving.
    std::optional<ReadBackNote> Judge(const ReadBackSample& sample, std::size_t movingNodes);

private:
    int contradictions_ = 0;      // reads in a row that contradicted what was sent
    std::string firstWitness_;    // the node of the run's first
    bool secondWitness_ = false;  // another node's read is in the run
    bool warned_ = false;
};

// Chooses the nodes to read and paces the reads, on the discovery thread. Two nodes are followed
// as witnesses, read in turn (a still one gives its turn to one that moved); with more driven
// nodes a third track scouts through the rest, and a witness that sat still while the scouted
// node moved gives its place to that one.
class ReadBackCheck {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kInterval{5};
    // How far before the request the window of values a read may show reaches: more than a busy
    // game's lag between taking a value and showing it.
    static constexpr std::chrono::milliseconds kLag{500};

    explicit ReadBackCheck(avatar::SentValueRecorder& recorder) : recorder_(recorder) {}

    // With every layout before it is posted (null: no avatar). `readable`: the game's tree is
    // known to report values (VRChat's); otherwise nothing is read.
    void Follow(const avatar::AvatarLayout* layout, bool readable);
    // The target to GET now, at most once every kInterval, while there is a node to read.
    std::optional<std::string> Due(Clock::time_point now);
    // The answer to that GET, come at `answered`; logs what the verdict says.
    void Judge(const OscQueryClient::Response& response, Clock::time_point answered,
               spdlog::logger& log);

private:
    static constexpr std::size_t kNone = SIZE_MAX;
    // Roles, each held by one of the recorder's tracks: two witnesses, then the scout.
    static constexpr std::size_t kScout = 2;

    void Watch(std::size_t track, std::size_t node);
    // The node the scout follows after `after`: the next that no witness follows.
    std::size_t NextScouted(std::size_t after) const;

    avatar::SentValueRecorder& recorder_;
    std::vector<avatar::DrivenNode> nodes_;
    std::vector<bool> moved_;  // by node: seen moving since the avatar was followed
    std::vector<std::optional<double>> lastRead_;  // by node: the VALUE of its last read
    std::uint32_t layoutSerial_ = 0;
    std::array<std::size_t, avatar::SentValueRecorder::kTracks> followed_{};      // node by track
    std::array<std::size_t, avatar::SentValueRecorder::kTracks> roles_{0, 1, 2};  // track by role
    std::size_t reading_ = 0;  // the witness read next: role 0 or 1
    ReadBackVerdict verdict_;
    Clock::time_point next_{};
    Clock::time_point asked_{};
};

}  // namespace bridge::discovery
