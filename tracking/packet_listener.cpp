#include "tracking/packet_listener.h"

#include <chrono>
#include <cstring>
#include <exception>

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
      expressions_(settings.gaze),
      settingsPlan_(avatar::PlanWithoutAvatar({settings.nativeEyes, settings.unifiedExpressions})),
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
      resoniteLink_(resoniteLink) {
    if (avatarLink != nullptr) {
        avatarOutput_ = std::make_unique<avatar::AvatarOutput>(
            *avatarLink, oscSender_, settings.mergetype, settingsPlan_, log);
        monitor_.WatchAvatarOutput(avatarOutput_.get());
    }
    for (std::size_t i = 0; i < faceStatusOff_.size(); ++i) {
        faceStatusOff_[i] = {face::kExtraParameterNames[i], 0.0f, false, face::kBoolValue, true};
    }
    monitor_.WatchFaceStop([this] { FaceStopped(); });
}

void LumoDataPacketListener::OpenSenders(int receivePort) {
    const std::int32_t merge = settings_.mergetype;
    OpenSender(oscSender_, "oscport", settings_.oscport, SendsToOsc(merge), receivePort);
    OpenSender(driverSender_, "driverport", settings_.driverport, true, receivePort);
    OpenSender(thirdSender_, "thirdport", settings_.thirdport, SendsToThirdPort(merge),
               receivePort);
    if (resoniteLink_ != nullptr) {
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
    if (settings_.mergetype != kMergeOnlyBridge && settings_.mergetype != kMergeV1Bridge) {
        HandleTrackingData(data, size, type);
    }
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
        HandleFace(data, size);
    } else if (type == wire::kBodyPacket) {
        std::lock_guard lock(listenerMutex_);
        LogBodyRoles(data, size);
    }
}

void LumoDataPacketListener::HandleFace(const char* data, int size) {
    if (size != wire::kFacePacketSize) {
        if (monitor_.Rejected(Rejection::kFaceLength)) {
            log_.error("error face msg len {: d}", size);
        }
        return;
    }
    expressions_.DecodeFaceRecord(data, listenerMutex_);
    const bool viveInFaceBundle = runMode == kRunModeLumoToVrc;
    if (viveInFaceBundle) expressions_.DeriveViveParameters();
    if (!SendsToOsc(settings_.mergetype)) return;
    // The plan of this packet, taken before anything goes out, so that every output of one
    // packet follows the same avatar.
    const avatar::OutputPlan& plan =
        avatarOutput_ ? avatarOutput_->NoteFacePacket(std::chrono::steady_clock::now())
                      : settingsPlan_;
    std::span<const face::FloatMessage> eyeMessages;
    const bool eyesDerived = plan.nativeGaze || plan.nativeLids;
    if (eyesDerived) {
        expressions_.DeriveNativeEyes();
        // The gaze message first, then the lids': either alone is one end of the two.
        eyeMessages = expressions_.NativeEyeMessages().subspan(
            plan.nativeGaze ? 0 : 1, plan.nativeGaze && plan.nativeLids ? 2 : 1);
    }
    face::SendParameterBundle(oscSender_, bundleWriter_, expressions_.Slots(), settings_.mergetype,
                              log_, eyeMessages);
    faceStatusOn_ = viveInFaceBundle;
    const bool ownParameters = avatarOutput_ && avatarOutput_->HasParameters();
    if (plan.unifiedFloats || plan.nativeFace || ownParameters) {
        unifiedExpressions_.Derive(expressions_.Slots());
    }
    if (plan.unifiedFloats) unifiedExpressions_.SendFloats(oscSender_, settings_.mergetype, log_);
    if (plan.nativeFace) {
        unifiedExpressions_.SendBlob(
            oscSender_, settings_.mergetype, log_,
            avatarOutput_ ? avatarOutput_->BlobElements() : std::span<const char>());
    }
    if (ownParameters) {
        if (!viveInFaceBundle && avatarOutput_->TakesViveValues()) expressions_.DeriveViveValues();
        avatarOutput_->Send(unifiedExpressions_.Values(), expressions_.ViveValues());
    }
    if (avatarOutput_) {
        avatarOutput_->RecordSent(
            expressions_.Slots(),
            plan.unifiedFloats ? unifiedExpressions_.Values().first<face::kUnifiedParameterCount>()
                               : std::span<const float>());
    }
    SendBabble(eyesDerived);
}

