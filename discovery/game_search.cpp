#include "discovery/game_search.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <random>
#include <system_error>
#include <thread>

#include "discovery/dns_sd.h"
#include "discovery/oscquery_client.h"
#include "platform/local_addresses.h"
#include "platform/port_owner.h"

namespace bridge::discovery {

using namespace avatar;

namespace {
constexpr char kHostInfoTarget[] = "/?HOST_INFO";
// The answer wait is cut into slices, so that a stop is never kept waiting long.
constexpr std::chrono::milliseconds kAnswerSlice{100};
// Pairs of services warned of, kept to stop a program that keeps new ports coming from growing
// the list; a pair forgotten is warned of again.
constexpr std::size_t kMaxWarnedPairs = 64;

// A fresh query ID for every query, so that no program can send the next query first and have
// the game's responder drop ours as a duplicate. 0 is left out: it is the ID of every multicast
// response; the last ID is left out so that two queries in a row always differ.
std::uint16_t RandomQueryId(std::uint16_t last) {
    static thread_local std::mt19937 fallback(
        static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (;;) {
        auto bits = static_cast<std::uint32_t>(fallback());
        try {
            bits ^= std::random_device{}();
        } catch (const std::exception&) {
            // The generator alone, seeded from the clock, still differs from start to start.
        }
        const auto id = static_cast<std::uint16_t>(bits ^ bits >> 16);
        if (id != 0 && id != last) return id;
    }
}

}  // namespace

GameSearch::GameSearch(std::uint16_t oscPort, spdlog::logger& log, DiscoveryStop& stop)
    : oscPort_(oscPort), log_(log), stop_(stop) {}

std::vector<FoundService> GameSearch::Round(Clock::time_point now) {
    // Face time only: a pause in the face data counts as one round at most.
    if (lastRound_ != Clock::time_point{}) {
        searched_ += std::min<Clock::duration>(now - lastRound_, kQueryInterval);
    }
    lastRound_ = now;
    if (!notFoundWarned_ && searched_ >= kNotFoundWarning) {
        if (heardLastRound_ == 0) {
            log_.warn(
                "VRChat not found: no answer to its OSCQuery service; is VRChat running with OSC "
                "enabled?");
        } else {
            log_.warn(
                "VRChat not found: {} services answer under a game's name, but none of them "
                "serves OSCQuery at an address of this machine; another program may pose as "
                "VRChat",
                heardLastRound_);
        }
        notFoundWarned_ = true;
    }
    const std::vector<Candidate> candidates = GatherCandidates();
    if (candidates.empty() || stop_.Stopping()) {
        EndRound();
        return {};
    }
    std::vector<bool> asked;
    const std::vector<std::optional<HostInfo>> infos = AskHostInfos(candidates, asked);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (infos[i]) {
            failedPorts_.Remove(candidates[i].address, candidates[i].port);
        } else if (asked[i]) {
            failedPorts_.Add(candidates[i].address, candidates[i].port);
        }
    }
    // One service per game: the one that holds oscport, else the first that answered.
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!infos[i]) continue;
        const auto same = std::find_if(chosen.begin(), chosen.end(), [&](std::size_t j) {
            return candidates[j].platform == candidates[i].platform;
        });
        const auto better = [&](const Candidate& a, const Candidate& b) {
            if (a.holdsOscPort != b.holdsOscPort) return a.holdsOscPort;
            return a.arrival < b.arrival;
        };
        if (same == chosen.end()) {
            chosen.push_back(i);
        } else if (better(candidates[i], candidates[*same])) {
            *same = i;
        }
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!infos[i]) continue;
        for (const std::size_t j : chosen) {
            if (j != i && candidates[j].platform == candidates[i].platform) {
                WarnOfTwo(candidates[j], candidates[i]);
            }
        }
    }
    heardLastRound_ = chosen.empty() ? heardLastRound_ : 0;
    EndRound();
    std::vector<FoundService> found;
    for (const std::size_t i : chosen) found.push_back({candidates[i], *infos[i]});
    return found;
}

