#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include <ip/PacketListener.h>
#include <spdlog/logger.h>

#include "avatar/avatar_link.h"
#include "discovery/resonite_watch.h"
#include "face/expression_table.h"
#include "platform/receive_socket.h"
#include "platform/udp_sender.h"
#include "tracking/face_path.h"
#include "tracking/listener_settings.h"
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

// The process's RunMode for -lumo_to_vrc, under which the supervisor sets viveInFaceBundle.
inline constexpr std::int32_t kRunModeLumoToVrc = 1;

// Receives TrackingPackets, forwards them to the driver and third ports by MergeType, and hands
// face packets to the face path. Everything runs on the receiver thread.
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

    const face::ExpressionTable& Expressions() const { return facePath_.Expressions(); }

private:
    void ForwardPacket(const char* data, int size, std::uint8_t type);
    void HandleTrackingData(const char* data, int size, std::uint8_t type);
    // Logs the role of each body record, at most kMaxBodyRecords of them.
    void LogBodyRoles(const char* data, int size);
    // `used`: whether the mergetype sends to this destination.
    void OpenSender(platform::UdpSender& sender, const char* key, std::int32_t setting, bool used,
                    int receivePort);

    const ListenerSettings settings_;
    spdlog::logger& log_;
    // Only the receiver thread takes it, so it is never contended; kept because the face decode
    // and the body roles have always been written under the listener's one lock.
    std::mutex listenerMutex_;
    platform::UdpSender oscSender_;
    platform::UdpSender driverSender_;
    platform::UdpSender thirdSender_;
    platform::UdpSender babbleSender_;
    FacePath facePath_;
    std::array<char, wire::kMaxBodyRecords * wire::kBodyRecordSize> recordCopy_{};
    ReceiverMonitor monitor_;
    const bool babbleLinked_;  // a ResoniteLink was given, so the Babble sender is opened
};

}  // namespace bridge::tracking