void LumoDataPacketListener::SendBabble(bool eyesDerived) {
    if (resoniteLink_ == nullptr) return;
    resoniteLink_->faceActivity.Note(std::chrono::steady_clock::now());
    if (!resoniteLink_->resoniteRunning.load(std::memory_order_relaxed) ||
        !babbleSender_.IsOpen()) {
        return;
    }
    if (!eyesDerived) expressions_.DeriveNativeEyes();
    babbleOutput_.Derive(expressions_.Slots(),
                         std::span<const float, 4>(expressions_.NativeEyeMessages()[0].values));
    babbleOutput_.Send(babbleSender_);
}

void LumoDataPacketListener::FaceStopped() {
    if (faceStatusOn_) {
        face::SendParameterBundle(oscSender_, faceStatusOffWriter_, faceStatusOff_,
                                  settings_.mergetype, log_);
        faceStatusOn_ = false;
    }
    if (avatarOutput_) avatarOutput_->FaceStopped();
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

void RecvLumoDataThread(const ReceiverConfig& config, ReceiverLink& link, spdlog::logger& log) {
    int signalsGiven = 0;
    auto signal = [&] {
        link.receiverEvent.Signal();
        ++signalsGiven;
    };
    bool stoppedByItself = true;
    std::unique_ptr<LumoDataPacketListener> listener;
    try {
        log.critical("RecvLumoDataThread running");
        listener = std::make_unique<LumoDataPacketListener>(config.settings, log, config.avatarLink,
                                                            config.resoniteLink);
        listener->runMode = config.runMode;
        // Bound to loopback only, remote datagrams never reach the process, nor cost anything.
        const auto interfaces = config.settings.allowRemote
                                    ? platform::ReceiveSocket::Interfaces::kAll
                                    : platform::ReceiveSocket::Interfaces::kLoopback;
        link.receiveSocket = std::make_unique<platform::ReceiveSocket>(config.receivePort,
                                                                       listener.get(), interfaces);
        platform::ReceiveSocket& socket = *link.receiveSocket;
        if (socket.IsBound()) {
            listener->OpenSenders(socket.LocalPort());
            listener->AttachMonitor(socket);
        }
        link.activeReceiveSocket.store(&socket);
        signal();  // ready, whether or not the bind succeeded

        if (socket.IsBound()) {
            const std::string failure = socket.Run();
            stoppedByItself = !failure.empty();
            if (stoppedByItself)
                log.critical("RecvLumoDataThread receive loop failed: {}", failure);
        } else if (socket.PortTaken()) {
            log.error("29765 port is occupy");
        } else {
            log.critical("cannot receive on port {}: {}", config.receivePort,
                         socket.FailureReason());
        }
    } catch (const std::exception& error) {
        log.critical("RecvLumoDataThread failed: {}", error.what());
    }
    if (signalsGiven == 0) signal();  // ready, when the thread failed before it was
    log.critical("RecvLumoDataThread out");
    // After the last line, so that a supervisor woken by it finds every line of this thread in
    // the log.
    if (stoppedByItself) {
        link.keepRunning.store(false);
        if (link.onStoppedByItself != nullptr) link.onStoppedByItself();
    }
    // Finished, as the thread's last act: a supervisor stopping on request waits for it before
    // its exit lines, so none of this thread's lines can follow them.
    signal();
}

}  // namespace bridge::tracking