void GameSearch::GameFound() {
    searched_ = {};
    lastRound_ = {};
    mdnsProblem_.Forget();
    unusable_.Forget();
    elsewhere_.Forget();
    heardLastRound_ = 0;
}

void GameSearch::GameLost() {
    // Not found is worth saying again once found and lost.
    notFoundWarned_ = false;
    searched_ = {};
    lastRound_ = {};
}

void GameSearch::EndRound() {
    malformed_.EndRound();
    elsewhere_.EndRound();
    unusable_.EndRound();
    twoServices_.EndRound();
    ownerUnknown_.EndRound();
}

std::vector<Candidate> GameSearch::GatherCandidates() {
    std::string reason;
    // A fresh socket, on a port of its own, for every query: nothing sent to an earlier one, a
    // stale answer or a forged one, can be read as an answer to this one, and nothing has to be
    // drained first.
    if (!socket_.Open(reason)) {
        mdnsProblem_.Warn("cannot ask for VRChat over mDNS: " + reason);
        return {};
    }
    queryId_ = RandomQueryId(queryId_);
    const std::vector<std::uint8_t> query = BuildPtrQuery(queryId_, kOscQueryServiceType);
    if (socket_.SendQuery(query, reason) == 0) {
        mdnsProblem_.Warn("cannot ask for VRChat over mDNS: " + reason);
        socket_.Close();
        return {};
    }
    // Only this machine's own programs may answer (RFC 6762, section 11, keeps answers to the
    // link; the games serve OSCQuery to their own machine alone).
    const std::vector<platform::LocalAddress> own = platform::LocalIpv4Addresses();
    CandidateBook book(failedPorts_);
    std::size_t ignored = 0;
    std::size_t elsewhere = 0;
    std::array<std::uint8_t, kMaxDnsMessageSize> answer{};
    const Clock::time_point deadline = Clock::now() + kAnswerWait;
    while (!stop_.Stopping()) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) break;
        std::uint32_t sender = 0;
        const std::size_t size =
            socket_.Receive(answer, std::min(deadline, now + kAnswerSlice), sender);
        if (size == 0) continue;
        if (!platform::IsOwnIpv4Address(sender, own)) {
            ++ignored;
            continue;
        }
        AnswerProblem problem;
        const std::optional<ServiceAnswer> parsed =
            ParseServiceAnswer(std::span<const std::uint8_t>(answer.data(), size), queryId_,
                               kOscQueryServiceType, problem);
        if (!parsed) {
            if (problem.kind == AnswerProblem::Kind::kNotForQuery) {
                ++ignored;
            } else {
                malformed_.Warn("a DNS-SD answer is malformed: " + problem.detail);
            }
            continue;
        }
        // Goodbyes (parsed->withdrawn) count for nothing here: anyone may send one. A game that
        // has really gone fails its request instead.
        for (const ServiceInstance& instance : parsed->instances) {
            const std::optional<SocialPlatform> game = GameOf(instance);
            if (!game || instance.port == 0 || !instance.address) continue;
            if (!platform::IsOwnIpv4Address(*instance.address, own)) {
                ++elsewhere;
                elsewhere_.Warn(fmt::format(
                    "{} names {}, not an address of this machine: the bridge asks only this "
                    "machine",
                    GameName(*game), Ipv4Text(*instance.address)));
                continue;
            }
            Candidate candidate{*game, instance.name, *instance.address, instance.port};
            // Who holds oscport is looked up once a round, and only when a second service
            // answers: with one, there is nothing to choose between.
            if (book.WantsOwners(candidate)) {
                std::optional<std::vector<platform::Ipv4Listener>> listeners =
                    platform::ListenersOfUdpPortHolders(oscPort_);
                if (!listeners) {
                    // Too many sockets or descriptors to look through in time, which a program
                    // can bring about: the first answer is served, and the log says why.
                    ownerUnknown_.Warn(fmt::format(
                        "which program holds oscport {} could not be found within {} ms: of "
                        "two services that answer as a game, the first to answer is served",
                        oscPort_, platform::kOwnerLookupDeadline.count()));
                }
                book.KnowOscPortListeners(
                    listeners.value_or(std::vector<platform::Ipv4Listener>{}));
            }
            book.Add(std::move(candidate));
        }
    }
    // Nothing more is asked over mDNS this round: no port stays open until the next.
    socket_.Close();
    if (ignored > 0) {
        log_.debug("{} mDNS datagrams ignored: not from this machine, or not for the query asked",
                   ignored);
    }
    std::vector<Candidate> candidates = book.InAskingOrder();
    heardLastRound_ = candidates.size() + book.LeftOut() + elsewhere;
    if (book.LeftOut() > 0) {
        log_.warn(
            "more services answer under a game's name than a round asks: {} left out of this "
            "round, those that failed before first",
            book.LeftOut());
    }
    return candidates;
}

