#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <ip/IpEndpointName.h>

#include "avatar/avatar_layout.h"
#include "avatar/layout_builder.h"
#include "support/recording_log.h"
#include "support/udp_sink.h"
#include "tracking/packet_listener.h"

namespace bridge::fixtures {

// The listener as the bridge runs it, fed face packets in-process, with the settings given and,
// unless told otherwise, avatar discovery's link, whose avatars a test wears by posting them.
struct ListenerRig {
    explicit ListenerRig(const avatar::OutputSettings& settings, std::int32_t runMode = 0,
                         std::int32_t mergeType = 0, bool withLink = true)
        : log(spdlog::level::info),
          listener({osc.Port(), other.Port(), other.Port(), mergeType, false, settings.nativeEyes,
                    settings.unifiedExpressions, 60, face::GazeMapping(), 0,
                    runMode == tracking::kRunModeLumoToVrc},
                   log.logger, withLink ? &link : nullptr) {
        link.outputs = settings;
        link.outputs.viveInFaceBundle = runMode == tracking::kRunModeLumoToVrc;
        listener.OpenSenders();
    }
    avatar::LayoutSummary Wear(const avatar::AvatarTree& tree) {
        avatar::LayoutSummary summary;
        link.layouts.Post(avatar::BuildAvatarLayout(tree, link.outputs, summary));
        return summary;
    }
    // A VRChat avatar of these nodes.
    avatar::LayoutSummary Wear(const std::vector<std::pair<std::string, char>>& nodes) {
        avatar::AvatarTree tree;
        tree.avatarId = "avtr_test";
        for (const auto& [path, type] : nodes) tree.parameters.push_back({path, type});
        return Wear(tree);
    }
    // Every datagram that one face packet sends to VRChat, in order.
    std::vector<Datagram> DatagramsFor(const Datagram& face) {
        listener.ProcessPacket(face.data(), static_cast<int>(face.size()),
                               IpEndpointName(0x7F000001, 40000));
        return osc.Drain();
    }
    UdpSink osc, other;
    RecordingLog log;
    avatar::AvatarLink link;
    tracking::LumoDataPacketListener listener;
};

}  // namespace bridge::fixtures
