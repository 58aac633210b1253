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

// One read of a node: what was sent there while the check followed it, what it held over a
// window before the answer (nothing when that is not known), and its VALUE (nothing for a 404, an
// answer without VALUE, or no answer).
struct ReadBackSample {
    std::string_view fullPath;
    bool bit = false;
    avatar::SentValues sent;
    std::optional<avatar::SentRange> window;
    std::optional<double> read;
};

struct ReadBackNote {
    spdlog::level::level_enum level;
    std::string text;
};

// The verdict over the reads of the nodes the bridge drives. A game shows a value some frames
// after it took it, so a read contradicts what was sent only when its VALUE lies outside every
// value the node held over a window before the answer (by more than kFloatSlack for a float; for
// a bit, a state it never had there). Only reads of nodes whose values moved while followed (by
// more than kFloatMove, or a flip) count. A read that agrees with a VALUE that changed since that
// node's read before proves the game takes input: every count starts again, and the nodes that
// contradicted before that earlier read are taken for ones the avatar's own animator holds, whose
// reads count for nothing until they prove taken themselves. Since the last proof, the game is
// called deaf (one warning, until the next proof, which is said once) when the nodes gave
// kContradictions contradictions, and either two nodes gave kWitnessContradictions each (a game
// that stops taking input freezes every node), or one node gave them all while no other node is
// known to move, or while kQuietReads reads showed a float VALUE standing where the face moved
// (a VALUE of 0 or 1, or a bit, may be a face at rest and says nothing). A read without VALUE
// ends every count. Plain data in, the line to log out.
class ReadBackVerdict {
public:
    static constexpr float kFloatMove = 0.05f;
    static constexpr float kFloatSlack = 0.05f;
    static constexpr int kContradictions = 3;
    static constexpr int kWitnessContradictions = 2;
    static constexpr int kQuietReads = 4;

    // Whether the values in `sent` moved enough to be seen.
    static bool Moved(const avatar::SentValues& sent, bool bit);

    // Another avatar, of `nodes` driven nodes: every count starts afresh; a warning given stands
    // until a read proves the game takes input.
    void Restart(std::size_t nodes);
    // No game: nothing stands, not even a warning.
    void Forget();
    // The next read, of node `node`.
    std::optional<ReadBackNote> Judge(std::size_t node, const ReadBackSample& sample);
    // Whether `node` is worth a read: not held, and moving at its last read or not read yet.
    bool MayMove(std::size_t node) const;

private:
    struct Node {
        int contradictions = 0;  // since the last proof
        bool held = false;       // contradicted while another node proved the game takes input
        bool movedLast = false;  // its values moved before its last read
        bool moves = false;      // its values were seen to move
        std::optional<double> lastRead;
        std::uint32_t lastReadAt = 0;            // the verdict's read count then; 0: never
        std::uint32_t firstContradictionAt = 0;  // the read count of the first since the proof
    };
    bool Deaf(std::size_t node) const;
    void ForgetContradictions();

    std::vector<Node> nodes_;
    std::uint32_t reads_ = 0;
    int quietReads_ = 0;  // since the last proof
    bool warned_ = false;
};

// Chooses the nodes to read and paces the reads, on the discovery thread. The recorder's tracks
// each follow a node from at least one read before it is read, so that its window is known;
// after its read a track takes the next node in turn, alternately one that may move and any
// other, so that every driven node is read now and then and moving ones more often.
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
    static constexpr std::size_t kTracks = avatar::SentValueRecorder::kTracks;
    // Every so many reads, the node followed longest is read, however still it was.
    static constexpr std::uint32_t kAnyNodeEvery = 4;

    void Watch(std::size_t track, std::size_t node);
    bool Followed(std::size_t node) const;
    // The node the track that was just read follows next; kNone: the one it follows.
    std::size_t NextNode();

    avatar::SentValueRecorder& recorder_;
    std::vector<avatar::DrivenNode> nodes_;
    std::uint32_t layoutSerial_ = 0;
    std::array<std::size_t, kTracks> followed_{};  // node by track
    std::array<std::uint32_t, kTracks> since_{};   // by track: the read count when it last began
    std::uint32_t reads_ = 0;
    std::uint32_t turns_ = 0;  // tracks given a node since the avatar was followed
    std::size_t cursor_ = 0;   // the node last given to a track
    std::size_t reading_ = 0;  // the track read at the last Due
    ReadBackVerdict verdict_;
    Clock::time_point next_{};
    Clock::time_point asked_{};
};

}  // namespace bridge::discovery
