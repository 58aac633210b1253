/*
 * Ranks the services heard in a round of asking and thins out repeated warnings. CandidateBook
 * drops duplicates by a packed key and sorts candidates into three classes, using the ports
 * remembered in FailedPorts and the listeners handed to KnowOscPortListeners. A full book gives up
 * an entry of a lower class or leaves the newcomer out. The entries, their keys and the counts per
 * class must change together, since eviction trusts the counts.
 */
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
        // The address added first goes, with all its ports, however recently one of them was
        // marked.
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

bool CandidateBook::HoldsOscPort(const Candidate& candidate) const {
    return oscPortListeners_ && std::any_of(oscPortListeners_->begin(), oscPortListeners_->end(),
                                            [&](const platform::Ipv4Listener& l) {
                                                return l.Takes(candidate.address, candidate.port);
                                            });
}

bool CandidateBook::WantsOwners(const Candidate& next) const {
    // A duplicate would be dropped by Add, so it is no reason for a lookup.
    return !oscPortListeners_ && !candidates_.empty() && !keys_.contains(KeyOf(next));
}

void CandidateBook::KnowOscPortListeners(std::vector<platform::Ipv4Listener> listeners) {
    oscPortListeners_ = std::move(listeners);
    // Marking moves candidates between classes, so the counts are rebuilt from zero.
    perClass_ = {};
    for (Candidate& candidate : candidates_) {
        candidate.holdsOscPort = HoldsOscPort(candidate);
        ++perClass_[static_cast<std::size_t>(ClassOf(candidate))];
    }
}

void CandidateBook::Add(Candidate candidate) {
    const std::uint64_t key = KeyOf(candidate);
    if (keys_.contains(key)) return;
    candidate.arrival = arrivals_++;
    candidate.failedBefore = failed_.Contains(candidate.address, candidate.port);
    candidate.holdsOscPort = HoldsOscPort(candidate);
    if (candidates_.size() == kMaxCandidates) {
        // Counted per class, so that a flood of answers finds a full book at a glance.
        const int incoming = ClassOf(candidate);
        int worst = -1;
        // Tries the lowest class first and stops above the newcomer's own: class 0 may displace 2,
        // then 1; class 1 only 2; class 2 nothing.
        for (int c = kClasses - 1; c > incoming && worst < 0; --c) {
            if (perClass_[static_cast<std::size_t>(c)] > 0) worst = c;
        }
        if (worst < 0) {
            ++leftOut_;
            return;
        }
        // Searching from the back finds the latest entry; a positive count guarantees there is
        // one.
        const auto place = std::find_if(candidates_.rbegin(), candidates_.rend(),
                                        [&](const Candidate& c) { return ClassOf(c) == worst; });
        --perClass_[static_cast<std::size_t>(worst)];
        // The key must go while `place` still refers to the entry; without it, the same service
        // may be added again later.
        keys_.erase(KeyOf(*place));
        // A reverse iterator's base lies one past its element, so the step forward yields the
        // element itself.
        candidates_.erase(std::next(place).base());
        ++leftOut_;
    }
    ++perClass_[static_cast<std::size_t>(ClassOf(candidate))];
    keys_.insert(key);
    candidates_.push_back(std::move(candidate));
}

std::vector<Candidate> CandidateBook::InAskingOrder() const {
    std::vector<Candidate> ordered = candidates_;
    // Stability keeps the order of arrival within a class.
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
    // Even a repeated line uses up the round's one slot, so a different line after it is counted,
    // not logged.
    if (line == last_) return;
    log_.warn("{}", line);
    last_ = line;
}

void RoundWarning::EndRound() {
    if (more_ > 0) log_.warn("{}: {} more in this round of asking, not logged", what_, more_);
    warnedThisRound_ = false;
    more_ = 0;
}

void OnceWarning::Warn(const std::string& line) {
    if (line == last_) return;
    log_.warn("{}", line);
    last_ = line;
}

}  // namespace bridge::discovery
