#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include <spdlog/logger.h>

#include "avatar/avatar_link.h"
#include "avatar/avatar_output.h"
#include "discovery/resonite_watch.h"
#include "face/babble_output.h"
#include "face/expression_table.h"
#include "face/osc_output.h"
#include "face/unified_expressions.h"
#include "platform/udp_sender.h"
#include "tracking/listener_settings.h"

namespace bridge::tracking {

// The way of one face packet once the routing has let it in: its record is decoded into the
// expression table, and, where faces go to the games at all, the path decides once which outputs
// the packet gets (from the avatar's plan, the settings and whether Resonite runs), derives what
// those outputs need and hands each sender what it sends, in this order: the face bundle with the
// native eye messages the plan asks for, the 108 Unified Expressions floats, the native
// face-tracking blob, the avatar's own parameters, then Babble's messages. Runs on the receiver
// thread only and allocates nothing after construction.
class FacePath {
public:
    // `sendsOsc`: whether the mergetype lets faces go out at all; without it every record is
    // decoded and nothing is sent. `oscSender`, `babbleSender`, `listenerMutex`, `log` and the
    // links must outlive the path. With `avatarLink` (null: no avatar discovery) each face bundle
    // is followed by what the current avatar takes; with `resoniteLink` (null: no Babble output)
    // every face packet is noted there, and while Resonite runs its values go to `babbleSender`.
    FacePath(const ListenerSettings& settings, bool sendsOsc, platform::UdpSender& oscSender,
             platform::UdpSender& babbleSender, std::mutex& listenerMutex, spdlog::logger& log,
             avatar::AvatarLink* avatarLink, discovery::ResoniteLink* resoniteLink);
    FacePath(const FacePath&) = delete;
    FacePath& operator=(const FacePath&) = delete;

    // The record in: a face datagram of exactly wire::kFacePacketSize bytes, header included.
    void TakeRecord(const char* facePacket);

    // The face's end: face packets have stopped, so every status bool sent true goes false, once
    // per stop.
    void FaceStopped();

    const face::ExpressionTable& Expressions() const { return expressions_; }
    // What goes to the avatar worn; null without avatar discovery.
    const avatar::AvatarOutput* Avatar() const { return avatarOutput_.get(); }

private:
    // What one face packet sends, decided before anything of it goes out.
    struct Outputs {
        std::span<const face::FloatMessage> eyeMessages;  // at the face bundle's end
        bool unifiedFloats = false;
        bool nativeFace = false;
        bool ownParameters = false;  // the avatar's own floats, bits and status bools
        bool babble = false;
    };

    // Takes the packet's plan (the old avatar's status bools may go false first) and reads
    // whether Resonite runs.
    Outputs Decide();
    void Derive(const Outputs& outputs);
    void Send(const Outputs& outputs);

    const std::int32_t mergeType_;
    const bool sendsOsc_;
    const bool viveInFaceBundle_;
    platform::UdpSender& oscSender_;
    platform::UdpSender& babbleSender_;
    std::mutex& listenerMutex_;
    spdlog::logger& log_;
    face::ExpressionTable expressions_;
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
    discovery::ResoniteLink* const resoniteLink_;
    face::BabbleOutput babbleOutput_;
};

}  // namespace bridge::tracking
