#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include <ip/PacketListener.h>
#include <spdlog/logger.h>

#include "avatar/avatar_link.h"
#include "avatar/avatar_output.h"
#include "discovery/resonite_watch.h"
#include "face/babble_output.h"
#include "face/expression_table.h"
#include "face/osc_output.h"
#include "face/unified_expressions.h"
#include "platform/receive_socket.h"
#include "platform/udp_sender.h"
#include "tracking/receiver_monitor.h"
#include "wire/packet_format.h"

namespace bridge::tracking {

// MergeType values that change the routing; any other value routes like 0 without OSC output.
inline constexpr std::int32_t kMergeOnlyBridge = 5;  // every valid packet also to the third port
inline constexpr std::int32_t kMergeV1Bridge = 6;    // face records to the third port

// The destinations a MergeType sends to; the driver port gets packets under every one.
inline constexpr bool SendsToOsc(std::int32_t mergetype) {
    return mergetype == 0 || mergetype == 3;
}
inline constexpr bool SendsToThirdPort(std::int32_t mergetype) {
    return mergetype == kMergeOnlyBridge || mergetype == kMergeV1Bridge;
}

inline constexpr std::int32_t kRunModeLumoToVrc = 1;

struct ListenerSettings {
    std::int32_t oscport = 0;
    std::int32_t driverport = 0;
    std::int32_t thirdport = 0;
    std::int32_t mergetype = 0;
    bool allowRemote = false;  // accept datagrams from senders outside 127.0.0.0/8
    // nativeeyes: VRChat's native eye-tracking messages at the face bundle's end: 0 never,
    // 1 always, 2 where the known avatar has no eye parameters of its own (none without one).
    std::int32_t nativeEyes = 0;
    bool unifiedExpressions = false;   // bundles of Unified Expressions follow each face bundle
    std::int32_t statusInterval = 60;  // seconds between status lines; 0 or less: none
    face::GazeMapping gaze{};          // the native gaze angles from the look weights
    // babbleport: where the face goes in Babble's form while Resonite runs; 0 never.
    std::int32_t babblePort = 0;
};

// Receives TrackingPackets, forwards them to the driver and third ports by MergeType, and turns
// face packets into OSC parameter bundles. Everything runs on the receiver thread.
class LumoDataPacketListener : public PacketListener {
public:
    // With `avatarLink` (which must outlive the listener), each face bundle is followed by the
    // current avatar's own parameters, as avatar discovery found them. With `resoniteLink` (which
    // must outlive it too), every face packet is noted there, and while Resonite runs its values
    // go to babbleport in Babble's form after everything else the packet sends.
    LumoDataPacketListener(const ListenerSettings& settings, spdlog::logger& log,
                           avatar::AvatarLink* avatarLink = nullptr,
                           discovery::ResoniteLink* resoniteLink = nullptr);

    // Connects the OSC, driver, third and Babble senders. A destination whose port (the low 16 bits
    // of its setting) is `receivePort` is refused with an error line and sends nothing, whatever
    // the mergetype: the bridge would otherwise send its own datagrams back to itself for ever. One
    // on port 0, or whose socket cannot be opened, sends nothing either, with an error line when
    // the mergetype sends there. Never throws.
    void OpenSenders(int receivePort = wire::kTrackingPort);

    // Makes the listener's monitor `socket`'s timer; before the socket's Run.
    void AttachMonitor(platform::ReceiveSocket& socket) { monitor_.Attach(socket); }
    const ReceiverMonitor& Monitor() const { return monitor_; }

    void ProcessPacket(const char* data, int size, const IpEndpointName& sender) override;

    const face::ExpressionTable& Expressions() const { return expressions_; }

