#include "discovery/readback_check.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string_view>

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

void ReadBackVerdict::Restart() { contradictions_ = 0; }

std::optional<ReadBackNote> ReadBackVerdict::Judge(const ReadBackSample& sample,
                                                   std::size_t movingNodes) {
    if (!sample.read) {
        // Nothing to compare: the run starts again.
        contradictions_ = 0;
        return std::nullopt;
    }
    if (!sample.window || !Moved(sample.sent, sample.bit)) return std::nullopt;
    const double value = *sample.read;
    if (!Contradicts(*sample.window, value, sample.bit)) {
        if (sample.previous == value) return std::nullopt;
        contradictions_ = 0;
        if (!warned_) return std::nullopt;
        warned_ = false;
        return ReadBackNote{spdlog::level::info, "VRChat takes the avatar's parameters again"};
    }
    if (contradictions_ == 0) {
        firstWitness_ = sample.fullPath;
        secondWitness_ = false;
    } else if (sample.fullPath != firstWitness_) {
        secondWitness_ = true;
    }
    ++contradictions_;
    if (warned_ || contradictions_ < kContradictions || (movingNodes >= 2 && !secondWitness_)) {
        return std::nullopt;
    }
    warned_ = true;
    return ReadBackNote{spdlog::level::warn,
                        fmt::format("VRChat does not take the avatar's parameters: {} reads {} "
                                    "while {} was sent; rejoining the world or changing avatar "
                                    "usually mends it",
                                    sample.fullPath, ValueText(value, sample.bit),
                                    WindowText(*sample.window, sample.bit))};
}

void ReadBackCheck::Follow(const avatar::AvatarLayout* layout, bool readable) {
    nodes_.clear();
    if (layout != nullptr && readable) {
        layoutSerial_ = layout->Serial();
        for (avatar::DrivenNode& node : layout->DrivenNodes()) {
            if (Printable(node.fullPath)) nodes_.push_back(std::move(node));
        }
    }
    moved_.assign(nodes_.size(), false);
    lastRead_.assign(nodes_.size(), std::nullopt);
    verdict_.Restart();
    roles_ = {0, 1, 2};
    reading_ = 0;
    for (std::size_t track = 0; track < followed_.size(); ++track) {
        Watch(track, track < nodes_.size() ? track : kNone);
    }
}

void ReadBackCheck::Watch(std::size_t track, std::size_t node) {
    followed_[track] = node;
    recorder_.Watch(track, layoutSerial_,
                    node == kNone ? std::nullopt : std::optional<avatar::SentAt>(nodes_[node].at));
}

std::size_t ReadBackCheck::NextScouted(std::size_t after) const {
    for (std::size_t step = 1; step <= nodes_.size(); ++step) {
        const std::size_t node = (after + step) % nodes_.size();
        if (node != followed_[roles_[0]] && node != followed_[roles_[1]]) return node;
    }
    return kNone;
}

std::optional<std::string> ReadBackCheck::Due(Clock::time_point now) {
    if (nodes_.empty() || (next_ != Clock::time_point{} && now < next_)) return std::nullopt;
    next_ = now + kInterval;
    asked_ = now;
    return RequestTarget(nodes_[followed_[roles_[reading_]]].fullPath);
}

void ReadBackCheck::Judge(const OscQueryClient::Response& response, Clock::time_point answered,
                          spdlog::logger& log) {
    if (nodes_.empty() || response.outcome == OscQueryClient::Outcome::kStopped) return;
    std::optional<double> read;
    if (response.outcome == OscQueryClient::Outcome::kOk) {
        std::string problem;
        read = avatar::ParseParameterValue(response.body, problem);
    }
    // Every track's look at once, so that each covers the same round.
    std::array<std::optional<avatar::SentValues>, avatar::SentValueRecorder::kTracks> looks;
    std::array<bool, avatar::SentValueRecorder::kTracks> moving{};
    for (std::size_t track = 0; track < followed_.size(); ++track) {
        const std::size_t node = followed_[track];
        if (node == kNone) continue;
        looks[track] = recorder_.Take(track);
        moving[track] = looks[track] && ReadBackVerdict::Moved(*looks[track], nodes_[node].bit);
        if (moving[track]) moved_[node] = true;
    }
    const std::size_t readTrack = roles_[reading_];
    const std::size_t readNode = followed_[readTrack];
    const avatar::DrivenNode& node = nodes_[readNode];
    if (looks[readTrack]) {
        const ReadBackSample sample{node.fullPath,
                                    node.bit,
                                    *looks[readTrack],
                                    recorder_.Range(readTrack, asked_ - kLag, answered),
                                    read,
                                    lastRead_[readNode]};
        const auto movingNodes =
            static_cast<std::size_t>(std::count(moved_.begin(), moved_.end(), true));
        if (const std::optional<ReadBackNote> note = verdict_.Judge(sample, movingNodes)) {
            log.log(note->level, "{}", note->text);
        }
    }
    if (read) lastRead_[readNode] = read;
    // A witness that sat still gives its place to the scouted node where that one moved.
    const std::size_t scoutTrack = roles_[kScout];
    if (followed_[scoutTrack] != kNone && moving[scoutTrack]) {
        for (std::size_t witness = 0; witness < kScout; ++witness) {
            const std::size_t track = roles_[witness];
            if (followed_[track] != kNone && !moving[track]) {
                std::swap(roles_[witness], roles_[kScout]);
                break;
            }
        }
    }
    if (followed_[roles_[kScout]] != kNone) {
        Watch(roles_[kScout], NextScouted(followed_[roles_[kScout]]));
    }
    // The witnesses take turns, but a still one gives its turn to one that moves.
    const std::size_t other = 1 - reading_;
    if (followed_[roles_[other]] != kNone && (moving[roles_[other]] || !moving[roles_[reading_]])) {
        reading_ = other;
    }
}

}  // namespace bridge::discovery
