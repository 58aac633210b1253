#include "discovery/game_discovery.h"

#include <algorithm>
#include <array>
#include <cctype>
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

// The executable of each game's own process, as Windows, or Proton on Linux, names it.
std::string_view GameExecutable(SocialPlatform platform) {
    return platform == SocialPlatform::kChilloutVr ? "ChilloutVR.exe" : "VRChat.exe";
}

bool SameLetters(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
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
        log_.warn(
            "VRChat not found: no answer to its OSCQuery service; is VRChat running with OSC "
            "enabled?");
        notFoundWarned_ = true;
    }
    const std::vector<Candidate> candidates = GatherCandidates();
    if (candidates.empty() || Stopping()) return;
    const std::vector<std::optional<HostInfo>> infos = AskHostInfos(candidates);
    // One service per game, in the order their first answers came.
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!infos[i]) continue;
        const auto same = std::find_if(chosen.begin(), chosen.end(), [&](std::size_t j) {
            return candidates[j].platform == candidates[i].platform;
        });
        if (same == chosen.end()) {
            chosen.push_back(i);
        } else if (&Prefer(candidates[*same], candidates[i]) == &candidates[i]) {
            *same = i;
        }
    }
    // Every game that answered is logged; the one whose avatar is known is served, else the first
    // that answered (ChilloutVR advertises before its /avatar/change exists).
    constexpr std::size_t kNone = kMaxCandidates;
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

std::vector<GameDiscovery::Candidate> GameDiscovery::GatherCandidates() {
    std::vector<Candidate> candidates;
    std::string reason;
    // A fresh socket, on a port of its own, for every query: nothing sent to an earlier one, a
    // stale answer or a forged one, can be read as an answer to this one, and nothing has to be
    // drained first.
    if (!socket_.Open(reason)) {
        ReportOnce("cannot ask for VRChat over mDNS: " + reason);
        return candidates;
    }
    queryId_ = RandomQueryId(queryId_);
    const std::vector<std::uint8_t> query = BuildPtrQuery(queryId_, kOscQueryServiceType);
    if (socket_.SendQuery(query, reason) == 0) {
        ReportOnce("cannot ask for VRChat over mDNS: " + reason);
        socket_.Close();
        return candidates;
    }
    // Only this machine's own programs may answer (RFC 6762, section 11, keeps answers to the
    // link; the games serve OSCQuery to their own machine alone).
    const std::vector<platform::LocalAddress> own = platform::LocalIpv4Addresses();
    std::size_t ignored = 0;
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
        std::string problem;
        const std::optional<ServiceAnswer> parsed =
            ParseServiceAnswer(std::span<const std::uint8_t>(answer.data(), size), queryId_,
                               kOscQueryServiceType, problem);
        if (!parsed) {
            if (problem.starts_with("not an answer to the query asked")) {
                ++ignored;
            } else {
                ReportMalformed(problem);
            }
            continue;
        }
        // Goodbyes (parsed->withdrawn) count for nothing here: anyone may send one. A game that
        // has really gone fails its request instead.
        for (const ServiceInstance& instance : parsed->instances) {
            const std::optional<SocialPlatform> game = GameOf(instance);
            if (!game || instance.port == 0 || !instance.address) continue;
            if (!platform::IsOwnIpv4Address(*instance.address, own)) {
                ReportOnce(fmt::format(
                    "{} names {}, not an address of this machine: the bridge asks only this "
                    "machine",
                    GameName(*game), Ipv4Text(*instance.address)));
                continue;
            }
            const Candidate candidate{*game, instance.name, *instance.address, instance.port};
            // The first answer for a (name, address, port) keeps its place; a later one for the
            // same name elsewhere is another candidate, never a replacement.
            const bool known =
                std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& c) {
                    return c.name == candidate.name && c.address == candidate.address &&
                           c.port == candidate.port;
                });
            if (!known && candidates.size() < kMaxCandidates) candidates.push_back(candidate);
        }
    }
    // Nothing more is asked over mDNS this round: no port stays open until the next.
    socket_.Close();
    EndMalformedCount();
    if (ignored > 0) {
        log_.debug("{} mDNS datagrams ignored: not from this machine, or not for the query asked",
                   ignored);
    }
    return candidates;
}

