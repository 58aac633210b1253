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

avatar::SentValues Union(const avatar::SentValues& a, const avatar::SentValues& b) {
    if (a.sends == 0) return b;
    if (b.sends == 0) return a;
    return {std::min(a.low, b.low), std::max(a.high, b.high), b.last, a.sends + b.sends};
}
}  // namespace

bool ReadBackVerdict::Moved(const avatar::SentValues& sent, bool bit) {
    if (sent.sends == 0) return false;
    return bit ? sent.high > sent.low : sent.high - sent.low > kFloatMove;
}

void ReadBackVerdict::Follow(std::string fullPath, bool bit) {
    fullPath_ = std::move(fullPath);
    bit_ = bit;
    sameReads_ = 0;
    earlier_.reset();
    later_.reset();
}

std::optional<ReadBackNote> ReadBackVerdict::Judge(const ReadBackSample& sample) {
    if (!sample.read) {
        // Nothing to compare: the count starts again with the next VALUE.
        sameReads_ = 0;
        return std::nullopt;
    }
    const double value = *sample.read;
    if (sameReads_ == 0 || value != value_) {
        const bool followed = sameReads_ > 0;
        sameReads_ = 1;
        value_ = value;
        earlier_.reset();
        later_.reset();
        if (followed && warned_) {
            warned_ = false;
            return ReadBackNote{spdlog::level::info, "VRChat takes the avatar's parameters again"};
        }
        return std::nullopt;
    }
    ++sameReads_;
    earlier_ = later_;
    later_ = sample.sent;
    if (warned_ || sameReads_ < kStillReads || !earlier_ || earlier_->sends == 0) {
        return std::nullopt;
    }
    // The values moved, and what was sent a read ago is not what the node reads: even a game
    // whose tree showed values a read late would show that one by now.
    if (!Moved(Union(*earlier_, *later_), bit_) || !Differs(earlier_->last, value)) {
        return std::nullopt;
    }
    warned_ = true;
    const float sent = later_->sends > 0 ? later_->last : earlier_->last;
    return ReadBackNote{spdlog::level::warn,
                        fmt::format("VRChat does not take the avatar's parameters: {} reads {} "
                                    "while {} was sent; rejoining the world or changing avatar "
                                    "usually mends it",
                                    fullPath_, ValueText(value), ValueText(sent))};
}

bool ReadBackVerdict::Differs(double a, double b) const {
    return bit_ ? (a >= 0.5) != (b >= 0.5) : std::fabs(a - b) > kFloatMove;
}

std::string ReadBackVerdict::ValueText(double value) const {
    if (bit_) return value >= 0.5 ? "true" : "false";
    return fmt::format("{:g}", value);
}

void ReadBackCheck::Follow(const avatar::AvatarLayout* layout, bool readable) {
    nodes_.clear();
    if (layout != nullptr && readable) {
        layoutSerial_ = layout->Serial();
        std::vector<avatar::DrivenNode> driven = layout->DrivenNodes();
        // A float where the avatar has one: its value shows more than a bit's.
        const bool floats = std::any_of(driven.begin(), driven.end(),
                                        [](const avatar::DrivenNode& node) { return !node.bit; });
        for (avatar::DrivenNode& node : driven) {
            if (node.bit != floats && Printable(node.fullPath)) nodes_.push_back(std::move(node));
        }
    }
    if (nodes_.empty()) {
        for (std::size_t track = 0; track < avatar::SentValueRecorder::kTracks; ++track) {
            recorder_.Watch(track, 0, avatar::SentValueRecorder::kNoSlot);
        }
        return;
    }
    Watch(0, 0);
    Watch(1, nodes_.size() > 1 ? 1 : 0);
}

void ReadBackCheck::Watch(std::size_t track, std::size_t node) {
    if (track == 0) {
        watched_ = node;
        verdict_.Follow(nodes_[node].fullPath, nodes_[node].bit);
    } else {
        candidate_ = node;
    }
    const bool none = track == 1 && nodes_.size() < 2;
    recorder_.Watch(track, layoutSerial_,
                    none ? avatar::SentValueRecorder::kNoSlot : nodes_[node].slot);
}

std::optional<std::string> ReadBackCheck::Due(Clock::time_point now) {
    if (nodes_.empty() || (next_ != Clock::time_point{} && now < next_)) return std::nullopt;
    next_ = now + kInterval;
    return RequestTarget(nodes_[watched_].fullPath);
}

void ReadBackCheck::Judge(const OscQueryClient::Response& response, spdlog::logger& log) {
    if (nodes_.empty() || response.outcome == OscQueryClient::Outcome::kStopped) return;
    std::optional<double> read;
    if (response.outcome == OscQueryClient::Outcome::kOk) {
        std::string problem;
        read = avatar::ParseParameterValue(response.body, problem);
    }
    const bool bit = nodes_[watched_].bit;
    const std::optional<avatar::SentValues> watched = recorder_.Take(0);
    const std::optional<avatar::SentValues> candidate =
        nodes_.size() > 1 ? recorder_.Take(1) : std::nullopt;
    if (watched && candidate && !ReadBackVerdict::Moved(*watched, bit) &&
        ReadBackVerdict::Moved(*candidate, bit)) {
        // The node sat still while another moved: that one is read from now on.
        Watch(0, candidate_);
    } else if (watched) {
        if (const std::optional<ReadBackNote> note = verdict_.Judge({*watched, read})) {
            log.log(note->level, "{}", note->text);
        }
    }
    if (nodes_.size() > 1) {
        std::size_t next = (candidate_ + 1) % nodes_.size();
        if (next == watched_) next = (next + 1) % nodes_.size();
        Watch(1, next);
    }
}

}  // namespace bridge::discovery
