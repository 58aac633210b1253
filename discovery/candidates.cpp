#include "discovery/candidates.h"

#include <algorithm>

namespace bridge::discovery {

bool FailedPorts::Contains(std::uint32_t address, std::uint16_t port) const {
    const auto found = std::find_if(addresses_.begin(), addresses_.end(),
                                    [&](const AddressPorts& a) { return a.address == address; });
    return found != addresses_.end() && found->ports[port];
}

void FailedPorts::Add(std::uint32_t address, std::uint16_t port) {
    auto found = std::find_if(addresses_.begin(), addresses_.end(),
                              [&](const AddressPorts& a) { return a.address == address; });
    if (found == addresses_.end()) {
        if (addresses_.size() == kMaxAddresses) addresses_.erase(addresses_.begin());
        addresses_.push_back({address, std::vector<bool>(65536, false)});
        found = addresses_.end() - 1;
    }
    found->ports[port] = true;
}

void FailedPorts::Remove(std::uint32_t address, std::uint16_t port) {
    const auto found = std::find_if(addresses_.begin(), addresses_.end(),
                                    [&](const AddressPorts& a) { return a.address == address; });
    if (found != addresses_.end()) found->ports[port] = false;
}

std::uint64_t CandidateBook::KeyOf(const Candidate& candidate) {
    return std::uint64_t{candidate.platform == SocialPlatform::kChilloutVr} << 48 |
           std::uint64_t{candidate.address} << 16 | candidate.port;
}

int CandidateBook::ClassOf(const Candidate& candidate) const {
    if (candidate.holdsOscPort) return 0;
    return candidate.failedBefore ? 2 : 1;
}

bool CandidateBook::WantsOwners(const Candidate& next) const {
    return !oscPortListeners_ && !candidates_.empty() && !keys_.contains(KeyOf(next));
}

void CandidateBook::KnowOscPortListeners(std::vector<platform::Ipv4Listener> listeners) {
    oscPortListeners_ = std::move(listeners);
    for (Candidate& candidate : candidates_) {
        candidate.holdsOscPort = std::any_of(oscPortListeners_->begin(), oscPortListeners_->end(),
                                             [&](const platform::Ipv4Listener& l) {
                                                 return l.Takes(candidate.address, candidate.port);
                                             });
    }
}

void CandidateBook::Add(Candidate candidate) {
    const std::uint64_t key = KeyOf(candidate);
    if (keys_.contains(key)) return;
    candidate.arrival = arrivals_++;
    candidate.failedBefore = failed_.Contains(candidate.address, candidate.port);
    candidate.holdsOscPort =
        oscPortListeners_ && std::any_of(oscPortListeners_->begin(), oscPortListeners_->end(),
                                         [&](const platform::Ipv4Listener& l) {
                                             return l.Takes(candidate.address, candidate.port);
                                         });
    if (candidates_.size() == kMaxCandidates) {
        const int incoming = ClassOf(candidate);
        int worst = incoming;
        auto place = candidates_.end();
        for (auto c = candidates_.begin(); c != candidates_.end(); ++c) {
            if (ClassOf(*c) >= worst && ClassOf(*c) > incoming) {
                worst = ClassOf(*c);
                place = c;
            }
        }
        if (place == candidates_.end()) {
            ++leftOut_;
            return;
        }
        keys_.erase(KeyOf(*place));
        candidates_.erase(place);
        ++leftOut_;
    }
    keys_.insert(key);
    candidates_.push_back(std::move(candidate));
}

std::vector<Candidate> CandidateBook::InAskingOrder() const {
    std::vector<Candidate> ordered = candidates_;
    std::stable_sort(ordered.begin(), ordered.end(), [&](const Candidate& a, const Candidate& b) {
        return ClassOf(a) < ClassOf(b);
    });
    return ordered;
}

void RoundWarning::Warn(const std::string& line) {
    if (warnedThisRound_) {
        ++more_;
        return;
    }
    warnedThisRound_ = true;
    if (line == last_) return;
    log_.warn("{}", line);
    last_ = line;
}

void RoundWarning::EndRound() {
    if (more_ > 0) log_.warn("{}: {} more in this round of asking, not logged", what_, more_);
    warnedThisRound_ = false;
    more_ = 0;
}

}  // namespace bridge::discovery