    std::int32_t runMode =
        -1;  // the process's RunMode: 1 (-lumo_to_vrc) adds vive-style parameters

private:
    void ForwardPacket(const char* data, int size, std::uint8_t type);
    void HandleTrackingData(const char* data, int size, std::uint8_t type);
    void HandleFace(const char* data, int size);
    // Babble's messages of the face just decoded, while Resonite runs. `eyesDerived`: the native
    // eye angles are this packet's already.
    void SendBabble(bool eyesDerived);
    // Face packets have stopped: every status bool sent true goes false, once per stop.
    void FaceStopped();
    // Logs the role of each body record, at most kMaxBodyRecords of them.
    void LogBodyRoles(const char* data, int size);
    // `used`: whether the mergetype sends to this destination.
    void OpenSender(platform::UdpSender& sender, const char* key, std::int32_t setting, bool used,
                    int receivePort);

    const ListenerSettings settings_;
    spdlog::logger& log_;
    face::ExpressionTable expressions_;
    std::mutex listenerMutex_;
    platform::UdpSender oscSender_;
    face::ParameterBundleWriter bundleWriter_{oscSender_.PacketBuffer(),
                                              platform::UdpSender::kPacketBufferSize};
    face::UnifiedExpressionOutput unifiedExpressions_;
    const avatar::OutputPlan settingsPlan_;               // the plan while no avatar is known
    std::unique_ptr<avatar::AvatarOutput> avatarOutput_;  // null without avatar discovery
    // With -lumo_to_vrc, the face bundle's EyeTrackingActive and LipTrackingActive, false.
    bool faceStatusOn_ = false;
    std::array<face::ExpressionSlot, 2> faceStatusOff_{};
    std::array<char, 128> faceStatusOffBuffer_{};
    face::ParameterBundleWriter faceStatusOffWriter_{faceStatusOffBuffer_.data(),
                                                     faceStatusOffBuffer_.size()};
    platform::UdpSender driverSender_;
    platform::UdpSender thirdSender_;
    std::array<char, wire::kMaxBodyRecords * wire::kBodyRecordSize> recordCopy_{};
    ReceiverMonitor monitor_;
    discovery::ResoniteLink* const resoniteLink_;  // null: no Babble output
    platform::UdpSender babbleSender_;
    face::BabbleOutput babbleOutput_;
};

// The receiver's ready and finished signals. Each signal releases exactly one wait; a signal given
// before anybody waits is kept, and two signals never merge. A mutex and condition variable
// rather than std::counting_semaphore: where the system has no futex (MinGW-w64's libstdc++ 12),
// the semaphore can lose a wake-up and leave the waiter asleep for good.
class ReceiverEvent {
public:
    void Signal() {
        {
            const std::lock_guard lock(mutex_);
            ++signals_;
        }
        signalled_.notify_one();
    }
    void Wait() {
        std::unique_lock lock(mutex_);
        signalled_.wait(lock, [this] { return signals_ > 0; });
        --signals_;
    }

private:
    std::mutex mutex_;
    std::condition_variable signalled_;
    int signals_ = 0;
};

// What the receiver thread and the supervisor share. The program keeps one for the whole process,
// so the receive socket outlives the thread and a late break through it stays safe.
struct ReceiverLink {
    std::atomic<bool> keepRunning{false};
    ReceiverEvent receiverEvent;
    std::atomic<platform::ReceiveSocket*> activeReceiveSocket{nullptr};
    std::unique_ptr<platform::ReceiveSocket> receiveSocket;
    // Called as the receiver thread's last act when it stops without being asked to.
    void (*onStoppedByItself)() = nullptr;
};

struct ReceiverConfig {
    ListenerSettings settings;
    std::int32_t runMode = -1;
    int receivePort = wire::kTrackingPort;            // tests use 0 for an ephemeral port
    avatar::AvatarLink* avatarLink = nullptr;         // null: no avatar discovery
    discovery::ResoniteLink* resoniteLink = nullptr;  // null: no Babble output
};

// The receiver thread: builds the listener, binds the receive socket (to 127.0.0.1 unless remote
// senders are allowed), opens the senders, signals ready, receives until the socket is broken,
// logs its last line and signals finished, in that order. When the port is taken, the receive
// socket cannot be made or the receive loop fails, it says so, still gives both signals, and
// between its last line and the finished signal clears keepRunning and calls onStoppedByItself.
// Never throws.
void RecvLumoDataThread(const ReceiverConfig& config, ReceiverLink& link, spdlog::logger& log);

}  // namespace bridge::tracking
