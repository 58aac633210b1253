#include "discovery/readback_check.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "avatar/oscquery.h"

namespace bridge::discovery {

namespace {
// The path as a request target: what is not plain goes percent-encoded (the service decodes it),
// so that a name from the tree can never break the request line.
std::string RequestTarget(std::string_view path) {
    std::string target;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            target += c;
        } else {
            target += fmt::format("%{:02X}", byte);
        }
    }
    return target;
}

// A name with control characters could forge a log line: such a node is not read.
bool Printable(std::string_view path) {
    return std::none_of(path.begin(), path.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

std::string ValueText(double value, bool bit) {
    if (bit) return value >= 0.5 ? "true" : "false";
    return fmt::format("{:g}", value);
}

bool Contradicts(const avatar::SentRange& window, double value, bool bit) {
    if (bit) return value >= 0.5 ? window.high < 0.5f : window.low >= 0.5f;
    return value < window.low - ReadBackVerdict::kFloatSlack ||
           value > window.high + ReadBackVerdict::kFloatSlack;
}

std::string WindowText(const avatar::SentRange& window, bool bit) {
    if (bit || window.low == window.high) return ValueText(window.low, bit);
    return fmt::format("{}..{}", ValueText(window.low, false), ValueText(window.high, false));
}
}  // namespace

bool ReadBackVerdict::Moved(const avatar::SentValues& sent, bool bit) {
    if (sent.sends == 0) return false;
    return bit ? sent.high > sent.low : sent.high - sent.low > kFloatMove;
}

void ReadBackVerdict::Restart(std::size_t nodes) {
    nodes_.assign(nodes, Node{});
    reads_ = 0;
    quietReads_ = 0;
}

void ReadBackVerdict::Forget() {
    Restart(0);
    warned_ = false;
}

bool ReadBackVerdict::MayMove(std::size_t node) const {
    const Node& n = nodes_[node];
    return !n.held && (!n.lastRead || n.movedLast);
}

void ReadBackVerdict::ForgetContradictions() {
    for (Node& n : nodes_) n.contradictions = 0;
    quietReads_ = 0;
}

std::optional<ReadBackNote> ReadBackVerdict::Judge(std::size_t node, const ReadBackSample& sample) {
    if (node >= nodes_.size()) return std::nullopt;
    Node& n = nodes_[node];
    if (!sample.read) {
        // Nothing to compare: every count starts again.
        ForgetContradictions();
        return std::nullopt;
    }
    const double value = *sample.read;
    const std::optional<double> previous = std::exchange(n.lastRead, value);
    const std::uint32_t previousAt = std::exchange(n.lastReadAt, ++reads_);
    n.movedLast = Moved(sample.sent, sample.bit);
    if (!n.movedLast || !sample.window) return std::nullopt;
    n.moves = true;
    if (!Contradicts(*sample.window, value, sample.bit)) {
        if (previous == value) {
            // What a frozen tree shows too; a float standing off its ends, where the face moved,
            // is what a frozen tree shows and a taking one hardly ever does.
            if (!sample.bit && value != 0.0 && std::fabs(value) != 1.0) ++quietReads_;
            return std::nullopt;
        }
        // The game took a value that changed since this node's read before: it takes input. A
        // node that contradicted before that read holds a value of the avatar's own; one that
        // contradicted later may have met a game that stopped taking input meanwhile.
        for (Node& other : nodes_) {
            if (other.contradictions > 0 && other.firstContradictionAt < previousAt) {
                other.held = true;
            }
        }
        n.held = false;
        ForgetContradictions();
        if (!warned_) return std::nullopt;
        warned_ = false;
        return ReadBackNote{spdlog::level::info, "VRChat takes the avatar's parameters again"};
    }
    if (n.held) return std::nullopt;
    if (n.contradictions++ == 0) n.firstContradictionAt = n.lastReadAt;
    if (warned_ || !Deaf(node)) return std::nullopt;
    warned_ = true;
    return ReadBackNote{spdlog::level::warn,
                        fmt::format("VRChat does not take the avatar's parameters: {} reads {} "
                                    "while {} was sent; rejoining the world or changing avatar "
                                    "usually mends it",
                                    sample.fullPath, ValueText(value, sample.bit),
                                    WindowText(*sample.window, sample.bit))};
}

bool ReadBackVerdict::Deaf(std::size_t node) const {
    int contradictions = 0, witnesses = 0;
    bool othersMove = false;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        const Node& n = nodes_[i];
        if (n.held) continue;
        contradictions += n.contradictions;
        if (n.contradictions >= kWitnessContradictions) ++witnesses;
        if (i != node && n.moves) othersMove = true;
    }
    if (contradictions < kContradictions) return false;
    if (witnesses >= 2) return true;
    return nodes_[node].contradictions >= kContradictions &&
           (!othersMove || quietReads_ >= kQuietReads);
}

