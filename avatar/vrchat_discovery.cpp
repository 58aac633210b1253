/*
 * A background thread finds VRChat over mDNS, reads what it serves over HTTP and hands avatar
 * layouts to the rest of the bridge through `link_`. The loop is a two-state machine on `known_`:
 * unknown leads to a query and the host description, known leads to a poll of the avatar id, and
 * both can end in a read of the whole tree. A request that gets no answer in the known state drops
 * back to unknown. Only `stopping_` and `client_` are shared with the stopping thread, under
 * `stopMutex_`; the remaining state belongs to the discovery thread.
 */
#include "avatar/vrchat_discovery.h"

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>
#include <vector>

#include "avatar/avatar_layout.h"

namespace bridge::avatar {

namespace {
constexpr char kHostInfoTarget[] = "/?HOST_INFO";
constexpr char kAvatarTarget[] = "/avatar";
constexpr char kAvatarChangeTarget[] = "/avatar/change";
// The answer wait is cut into slices, so that a stop is never kept waiting long.
constexpr std::chrono::milliseconds kAnswerSlice{100};

bool IsLoopback(std::uint32_t address) { return address >> 24 == 127; }
}  // namespace

VrchatDiscovery::VrchatDiscovery(AvatarLink& link, DiscoverySettings settings, spdlog::logger& log)
    : link_(link), settings_(settings), log_(log) {}

VrchatDiscovery::~VrchatDiscovery() { Stop(); }

bool VrchatDiscovery::Start() {
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& error) {
        log_.error("avatar discovery start failed: {}", error.what());
        return false;
    }
    return true;
}

void VrchatDiscovery::Stop() {
    {
        // Setting the flag and stopping the client under one lock pairs with ReadHostInfo, which
        // checks the flag and publishes its client under the same lock. Either this sees the
        // client, or ReadHostInfo sees the flag. The lock must be released before the join,
        // because the thread takes it too.
        std::lock_guard lock(stopMutex_);
        stopping_ = true;
        if (client_ != nullptr) client_->Stop();
    }
    link_.faceActivity.Stop();
    if (thread_.joinable()) thread_.join();
}

bool VrchatDiscovery::Stopping() const {
    std::lock_guard lock(stopMutex_);
    return stopping_;
}

