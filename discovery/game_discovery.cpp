#include "discovery/game_discovery.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <random>
#include <system_error>

#include "avatar/avatar_layout.h"
#include "platform/local_addresses.h"
#include "platform/port_owner.h"

namespace bridge::discovery {

using namespace avatar;

namespace {
constexpr char kHostInfoTarget[] = "/?HOST_INFO";
constexpr char kAvatarTarget[] = "/avatar";
constexpr char kAvatarChangeTarget[] = "/avatar/change";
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

GameDiscovery::GameDiscovery(AvatarLink& link, DiscoverySettings settings, spdlog::logger& log)
    : link_(link), settings_(settings), log_(log) {}

GameDiscovery::~GameDiscovery() { Stop(); }

bool GameDiscovery::Start() {
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& error) {
        log_.error("avatar discovery start failed: {}", error.what());
        return false;
    }
    return true;
}

void GameDiscovery::Stop() {
    {
        std::lock_guard lock(stopMutex_);
        stopping_ = true;
        if (client_ != nullptr) client_->Stop();
        for (OscQueryClient* asking : asking_) asking->Stop();
    }
    link_.faceActivity.Stop();
    if (thread_.joinable()) thread_.join();
}

bool GameDiscovery::Stopping() const {
    std::lock_guard lock(stopMutex_);
    return stopping_;
}

void GameDiscovery::Run() {
    try {
        for (;;) {
            const Clock::time_point lastFace = link_.faceActivity.LastFace();
            const Clock::time_point now = Clock::now();
            if (lastFace == Clock::time_point{} || now - lastFace > kFaceFlowing) {
                // No deadline: without face data nothing wakes this thread.
                if (!link_.faceActivity.WaitForFaceAfter(lastFace)) return;
                continue;
            }
            const Clock::time_point due = game_ ? nextCheck_ : nextQuery_;
            if (now < due) {
                if (!link_.faceActivity.SleepUntil(due)) return;
                continue;
            }
            Pass(now);
            if (Stopping()) return;
        }
    } catch (const std::exception& error) {
        log_.error("avatar discovery stopped: {}", error.what());
    }
}

void GameDiscovery::Pass(Clock::time_point now) {
    if (game_) {
        nextCheck_ = now + kChangeInterval;
        FollowAvatar(now);
    } else {
        nextQuery_ = now + kQueryInterval;
        LookForGame(now);
    }
}

void GameDiscovery::LookForGame(Clock::time_point now) {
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
    if (candidates.empty() || Stopping()) {
        EndRound();
        return;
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
    // Every game that answered is logged; the one whose avatar is known is served, else the first
    // that answered (ChilloutVR advertises before its /avatar/change exists).
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t firstAnswered = kNone;
    std::size_t avatarKnown = kNone;
    std::size_t connected = kNone;
    for (const std::size_t i : chosen) {
        if (Stopping()) return;
        Connect(candidates[i], *infos[i], true);
        connected = i;
        ReadTree(false);
        if (avatarId_.empty()) {
            if (firstAnswered == kNone) firstAnswered = i;
        } else if (avatarKnown == kNone) {
            avatarKnown = i;
        }
    }
    const std::size_t served = avatarKnown != kNone ? avatarKnown : firstAnswered;
    if (served == kNone || Stopping()) return;
    if (served != connected) {
        Connect(candidates[served], *infos[served], false);
        ReadTree(true);
    } else if (!pendingSummary_.empty() && pendingSummary_ != lastSummary_) {
        log_.info("{}", pendingSummary_);
        lastSummary_ = pendingSummary_;
    }
}

void GameDiscovery::EndRound() {
    malformed_.EndRound();
    elsewhere_.EndRound();
    unusable_.EndRound();
    twoServices_.EndRound();
    ownerUnknown_.EndRound();
}

std::vector<Candidate> GameDiscovery::GatherCandidates() {
    std::string reason;
    // A fresh socket, on a port of its own, for every query: nothing sent to an earlier one, a
    // stale answer or a forged one, can be read as an answer to this one, and nothing has to be
    // drained first.
    if (!socket_.Open(reason)) {
        ReportOnce("cannot ask for VRChat over mDNS: " + reason);
        return {};
    }
    queryId_ = RandomQueryId(queryId_);
    const std::vector<std::uint8_t> query = BuildPtrQuery(queryId_, kOscQueryServiceType);
    if (socket_.SendQuery(query, reason) == 0) {
        ReportOnce("cannot ask for VRChat over mDNS: " + reason);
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
    while (!Stopping()) {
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
                    platform::ListenersOfUdpPortHolders(settings_.oscPort);
                if (!listeners) {
                    // Too many sockets or descriptors to look through in time, which a program
                    // can bring about: the first answer is served, and the log says why.
                    ownerUnknown_.Warn(fmt::format(
                        "which program holds oscport {} could not be found within {} ms: of "
                        "two services that answer as a game, the first to answer is served",
                        settings_.oscPort, platform::kOwnerLookupDeadline.count()));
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

std::vector<std::optional<HostInfo>> GameDiscovery::AskHostInfos(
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
            {
                std::lock_guard lock(stopMutex_);
                if (stopping_) return;
                asking_.push_back(&client);
            }
            // Get never throws.
            responses[i] = client.Get(kHostInfoTarget, kMaxHostInfoBody);
            answered[i] = 1;
            std::lock_guard lock(stopMutex_);
            std::erase(asking_, &client);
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

void GameDiscovery::WarnOfTwo(const Candidate& served, const Candidate& other) {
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
            ? fmt::format("whose process also holds oscport {}", settings_.oscPort)
            : std::string("which answered first"),
        GameName(served.platform)));
}

void GameDiscovery::Connect(const Candidate& candidate, const HostInfo& info, bool announce) {
    {
        std::lock_guard lock(stopMutex_);
        ownedClient_ = std::make_unique<OscQueryClient>(candidate.address, candidate.port);
        client_ = ownedClient_.get();
        if (stopping_) client_->Stop();
    }
    const std::string_view game = GameName(candidate.platform);
    const std::string where = Ipv4Text(candidate.address) + ":" + std::to_string(candidate.port);
    if (game_ != candidate.platform) {
        // Another game's avatar is not this one's.
        avatarId_.clear();
        lastSummary_.clear();
    }
    game_ = candidate.platform;
    failures_ = 0;
    searched_ = {};
    lastRound_ = {};
    lastProblem_.clear();
    unusable_.Forget();
    elsewhere_.Forget();
    heardLastRound_ = 0;
    if (announce && foundAt_ != where) log_.info("{} found at {}", game, where);
    foundAt_ = where;
    if (info.oscPort != 0 && info.oscPort != settings_.oscPort) {
        if (lastOscPortWarned_ != info.oscPort) {
            log_.warn("{} says it takes OSC on port {}, but oscport is {}: the bridge sends to {}",
                      game, info.oscPort, settings_.oscPort, settings_.oscPort);
            lastOscPortWarned_ = info.oscPort;
        }
    } else {
        lastOscPortWarned_ = 0;
    }
}

void GameDiscovery::FollowAvatar(Clock::time_point now) {
    const OscQueryClient::Response response = Ask(kAvatarChangeTarget, kMaxHostInfoBody);
    switch (response.outcome) {
        case OscQueryClient::Outcome::kStopped: return;
        case OscQueryClient::Outcome::kNoAnswer: break;
        // Also ChilloutVR's 404 before its /avatar/change exists: the tree is read at this pace
        // until it does.
        case OscQueryClient::Outcome::kBadAnswer:
            if (MayReadTreeAgain(now)) ReadTree(true);
            break;
        case OscQueryClient::Outcome::kOk: {
            std::string problem;
            const std::optional<std::string> id = ParseAvatarChange(response.body, problem);
            // Every new id is read at once, as far as the cost of reading trees allows.
            if ((!id || *id != avatarId_) && MayReadTreeAgain(now)) ReadTree(true);
            // At most one read more every few seconds, in this pass: no wake-up of its own.
            if (const std::optional<std::string> target = readBack_.Due(now)) {
                const OscQueryClient::Response answer = Ask(*target, kMaxHostInfoBody);
                readBack_.Judge(answer, Clock::now(), log_);
            }
            break;
        }
    }
    if (failures_ >= kFailuresToLose || (failures_ > 0 && now - firstFailure_ >= kSilenceToLose)) {
        Lost();
    }
}

bool GameDiscovery::MayReadTreeAgain(Clock::time_point now) const {
    // Ordinary trees cost a millisecond or two, and the costliest the limits let through about
    // 25 ms, well under a twentieth of kChangeInterval: a change is read at the next look. Only a
    // machine many times slower, or a costlier tree, spaces the reads out.
    return now - lastTreeRead_ >= treeReadCost_ * (kTreeReadShare - 1);
}

void GameDiscovery::ReadTree(bool announce) {
    pendingSummary_.clear();
    const OscQueryClient::Response response = Ask(kAvatarTarget, kMaxAvatarTreeBody);
    // No answer says nothing of the avatar; the next pass asks again.
    if (response.outcome == OscQueryClient::Outcome::kStopped ||
        response.outcome == OscQueryClient::Outcome::kNoAnswer || !game_) {
        return;
    }
    // The cost counted is the parse and the layout's planning, which take the CPU; the wait for
    // the answer does not.
    const Clock::time_point parsing = Clock::now();
    const auto noteCost = [&] {
        lastTreeRead_ = Clock::now();
        treeReadCost_ = lastTreeRead_ - parsing;
    };
    std::string problem = response.problem;
    std::optional<AvatarTree> tree;
    if (response.outcome == OscQueryClient::Outcome::kOk) {
        tree = ParseAvatarTree(response.body, problem);
    }
    if (!tree) {
        // The avatar worn is unknown now: nothing extra is sent until a tree can be read.
        ReportOnce(fmt::format("{}'s avatar tree is unusable: {}", GameName(*game_), problem));
        readBack_.Follow(nullptr, false);
        if (!avatarId_.empty() || !lastSummary_.empty()) link_.layouts.Post(nullptr);
        avatarId_.clear();
        lastSummary_.clear();
        noteCost();
        return;
    }
    tree->platform = *game_;
    // Cut as /avatar/change cuts it, so that the two compare equal.
    tree->avatarId.resize(std::min(tree->avatarId.size(), kMaxPathLength));
    LayoutSummary summary;
    std::unique_ptr<AvatarLayout> layout = BuildAvatarLayout(*tree, link_.outputs, summary);
    // Only VRChat's tree is known to report the values it takes.
    readBack_.Follow(layout.get(), *game_ == SocialPlatform::kVrchat);
    link_.layouts.Post(std::move(layout));
    noteCost();
    avatarId_ = tree->avatarId;
    lastProblem_.clear();
    const std::string line = DescribeAvatar(*tree, summary);
    pendingSummary_ = line;
    if (announce && line != lastSummary_) {
        log_.info("{}", line);
        lastSummary_ = line;
    }
}

void GameDiscovery::Lost() {
    readBack_.Follow(nullptr, false);
    link_.layouts.Post(nullptr);
    if (game_) log_.info("{} no longer answers", GameName(*game_));
    game_.reset();
    foundAt_.clear();
    avatarId_.clear();
    lastSummary_.clear();
    lastOscPortWarned_ = 0;
    failures_ = 0;
    // Not found is worth saying again once found and lost.
    notFoundWarned_ = false;
    searched_ = {};
    lastRound_ = {};
    std::lock_guard lock(stopMutex_);
    client_ = nullptr;
}

OscQueryClient::Response GameDiscovery::Ask(const std::string& target, std::size_t maxBody) {
    OscQueryClient* client = nullptr;
    {
        std::lock_guard lock(stopMutex_);
        client = client_;
    }
    if (client == nullptr) return {OscQueryClient::Outcome::kStopped, {}, {}};
    const Clock::time_point asked = Clock::now();
    OscQueryClient::Response response = client->Get(target, maxBody);
    if (response.outcome == OscQueryClient::Outcome::kNoAnswer) {
        if (failures_++ == 0) firstFailure_ = asked;
    } else if (response.outcome != OscQueryClient::Outcome::kStopped) {
        failures_ = 0;
    }
    return response;
}

void GameDiscovery::ReportOnce(const std::string& problem) {
    if (problem == lastProblem_) return;
    log_.warn("{}", problem);
    lastProblem_ = problem;
}

}  // namespace bridge::discovery
