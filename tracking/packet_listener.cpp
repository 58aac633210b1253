#include "tracking/packet_listener.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <ip/IpEndpointName.h>

namespace bridge::tracking {

namespace {
bool IsLoopback(const IpEndpointName& sender) { return (sender.address >> 24) == 127; }

std::uint16_t LowPortBits(std::int32_t configured) {
    return static_cast<std::uint16_t>(configured & 0xFFFF);
}
}  // namespace

LumoDataPacketListener::LumoDataPacketListener(const ListenerSettings& settings,
                                               spdlog::logger& log, avatar::AvatarLink* avatarLink,
                                               discovery::ResoniteLink* resoniteLink)
    : settings_(settings),
      log_(log),
      facePath_(settings, SendsToOsc(settings.mergetype), oscSender_, babbleSender_, listenerMutex_,
                log, avatarLink, resoniteLink),
      monitor_(log, settings.statusInterval,
               {{{"oscport", "VRChat OSC", "is VRChat running with OSC enabled?", &oscSender_,
                  LowPortBits(settings.oscport)},
                 {"driverport", "SteamVR driver",
                  "is SteamVR running with the tracking driver enabled, and does driverport match "
                  "the driver's port?",
                  &driverSender_, LowPortBits(settings.driverport)},
                 {"thirdport", "third port",
                  "is the program that mergetype 5 or 6 feeds running, and does thirdport match "
                  "its port?",
                  &thirdSender_, LowPortBits(settings.thirdport)}}}),
      babbleLinked_(resoniteLink != nullptr) {
    monitor_.WatchAvatarOutput(facePath_.Avatar());
    monitor_.WatchFaceStop([this] { facePath_.FaceStopped(); });
}

void LumoDataPacketListener::OpenSenders(int receivePort) {
    const std::int32_t merge = settings_.mergetype;
    OpenSender(oscSender_, "oscport", settings_.oscport, SendsToOsc(merge), receivePort);
    OpenSender(driverSender_, "driverport", settings_.driverport, true, receivePort);
    OpenSender(thirdSender_, "thirdport", settings_.thirdport, SendsToThirdPort(merge),
               receivePort);
    if (babbleLinked_) {
        OpenSender(babbleSender_, "babbleport", settings_.babblePort,
                   settings_.babblePort != 0 && SendsToOsc(merge), receivePort);
    }
}

void LumoDataPacketListener::OpenSender(platform::UdpSender& sender, const char* key,
                                        std::int32_t setting, bool used, int receivePort) {
    const std::uint16_t port = LowPortBits(setting);
    // A destination the mergetype never sends to is not spoken of, except one that would feed
    // the bridge its own output.
    if (port == 0) {
        if (used) log_.error("{} {} gives port 0: nothing will be sent there", key, setting);
    } else if (port == receivePort) {
        log_.error("{} {} gives port {}, the bridge's own receive port: nothing will be sent there",
                   key, setting, port);
    } else if (!sender.Open(port) && used) {
        log_.error(
            "{} {}: cannot open a socket towards 127.0.0.1:{} ({}): nothing will be sent "
            "there",
            key, setting, port, platform::SocketErrorText(sender.LastError()));
    }
}

void LumoDataPacketListener::ProcessPacket(const char* data, int size,
                                           const IpEndpointName& sender) {
    if (!settings_.allowRemote && !IsLoopback(sender)) {
        if (monitor_.Rejected(Rejection::kRemoteSender)) log_.error("error msg sender");
        return;
    }
    // The cost line is a trace line; at any other level the clock need not be read at all.
    const bool timed = log_.should_log(spdlog::level::trace);
    const auto start =
        timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    switch (wire::CheckHeader(data, size)) {
        case wire::HeaderCheck::kTooShort:
            if (monitor_.Rejected(Rejection::kTooShort)) log_.error("error msg len");
            return;
        case wire::HeaderCheck::kBadMagic:
            if (monitor_.Rejected(Rejection::kBadMagic)) log_.error("error msg head");
            return;
        case wire::HeaderCheck::kValid: break;
    }
    const std::uint8_t type = wire::PacketTypeOf(data);
    monitor_.Accepted(type, sender);
    ForwardPacket(data, size, type);
    if (!SendsToThirdPort(settings_.mergetype)) HandleTrackingData(data, size, type);
    if (!timed) return;
    const auto cost = std::chrono::steady_clock::now() - start;
    log_.trace("ProcessPacket  cost  {:d} ",
               static_cast<std::int64_t>(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(cost).count()));
}

void LumoDataPacketListener::ForwardPacket(const char* data, int size, std::uint8_t type) {
    const auto length = static_cast<std::size_t>(size);
    if (type == wire::kDriverPacket || type == wire::kBodyPacket) {
        driverSender_.Send(data, length);
        log_.trace("send  {:d} data to driver size  {:d}", type, size);
    }
    // Logged again by HandleTrackingData under every mergetype but 5 and 6: twice, as the trace
    // log has always shown them.
    if (type == wire::kBodyPacket) LogBodyRoles(data, size);

    if (settings_.mergetype == kMergeOnlyBridge) {
        thirdSender_.Send(data, length);
        log_.trace("send  {:d} data to thrid OnlyBridge", type);
    } else if (settings_.mergetype == kMergeV1Bridge && type == wire::kFacePacket) {
        thirdSender_.Send(data + wire::kPacketHeaderSize, length - wire::kPacketHeaderSize);
        log_.trace("send  {:d} data to thrid V_1Bridge", type);
    }
}

void LumoDataPacketListener::HandleTrackingData(const char* data, int size, std::uint8_t type) {
    if (type == wire::kFacePacket) {
        if (size == wire::kFacePacketSize) {
            facePath_.TakeRecord(data);
        } else if (monitor_.Rejected(Rejection::kFaceLength)) {
            log_.error("error face msg len {: d}", size);
        }
    } else if (type == wire::kBodyPacket) {
        std::lock_guard lock(listenerMutex_);
        LogBodyRoles(data, size);
    }
}

void LumoDataPacketListener::LogBodyRoles(const char* data, int size) {
    // The role lines are trace lines: at any other level the records need not even be copied.
    if (!log_.should_log(spdlog::level::trace)) return;
    const int count = std::min(wire::BodyRecordCount(size), wire::kMaxBodyRecords);
    std::memcpy(recordCopy_.data(), data + wire::kPacketHeaderSize,
                static_cast<std::size_t>(count * wire::kBodyRecordSize));
    for (int i = 0; i < count; ++i) {
        log_.trace("TrackingDataHeader role{: d}",
                   wire::ReadInt32(recordCopy_.data() + i * wire::kBodyRecordSize));
    }
}

}  // namespace bridge::tracking