std::vector<std::optional<HostInfo>> GameSearch::AskHostInfos(
    const std::vector<Candidate>& candidates, std::vector<bool>& asked) {
    const std::size_t count = candidates.size();
    std::vector<std::optional<HostInfo>> infos(count);
    std::vector<OscQueryClient::Response> responses(count);
    std::vector<char> answered(count, 0);
    asked.assign(count, false);
    // A request starts only until then: services that never answer hold a worker one deadline
    // each, and those that refuse hand it on at once.
    const Clock::time_point lastStart = Clock::now() + kSearchDeadline;
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count || Clock::now() >= lastStart) return;
            OscQueryClient client(candidates[i].address, candidates[i].port, kSearchDeadline);
            if (!stop_.Keep(client)) return;
            // Get never throws.
            responses[i] = client.Get(kHostInfoTarget, kMaxHostInfoBody);
            answered[i] = 1;
            stop_.Release(client);
        }
    };
    std::vector<std::thread> workers;
    for (std::size_t w = 1; w < std::min(count, kMaxRequestsAtOnce); ++w) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer at once; this thread asks too
        }
    }
    work();
    for (std::thread& worker : workers) worker.join();
    for (std::size_t i = 0; i < count; ++i) {
        const OscQueryClient::Response& response = responses[i];
        if (!answered[i] || response.outcome == OscQueryClient::Outcome::kStopped) continue;
        asked[i] = true;
        std::string problem = response.problem;
        if (response.outcome == OscQueryClient::Outcome::kOk) {
            infos[i] = ParseHostInfo(response.body, problem);
        }
        if (infos[i]) continue;
        unusable_.Warn(fmt::format(
            "{}'s host description at {}:{} is unusable: {}", GameName(candidates[i].platform),
            Ipv4Text(candidates[i].address), candidates[i].port,
            response.outcome == OscQueryClient::Outcome::kNoAnswer ? "no answer (" + problem + ")"
                                                                   : problem));
    }
    return infos;
}

void GameSearch::WarnOfTwo(const Candidate& served, const Candidate& other) {
    const std::string servedAt = Ipv4Text(served.address) + ":" + std::to_string(served.port);
    const std::string otherAt = Ipv4Text(other.address) + ":" + std::to_string(other.port);
    const std::string pair = std::min(servedAt, otherAt) + " " + std::max(servedAt, otherAt);
    if (std::find(warnedPairs_.begin(), warnedPairs_.end(), pair) != warnedPairs_.end()) return;
    if (warnedPairs_.size() == kMaxWarnedPairs) warnedPairs_.erase(warnedPairs_.begin());
    warnedPairs_.push_back(pair);
    twoServices_.Warn(fmt::format(
        "two services answer as {}, at {} and at {}: the bridge serves {}, {}; another program "
        "may pose as {}",
        GameName(served.platform), servedAt, otherAt, servedAt,
        served.holdsOscPort && !other.holdsOscPort
            ? fmt::format("whose process also holds oscport {}", oscPort_)
            : std::string("which answered first"),
        GameName(served.platform)));
}

}  // namespace bridge::discovery