std::vector<std::optional<HostInfo>> GameDiscovery::AskHostInfos(
    const std::vector<Candidate>& candidates) {
    std::vector<std::optional<HostInfo>> infos(candidates.size());
    std::vector<std::unique_ptr<OscQueryClient>> clients;
    std::vector<OscQueryClient::Response> responses(candidates.size());
    {
        std::lock_guard lock(stopMutex_);
        if (stopping_) return infos;
        for (const Candidate& candidate : candidates) {
            clients.push_back(std::make_unique<OscQueryClient>(candidate.address, candidate.port,
                                                               kSearchDeadline));
            asking_.push_back(clients.back().get());
        }
    }
    // One thread a request, so that services that never answer cost one deadline in all. Get
    // never throws.
    std::vector<std::thread> requests;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        try {
            requests.emplace_back(
                [&, i] { responses[i] = clients[i]->Get(kHostInfoTarget, kMaxHostInfoBody); });
        } catch (const std::system_error& error) {
            responses[i] = {OscQueryClient::Outcome::kNoAnswer, {}, error.what()};
        }
    }
    for (std::thread& request : requests) request.join();
    {
        std::lock_guard lock(stopMutex_);
        asking_.clear();
    }
    std::size_t unusable = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const OscQueryClient::Response& response = responses[i];
        if (response.outcome == OscQueryClient::Outcome::kStopped) continue;
        std::string problem = response.problem;
        if (response.outcome == OscQueryClient::Outcome::kOk) {
            infos[i] = ParseHostInfo(response.body, problem);
        }
        if (infos[i] || unusable++ > 0) continue;
        // The first only: a program that answers with many names would otherwise fill the log.
        ReportOnce(fmt::format(
            "{}'s host description at {}:{} is unusable: {}", GameName(candidates[i].platform),
            Ipv4Text(candidates[i].address), candidates[i].port,
            response.outcome == OscQueryClient::Outcome::kNoAnswer ? "no answer (" + problem + ")"
                                                                   : problem));
    }
    if (unusable > 1) {
        log_.debug("{} more services gave no usable host description", unusable - 1);
    }
    return infos;
}

const GameDiscovery::Candidate& GameDiscovery::Prefer(const Candidate& first,
                                                      const Candidate& later) {
    // The game's own process is told by the owner of the listening port, where the system names
    // it, and then answering first wins a program posing as the game nothing; where it is not
    // told, the service that answered first is served.
    const auto ownedByGame = [](const Candidate& candidate) {
        const std::optional<std::string> owner =
            platform::ListeningProcessName(candidate.address, candidate.port);
        return owner && SameLetters(*owner, GameExecutable(candidate.platform));
    };
    const bool laterWins = !ownedByGame(first) && ownedByGame(later);
    const Candidate& served = laterWins ? later : first;
    const Candidate& other = laterWins ? first : later;
    const std::string servedAt = Ipv4Text(served.address) + ":" + std::to_string(served.port);
    const std::string otherAt = Ipv4Text(other.address) + ":" + std::to_string(other.port);
    const std::string pair = std::min(servedAt, otherAt) + " " + std::max(servedAt, otherAt);
    if (std::find(warnedPairs_.begin(), warnedPairs_.end(), pair) == warnedPairs_.end()) {
        if (warnedPairs_.size() == kMaxWarnedPairs) warnedPairs_.erase(warnedPairs_.begin());
        warnedPairs_.push_back(pair);
        log_.warn(
            "two services answer as {}, at {} and at {}: the bridge serves {}, {}; another "
            "program may pose as {}",
            GameName(served.platform), servedAt, otherAt, servedAt,
            laterWins ? "whose port " + std::string(GameExecutable(served.platform)) + " listens on"
                      : std::string("which answered first"),
            GameName(served.platform));
    }
    return served;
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
            if (id && *id == avatarId_) {
                treeSettled_ = true;
            } else if (MayReadTreeAgain(now)) {
                ReadTree(true);
            }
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
    // A real avatar change comes after an avatar that stayed: it is read at once.
    return treeSettled_ || now - lastTreeRead_ >= kRestlessTreeInterval;
}

void GameDiscovery::ReadTree(bool announce) {
    pendingSummary_.clear();
    const OscQueryClient::Response response = Ask(kAvatarTarget, kMaxAvatarTreeBody);
    // No answer says nothing of the avatar; the next pass asks again.
    if (response.outcome == OscQueryClient::Outcome::kStopped ||
        response.outcome == OscQueryClient::Outcome::kNoAnswer || !game_) {
        return;
    }
    lastTreeRead_ = Clock::now();
    const std::string before = avatarId_;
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
        treeSettled_ = false;
        return;
    }
    tree->platform = *game_;
    // Cut as /avatar/change cuts it, so that the two compare equal.
    tree->avatarId.resize(std::min(tree->avatarId.size(), kMaxPathLength));
    // The first tree of a game has nothing to differ from.
    treeSettled_ = before.empty() || tree->avatarId == before;
    LayoutSummary summary;
    std::unique_ptr<AvatarLayout> layout = BuildAvatarLayout(*tree, link_.outputs, summary);
    // Only VRChat's tree is known to report the values it takes.
    readBack_.Follow(layout.get(), *game_ == SocialPlatform::kVrchat);
    link_.layouts.Post(std::move(layout));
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
    treeSettled_ = true;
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

void GameDiscovery::ReportMalformed(const std::string& problem) {
    if (malformedLogged_) {
        ++malformedLeftOut_;
        return;
    }
    log_.warn("a DNS-SD answer is malformed: {}", problem);
    malformedLogged_ = true;
}

void GameDiscovery::EndMalformedCount() {
    if (malformedLeftOut_ > 0) {
        log_.warn("a DNS-SD answer is malformed: {} more in this round of asking, not logged",
                  malformedLeftOut_);
    }
    malformedLogged_ = false;
    malformedLeftOut_ = 0;
}

void GameDiscovery::ReportOnce(const std::string& problem) {
    if (problem == lastProblem_) return;
    log_.warn("{}", problem);
    lastProblem_ = problem;
}

}  // namespace bridge::discovery
