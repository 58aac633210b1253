#include "discovery/game_follower.h"

#include <algorithm>

#include "avatar/avatar_layout.h"
#include "avatar/layout_builder.h"
#include "discovery/dns_sd.h"

namespace bridge::discovery {

using namespace avatar;

namespace {
constexpr char kAvatarTarget[] = "/avatar";
constexpr char kAvatarChangeTarget[] = "/avatar/change";
}  // namespace

GameFollower::GameFollower(AvatarLink& link, std::uint16_t oscPort, spdlog::logger& log,
                           DiscoveryStop& stop)
    : link_(link), oscPort_(oscPort), log_(log), stop_(stop) {}

GameFollower::~GameFollower() {
    if (client_) stop_.Release(*client_);
}

void GameFollower::Connect(const Candidate& candidate, const HostInfo& info, bool announce) {
    if (client_) stop_.Release(*client_);
    client_ = std::make_unique<OscQueryClient>(candidate.address, candidate.port);
    if (!stop_.Keep(*client_)) client_->Stop();
    const std::string_view game = GameName(candidate.platform);
    const std::string where = Ipv4Text(candidate.address) + ":" + std::to_string(candidate.port);
    if (game_ != candidate.platform) {
        // Another game's avatar is not this one's.
        avatarId_.clear();
        lastSummary_.clear();
    }
    game_ = candidate.platform;
    failures_ = 0;
    treeProblem_.Forget();
    if (announce && foundAt_ != where) log_.info("{} found at {}", game, where);
    foundAt_ = where;
    if (info.oscPort != 0 && info.oscPort != oscPort_) {
        if (lastOscPortWarned_ != info.oscPort) {
            log_.warn("{} says it takes OSC on port {}, but oscport is {}: the bridge sends to {}",
                      game, info.oscPort, oscPort_, oscPort_);
            lastOscPortWarned_ = info.oscPort;
        }
    } else {
        lastOscPortWarned_ = 0;
    }
}

void GameFollower::FollowAvatar(Clock::time_point now) {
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

bool GameFollower::MayReadTreeAgain(Clock::time_point now) const {
    // Ordinary trees cost a millisecond or two, and the costliest the limits let through about
    // 25 ms, well under a twentieth of kChangeInterval: a change is read at the next look. Only a
    // machine many times slower, or a costlier tree, spaces the reads out.
    return now - lastTreeRead_ >= treeReadCost_ * (kTreeReadShare - 1);
}

void GameFollower::ReadTree(bool announce) {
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
        treeProblem_.Warn(
            fmt::format("{}'s avatar tree is unusable: {}", GameName(*game_), problem));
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
    treeProblem_.Forget();
    const std::string line = DescribeAvatar(*tree, summary);
    pendingSummary_ = line;
    if (announce && line != lastSummary_) {
        log_.info("{}", line);
        lastSummary_ = line;
    }
}

void GameFollower::AnnounceAvatar() {
    if (!pendingSummary_.empty() && pendingSummary_ != lastSummary_) {
        log_.info("{}", pendingSummary_);
        lastSummary_ = pendingSummary_;
    }
}

void GameFollower::Lost() {
    readBack_.Follow(nullptr, false);
    link_.layouts.Post(nullptr);
    if (game_) log_.info("{} no longer answers", GameName(*game_));
    game_.reset();
    foundAt_.clear();
    avatarId_.clear();
    lastSummary_.clear();
    lastOscPortWarned_ = 0;
    failures_ = 0;
    if (client_) stop_.Release(*client_);
    client_.reset();
}

OscQueryClient::Response GameFollower::Ask(const std::string& target, std::size_t maxBody) {
    if (!client_) return {OscQueryClient::Outcome::kStopped, {}, {}};
    const Clock::time_point asked = Clock::now();
    OscQueryClient::Response response = client_->Get(target, maxBody);
    if (response.outcome == OscQueryClient::Outcome::kNoAnswer) {
        if (failures_++ == 0) firstFailure_ = asked;
    } else if (response.outcome != OscQueryClient::Outcome::kStopped) {
        failures_ = 0;
    }
    return response;
}

}  // namespace bridge::discovery
