#include "discovery/game_discovery.h"

#include <algorithm>
#include <array>
#include <exception>
#include <random>
#include <system_error>

#include "avatar/avatar_layout.h"
#include "platform/local_addresses.h"

namespace bridge::discovery {

using namespace avatar;

namespace {
constexpr char kHostInfoTarget[] = "/?HOST_INFO";
constexpr char kAvatarTarget[] = "/avatar";
constexpr char kAvatarChangeTarget[] = "/avatar/change";
// The answer wait is cut into slices, so that a stop is never kept waiting long.
constexpr std::chrono::milliseconds kAnswerSlice{100};
// More games than one machine runs; forged names beyond it are not tried.
constexpr std::size_t kMaxCandidates = 16;

// A query ID nobody on the link can guess from the last start. 0 is left out: it is the ID of
// every multicast response.
std::uint16_t RandomQueryId() {
    std::uint32_t seed =
        static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    try {
        seed ^= std::random_device{}();
    } catch (const std::exception&) {
        // The clock alone still differs from one start to the next.
    }
    const auto id = static_cast<std::uint16_t>(seed ^ seed >> 16);
    return id == 0 ? 1 : id;
}

}  // namespace

GameDiscovery::GameDiscovery(AvatarLink& link, DiscoverySettings settings, spdlog::logger& log)
    : link_(link), settings_(settings), log_(log), queryId_(RandomQueryId()) {}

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
    // Candidates are tried in turn, a forged one that nothing serves costing one refused request,
    // until each game has answered once. Every game that answers is logged; the one whose avatar
    // is known is served, else the first that answered (ChilloutVR advertises before its
    // /avatar/change exists).
    constexpr std::size_t kNone = kMaxCandidates;
    std::size_t firstAnswered = kNone;
    std::size_t avatarKnown = kNone;
    std::size_t connected = kNone;
    for (std::size_t i = 0; i < candidates.size() && !Stopping(); ++i) {
        const auto answered = [&](std::size_t j) {
            return j != kNone && candidates[j].platform == candidates[i].platform;
        };
        if (answered(firstAnswered) || answered(avatarKnown)) continue;
        connected = kNone;
        if (!Connect(candidates[i], true)) continue;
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
        if (Connect(candidates[served], false)) ReadTree(true);
    } else if (!pendingSummary_.empty() && pendingSummary_ != lastSummary_) {
        log_.info("{}", pendingSummary_);
        lastSummary_ = pendingSummary_;
    }
}

std::vector<GameDiscovery::Candidate> GameDiscovery::GatherCandidates() {
    std::vector<Candidate> candidates;
    std::string reason;
    if (!socket_.IsOpen() && !socket_.Open(reason)) {
        ReportOnce("cannot ask for VRChat over mDNS: " + reason);
        return candidates;
    }
    queryId_ = static_cast<std::uint16_t>(queryId_ + 1);
    if (queryId_ == 0) queryId_ = 1;
    const std::vector<std::uint8_t> query = BuildPtrQuery(queryId_, kOscQueryServiceType);
    if (socket_.SendQuery(query, reason) == 0) {
        ReportOnce("cannot ask for VRChat over mDNS: " + reason);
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
                ReportOnce("a DNS-SD answer is malformed: " + problem);
            }
            continue;
        }
        for (const std::string& gone : parsed->withdrawn) {
            std::erase_if(candidates, [&](const Candidate& c) { return c.name == gone; });
        }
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
            const auto same =
                std::find_if(candidates.begin(), candidates.end(),
                             [&](const Candidate& c) { return c.name == instance.name; });
            if (same != candidates.end()) {
                *same = candidate;
            } else if (candidates.size() < kMaxCandidates) {
                candidates.push_back(candidate);
            }
        }
    }
    if (ignored > 0) {
        log_.debug("{} mDNS datagrams ignored: not from this machine, or not for the query asked",
                   ignored);
    }
    return candidates;
}

bool GameDiscovery::Connect(const Candidate& candidate, bool announce) {
    {
        std::lock_guard lock(stopMutex_);
        if (stopping_) return false;
        ownedClient_ = std::make_unique<OscQueryClient>(candidate.address, candidate.port);
        client_ = ownedClient_.get();
    }
    const std::string_view game = GameName(candidate.platform);
    const std::string where = Ipv4Text(candidate.address) + ":" + std::to_string(candidate.port);
    const OscQueryClient::Response response = Ask(kHostInfoTarget, kMaxHostInfoBody);
    std::string problem = response.problem;
    std::optional<HostInfo> info;
    if (response.outcome == OscQueryClient::Outcome::kOk) {
        info = ParseHostInfo(response.body, problem);
    }
    if (!info) {
        if (response.outcome != OscQueryClient::Outcome::kStopped) {
            ReportOnce(fmt::format("{}'s host description at {} is unusable: {}", game, where,
                                   response.outcome == OscQueryClient::Outcome::kNoAnswer
                                       ? "no answer (" + problem + ")"
                                       : problem));
        }
        // A game asked earlier in the round is no longer the one served.
        game_.reset();
        std::lock_guard lock(stopMutex_);
        client_ = nullptr;
        return false;
    }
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
    // Nothing more to ask over mDNS until the game is lost: no port stays open meanwhile.
    socket_.Close();
    if (announce && foundAt_ != where) log_.info("{} found at {}", game, where);
    foundAt_ = where;
    if (info->oscPort != 0 && info->oscPort != settings_.oscPort) {
        if (lastOscPortWarned_ != info->oscPort) {
            log_.warn("{} says it takes OSC on port {}, but oscport is {}: the bridge sends to {}",
                      game, info->oscPort, settings_.oscPort, settings_.oscPort);
            lastOscPortWarned_ = info->oscPort;
        }
    } else {
        lastOscPortWarned_ = 0;
    }
    return true;
}

void GameDiscovery::FollowAvatar(Clock::time_point now) {
    const OscQueryClient::Response response = Ask(kAvatarChangeTarget, kMaxHostInfoBody);
    switch (response.outcome) {
        case OscQueryClient::Outcome::kStopped: return;
        case OscQueryClient::Outcome::kNoAnswer: break;
        // Also ChilloutVR's 404 before its /avatar/change exists: the tree is read at this pace
        // until it does.
        case OscQueryClient::Outcome::kBadAnswer: ReadTree(true); break;
        case OscQueryClient::Outcome::kOk: {
            std::string problem;
            const std::optional<std::string> id = ParseAvatarChange(response.body, problem);
            if (!id || *id != avatarId_) ReadTree(true);
            // At most one read more every few seconds, in this pass: no wake-up of its own.
            if (const std::optional<std::string> target = readBack_.Due(now)) {
                readBack_.Judge(Ask(*target, kMaxHostInfoBody), log_);
            }
            break;
        }
    }
    if (failures_ >= kFailuresToLose || (failures_ > 0 && now - firstFailure_ >= kSilenceToLose)) {
        Lost();
    }
}

void GameDiscovery::ReadTree(bool announce) {
    pendingSummary_.clear();
    const OscQueryClient::Response response = Ask(kAvatarTarget, kMaxAvatarTreeBody);
    // No answer says nothing of the avatar; the next pass asks again.
    if (response.outcome == OscQueryClient::Outcome::kStopped ||
        response.outcome == OscQueryClient::Outcome::kNoAnswer || !game_) {
        return;
    }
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