void VrchatDiscovery::Run() {
    try {
        for (;;) {
            const Clock::time_point lastFace = link_.faceActivity.LastFace();
            const Clock::time_point now = Clock::now();
            if (lastFace == Clock::time_point{} || now - lastFace > kFaceFlowing) {
                // No deadline: without face data nothing wakes this thread.
                if (!link_.faceActivity.WaitForFaceAfter(lastFace)) return;
                continue;
            }
            // Both times start at the clock's epoch, so the first pass is not delayed. Finding
            // VRChat leaves `nextCheck_` alone, so the first check after that need not wait a full
            // interval.
            const Clock::time_point due = known_ ? nextCheck_ : nextQuery_;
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

void VrchatDiscovery::Pass(Clock::time_point now) {
    if (known_) {
        // Counted from the start of the pass, not its end: a pass begun at 10 s that takes 1 s is
        // followed by the next at 12 s.
        nextCheck_ = now + kChangeInterval;
        FollowAvatar();
    } else {
        nextQuery_ = now + kQueryInterval;
        LookForVrchat();
    }
}

void VrchatDiscovery::LookForVrchat() {
    std::string reason;
    if (!socket_.IsOpen() && !socket_.Open(reason)) {
        ReportOnce("cannot ask for VRChat over mDNS: " + reason);
        return;
    }
    // The addition is done in int, and the cast wraps 65535 to 0.
    queryId_ = static_cast<std::uint16_t>(queryId_ + 1);
    const std::vector<std::uint8_t> query = BuildPtrQuery(queryId_, kOscQueryServiceType);
    if (socket_.SendQuery(query, reason) == 0) {
        ReportOnce("cannot ask for VRChat over mDNS: " + reason);
        return;
    }
    std::array<std::uint8_t, kMaxDnsMessageSize> answer{};
    const Clock::time_point deadline = Clock::now() + kAnswerWait;
    while (!Stopping()) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return;
        // The last slice is cut short at the deadline: 950 ms into the 1000 ms wait, this waits 50
        // ms at most. An empty result only leads back to the stop and deadline checks.
        const std::size_t size = socket_.Receive(answer, std::min(deadline, now + kAnswerSlice));
        if (size == 0) continue;
        std::string problem;
        const auto instances = ParseServiceInstances(
            std::span<const std::uint8_t>(answer.data(), size), kOscQueryServiceType, problem);
        if (!instances) {
            ReportOnce("a DNS-SD answer is malformed: " + problem);
            continue;
        }
        const ServiceInstance* vrchat = FindVrchatInstance(*instances);
        if (vrchat == nullptr) continue;
        if (!IsLoopback(*vrchat->address) && !settings_.allowRemote) {
            ReportOnce("VRChat answers from " + Ipv4Text(*vrchat->address) +
                       ", not from this machine: the bridge asks it nothing unless "
                       "allowremote=1");
            // Another answer to the same query may still come from this machine, so the wait goes
            // on.
            continue;
        }
        ReadHostInfo(*vrchat->address, vrchat->port);
        return;
    }
}

void VrchatDiscovery::ReadHostInfo(std::uint32_t address, std::uint16_t port) {
    {
        std::lock_guard lock(stopMutex_);
        if (stopping_) return;
        // Frees the client of an earlier attempt. `client_` is null by then, cleared by Lost or by
        // the failure path below, so Stop cannot be using the old one.
        ownedClient_ = std::make_unique<OscQueryClient>(address, port);
        client_ = ownedClient_.get();
    }
    const std::string where = Ipv4Text(address) + ":" + std::to_string(port);
    const OscQueryClient::Response response = Ask(kHostInfoTarget, kMaxHostInfoBody);
    std::string problem = response.problem;
    std::optional<HostInfo> info;
    if (response.outcome == OscQueryClient::Outcome::kOk) {
        info = ParseHostInfo(response.body, problem);
    }
    if (!info) {
        if (response.outcome != OscQueryClient::Outcome::kStopped) {
            ReportOnce("VRChat's host description at " + where + " is unusable: " +
                       (response.outcome == OscQueryClient::Outcome::kNoAnswer
                            ? "no answer (" + problem + ")"
                            : problem));
        }
        std::lock_guard lock(stopMutex_);
        client_ = nullptr;
        return;
    }
    // Must come before ReadTree, which may call Lost: set afterwards, it would mark a VRChat that
    // has just gone silent as known.
    known_ = true;
    lastProblem_.clear();
    // Nothing more to ask over mDNS until VRChat is lost: no port stays open meanwhile.
    socket_.Close();
    if (foundAt_ != where) {
        log_.info("VRChat found at {}", where);
        foundAt_ = where;
    }
    if (info->oscPort != 0 && info->oscPort != settings_.oscPort) {
        if (lastOscPortWarned_ != info->oscPort) {
            log_.warn(
                "VRChat says it takes OSC on port {}, but oscport is {}: the bridge sends to {}",
                info->oscPort, settings_.oscPort, settings_.oscPort);
            lastOscPortWarned_ = info->oscPort;
        }
    } else {
        lastOscPortWarned_ = 0;
    }
    ReadTree();
}

void VrchatDiscovery::FollowAvatar() {
    const OscQueryClient::Response response = Ask(kAvatarChangeTarget, kMaxHostInfoBody);
    switch (response.outcome) {
        case OscQueryClient::Outcome::kStopped: return;
        case OscQueryClient::Outcome::kNoAnswer: Lost(); return;
        case OscQueryClient::Outcome::kBadAnswer: break;  // the whole tree says it too
        case OscQueryClient::Outcome::kOk: {
            std::string problem;
            const std::optional<std::string> id = ParseAvatarChange(response.body, problem);
            // The usual case ends here with one small request. After an unusable tree `avatarId_`
            // is empty, so a non-empty id does not match and the tree is read again at each check.
            if (id && *id == avatarId_) return;
            break;
        }
    }
    ReadTree();
}

void VrchatDiscovery::ReadTree() {
    const OscQueryClient::Response response = Ask(kAvatarTarget, kMaxAvatarTreeBody);
    if (response.outcome == OscQueryClient::Outcome::kStopped) return;
    if (response.outcome == OscQueryClient::Outcome::kNoAnswer) {
        Lost();
        return;
    }
    std::string problem = response.problem;
    std::optional<AvatarTree> tree;
    if (response.outcome == OscQueryClient::Outcome::kOk) {
        tree = ParseAvatarTree(response.body, problem);
    }
    if (!tree) {
        // The avatar worn is unknown now: nothing extra is sent until a tree can be read.
        ReportOnce("VRChat's avatar tree is unusable: " + problem);
        // Withdraws the layout once: after the two strings are cleared, further failed reads post
        // nothing. The summary is tested as well because a posted avatar may have an empty id.
        if (!avatarId_.empty() || !lastSummary_.empty()) link_.layouts.Post(nullptr);
        avatarId_.clear();
        lastSummary_.clear();
        return;
    }
    LayoutSummary summary;
    std::unique_ptr<AvatarLayout> layout = BuildAvatarLayout(*tree, link_.outputs, summary);
    link_.layouts.Post(std::move(layout));
    avatarId_ = tree->avatarId;
    lastProblem_.clear();
    const std::string line = DescribeAvatar(*tree, summary);
    if (line != lastSummary_) {
        log_.info("{}", line);
        lastSummary_ = line;
    }
}

// Called when either the id or the tree request gets no answer. `nextQuery_` stays as it was, so a
// new query goes out as soon as 3 s have passed since the last one.
void VrchatDiscovery::Lost() {
    link_.layouts.Post(nullptr);
    log_.info("VRChat no longer answers");
    known_ = false;
    foundAt_.clear();
    avatarId_.clear();
    lastSummary_.clear();
    lastOscPortWarned_ = 0;
    std::lock_guard lock(stopMutex_);
    client_ = nullptr;
}

OscQueryClient::Response VrchatDiscovery::Ask(const std::string& target, std::size_t maxBody) {
    OscQueryClient* client = nullptr;
    {
        std::lock_guard lock(stopMutex_);
        // Only the pointer is copied under the lock; holding it during Get would keep Stop from
        // reaching the client to end the request. The pointer stays valid because only this thread
        // replaces `ownedClient_`.
        client = client_;
    }
    if (client == nullptr) return {OscQueryClient::Outcome::kStopped, {}, {}};
    return client->Get(target, maxBody);
}

void VrchatDiscovery::ReportOnce(const std::string& problem) {
    // Only the latest problem is remembered, so A, A, B, A logs three lines. A successful read
    // clears it, and the same problem is then logged anew.
    if (problem == lastProblem_) return;
    log_.warn("{}", problem);
    lastProblem_ = problem;
}

}  // namespace bridge::avatar
