#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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

// One read of the node: what was sent there since the read before, and its VALUE (nothing for a
// 404, an answer without VALUE, or no answer).
struct ReadBackSample {
    avatar::SentValues sent;
    std::optional<double> read;
};

struct ReadBackNote {
    spdlog::level::level_enum level;
    std::string text;
};

// The verdict over one node's reads. The node's VALUE staying the same over kStillReads reads in
// a row while the values sent there moved (by more than kFloatMove for a float, a flip for a bit)
// says the game does not take them: one warning, until a VALUE follows again, which is said once.
// A still face, or a read without VALUE, says nothing. Plain data in, the line to log out.
class ReadBackVerdict {
public:
    static constexpr float kFloatMove = 0.05f;
    static constexpr int kStillReads = 3;

    // Whether the values in `sent` moved enough to be seen.
    static bool Moved(const avatar::SentValues& sent, bool bit);

    // A node to judge (a new avatar's, or another of the same): the count starts afresh; a
    // warning given stands until a VALUE follows.
    void Follow(std::string fullPath, bool bit);
    // The next read of that node: the line to log, if any.
    std::optional<ReadBackNote> Judge(const ReadBackSample& sample);

private:
    bool Differs(double a, double b) const;
    std::string ValueText(double value) const;

    std::string fullPath_;
    bool bit_ = false;
    int sameReads_ = 0;  // reads in a row whose VALUE was value_
    double value_ = 0.0;
    // What was sent in the last two intervals between those reads, the later last.
    std::optional<avatar::SentValues> earlier_, later_;
    bool warned_ = false;
};

// Chooses the node to read and paces the reads, on the discovery thread. The node is a float
// where the avatar has one, else a bit; while it sits still and another moves, it gives way to
// that one, which the recorder's second track follows in turn through the driven nodes.
class ReadBackCheck {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kInterval{5};

    explicit ReadBackCheck(avatar::SentValueRecorder& recorder) : recorder_(recorder) {}

    // With every layout before it is posted (null: no avatar). `readable`: the game's tree is
    // known to report values (VRChat's); otherwise nothing is read.
    void Follow(const avatar::AvatarLayout* layout, bool readable);
    // The target to GET now, at most once every kInterval, while there is a node to read.
    std::optional<std::string> Due(Clock::time_point now);
    // The answer to that GET; logs what the verdict says.
    void Judge(const OscQueryClient::Response& response, spdlog::logger& log);

private:
    void Watch(std::size_t track, std::size_t node);

    avatar::SentValueRecorder& recorder_;
    std::vector<avatar::DrivenNode> nodes_;
    std::uint32_t layoutSerial_ = 0;
    std::size_t watched_ = 0;
    std::size_t candidate_ = 0;
    ReadBackVerdict verdict_;
    Clock::time_point next_{};
};

}  // namespace bridge::discovery
