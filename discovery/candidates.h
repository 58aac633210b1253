#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <spdlog/logger.h>

#include "discovery/dns_sd.h"
#include "platform/port_owner.h"

// What one round of asking for the game heard, kept so that no crowd of answers can keep the
// game out of it, and the round's warnings, kept to a few lines however many answers come.
namespace bridge::discovery {

// A game's OSCQuery service as one round's answers name it.
struct Candidate {
    SocialPlatform platform = SocialPlatform::kVrchat;
    std::string name;  // the first instance name heard at this address and port
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    std::size_t arrival = 0;  // the order of its first answer in the round
    // Its port is held by a process that also holds the UDP port the bridge sends OSC to: that
    // process gets every value anyway, so this is the game.
    bool holdsOscPort = false;
    bool failedBefore = false;  // gave no usable host description in an earlier round
};

// Ports of this machine that gave no usable host description, remembered across rounds, so that
// a program that names them again and again cannot keep a new one out. Bounded: all 65,536 ports
// of up to kMaxAddresses addresses, a bit each.
class FailedPorts {
public:
    static constexpr std::size_t kMaxAddresses = 8;

    bool Contains(std::uint32_t address, std::uint16_t port) const;
    void Add(std::uint32_t address, std::uint16_t port);
    void Remove(std::uint32_t address, std::uint16_t port);

private:
    struct AddressPorts {
        std::uint32_t address = 0;
        std::vector<bool> ports;
    };
    std::vector<AddressPorts> addresses_;  // the latest added last
};

// One round's candidates: one per (game, address, port), however many instance names an answer
// gives it, and at most kMaxCandidates. When full, a candidate takes the place of the latest one
// of a lower class (holding oscport, then never failed, then failed before); else it is left
// out and counted.
class CandidateBook {
public:
    static constexpr std::size_t kMaxCandidates = 256;

    explicit CandidateBook(const FailedPorts& failed) : failed_(failed) {}

    // Whether the owners' lookup would tell anything more: asked before the second candidate is
    // added, so that a round with one answer looks nothing up.
    bool WantsOwners(const Candidate& next) const;
    // The listeners of the processes that hold oscport (platform::ListenersOfUdpPortHolders),
    // once a round; candidates already added are marked too.
    void KnowOscPortListeners(std::vector<platform::Ipv4Listener> listeners);
    void Add(Candidate candidate);

    // In the order they are to be asked: those holding oscport first, then those that never
    // failed, then the rest, each in the order their first answers came.
    std::vector<Candidate> InAskingOrder() const;
    std::size_t LeftOut() const { return leftOut_; }
    bool Empty() const { return candidates_.empty(); }

private:
    // 0: holds oscport, 1: never failed, 2: failed before.
    static constexpr int kClasses = 3;
    int ClassOf(const Candidate& candidate) const;
    bool HoldsOscPort(const Candidate& candidate) const;
    static std::uint64_t KeyOf(const Candidate& candidate);

    const FailedPorts& failed_;
    std::vector<Candidate> candidates_;  // in the order of their first answers
    std::unordered_set<std::uint64_t> keys_;
    std::array<std::size_t, kClasses> perClass_{};
    std::optional<std::vector<platform::Ipv4Listener>> oscPortListeners_;
    std::size_t arrivals_ = 0;
    std::size_t leftOut_ = 0;
};

// A warning that answers may bring without end, held to two lines a round of asking: the first
// of a round is logged unless it repeats the last one logged, the others are counted, and
// EndRound logs "<what>: N more in this round of asking, not logged".
class RoundWarning {
public:
    RoundWarning(spdlog::logger& log, std::string what) : log_(log), what_(std::move(what)) {}

    void Warn(const std::string& line);
    void EndRound();
    // The next first line is logged even if it repeats the last (a game was found meanwhile).
    void Forget() { last_.clear(); }

private:
    spdlog::logger& log_;
    const std::string what_;
    std::string last_;
    bool warnedThisRound_ = false;
    std::uint64_t more_ = 0;
};

// A warning logged unless it repeats the last one logged.
class OnceWarning {
public:
    explicit OnceWarning(spdlog::logger& log) : log_(log) {}

    void Warn(const std::string& line);
    // The next line is logged even if it repeats the last.
    void Forget() { last_.clear(); }

private:
    spdlog::logger& log_;
    std::string last_;
};

}  // namespace bridge::discovery
