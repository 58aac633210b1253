#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <spdlog/logger.h>

#include "avatar/avatar_link.h"
#include "avatar/dns_sd.h"
#include "avatar/oscquery.h"
#include "platform/mdns_query_socket.h"

namespace bridge::avatar {

struct DiscoverySettings {
    std::uint16_t oscPort = 9000;  // where the bridge sends; VRChat's OSC_PORT is only compared
    bool allowRemote = false;      // also ask a VRChat on another machine (the records' address)
};

// The discovery thread. While face data flows and VRChat is not known, it asks for VRChat's
// OSCQuery service every few seconds over DNS-SD; once found, it reads VRChat's host description
// and the avatar's tree, posts the avatar's layout, and reads /avatar/change every few seconds to
// follow avatar changes. When VRChat stops answering it posts no layout and looks again. With no
// face data it sleeps without waking. It never blocks the receiver thread, which only notes faces
// and takes layouts.
class VrchatDiscovery {
public:
    using Clock = std::chrono::steady_clock;
    // Queries go out at most this often, well apart from VRChat's 1 s window for duplicates.
    static constexpr std::chrono::seconds kQueryInterval{3};
    // How long answers to a query are waited for.
    static constexpr std::chrono::milliseconds kAnswerWait{1000};
    // How often /avatar/change is read: a change reaches the outputs well within 5 s.
    static constexpr std::chrono::seconds kChangeInterval{2};
    // Face data flows while the last face packet is no older than this.
    static constexpr std::chrono::seconds kFaceFlowing{2};

    VrchatDiscovery(AvatarLink& link, DiscoverySettings settings, spdlog::logger& log);
    ~VrchatDiscovery();
    VrchatDiscovery(const VrchatDiscovery&) = delete;
    VrchatDiscovery& operator=(const VrchatDiscovery&) = delete;

    // Starts the thread; false, with a log line, when it cannot be started.
    bool Start();
    // Ends a request in progress and the thread; once it returns, discovery logs nothing more.
    // Any thread but the discovery thread; later calls do nothing.
    void Stop();

private:
    void Run();
    void Pass(Clock::time_point now);
    void LookForVrchat();
    void ReadHostInfo(std::uint32_t address, std::uint16_t port);
    void FollowAvatar();
    void ReadTree();
    void Lost();
    OscQueryClient::Response Ask(const std::string& target, std::size_t maxBody);
    // Logs `problem` at warn unless it is the one last logged.
    void ReportOnce(const std::string& problem);
    bool Stopping() const;

    AvatarLink& link_;
    const DiscoverySettings settings_;
    spdlog::logger& log_;
    std::thread thread_;
    mutable std::mutex stopMutex_;
    bool stopping_ = false;
    OscQueryClient* client_ = nullptr;  // while VRChat is known; guarded by stopMutex_
    std::unique_ptr<OscQueryClient> ownedClient_;
    platform::MdnsQuerySocket socket_;
    std::uint16_t queryId_ = 0;

    bool known_ = false;
    std::string foundAt_;      // "address:port" last logged as found
    std::string avatarId_;     // the avatar whose layout was posted
    std::string lastSummary_;  // the avatar line last logged
    std::string lastProblem_;
    int lastOscPortWarned_ = 0;
    Clock::time_point nextQuery_{};
    Clock::time_point nextCheck_{};
};

}  // namespace bridge::avatar