void ReadBackCheck::Follow(const avatar::AvatarLayout* layout, bool readable) {
    nodes_.clear();
    if (layout != nullptr && readable) {
        layoutSerial_ = layout->Serial();
        for (avatar::DrivenNode& node : layout->DrivenNodes()) {
            if (Printable(node.fullPath)) nodes_.push_back(std::move(node));
        }
    }
    if (layout == nullptr) {
        verdict_.Forget();
    } else {
        verdict_.Restart(nodes_.size());
    }
    reads_ = 0;
    turns_ = 0;
    cursor_ = 0;
    for (std::size_t track = 0; track < kTracks; ++track) {
        Watch(track, track < nodes_.size() ? track : kNone);
        since_[track] = 0;
        if (track < nodes_.size()) cursor_ = track;
    }
}

void ReadBackCheck::Watch(std::size_t track, std::size_t node) {
    followed_[track] = node;
    recorder_.Watch(track, layoutSerial_,
                    node == kNone ? std::nullopt : std::optional<avatar::SentAt>(nodes_[node].at));
}

bool ReadBackCheck::Followed(std::size_t node) const {
    return std::find(followed_.begin(), followed_.end(), node) != followed_.end();
}

std::size_t ReadBackCheck::NextNode() {
    // Every other turn any node, so that one thought still is read again now and then.
    const bool anyNode = turns_++ % 2 == 1;
    for (const bool mayMoveOnly : {!anyNode, false}) {
        for (std::size_t step = 1; step <= nodes_.size(); ++step) {
            const std::size_t node = (cursor_ + step) % nodes_.size();
            if (Followed(node) || (mayMoveOnly && !verdict_.MayMove(node))) continue;
            cursor_ = node;
            return node;
        }
    }
    return kNone;
}

std::optional<std::string> ReadBackCheck::Due(Clock::time_point now) {
    if (nodes_.empty() || (next_ != Clock::time_point{} && now < next_)) return std::nullopt;
    next_ = now + kInterval;
    asked_ = now;
    // The track followed longest, among those whose node may move unless it is the turn of any.
    const bool anyNode = reads_ % kAnyNodeEvery == kAnyNodeEvery - 1;
    std::size_t chosen = kNone;
    for (const bool mayMoveOnly : {!anyNode, false}) {
        for (std::size_t track = 0; track < kTracks; ++track) {
            const std::size_t node = followed_[track];
            if (node == kNone || (mayMoveOnly && !verdict_.MayMove(node))) continue;
            if (chosen == kNone || since_[track] < since_[chosen]) chosen = track;
        }
        if (chosen != kNone) break;
    }
    reading_ = chosen;
    return RequestTarget(nodes_[followed_[reading_]].fullPath);
}

void ReadBackCheck::Judge(const OscQueryClient::Response& response, Clock::time_point answered,
                          spdlog::logger& log) {
    if (nodes_.empty() || response.outcome == OscQueryClient::Outcome::kStopped) return;
    std::optional<double> read;
    if (response.outcome == OscQueryClient::Outcome::kOk) {
        std::string problem;
        read = avatar::ParseParameterValue(response.body, problem);
    }
    const std::size_t track = reading_;
    const std::size_t node = followed_[track];
    const std::optional<avatar::SentValues> look = recorder_.Take(track);
    if (look) {
        const ReadBackSample sample{nodes_[node].fullPath, nodes_[node].bit, *look,
                                    recorder_.Range(track, asked_ - kLag, answered), read};
        if (const std::optional<ReadBackNote> note = verdict_.Judge(node, sample)) {
            log.log(note->level, "{}", note->text);
        }
    }
    ++reads_;
    since_[track] = reads_;
    if (const std::size_t next = NextNode(); next != kNone) Watch(track, next);
}

}  // namespace bridge::discovery
