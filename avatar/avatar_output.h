#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <spdlog/logger.h>

#include "avatar/avatar_layout.h"
#include "avatar/avatar_link.h"
#include "face/unified_expressions.h"
#include "platform/udp_sender.h"

namespace bridge::avatar {

// The receiver thread's side of avatar discovery: tells the discovery thread that face data
// flows, takes the layouts it posts, and sends each face record's values to the current avatar
// in the forms it has, through the face bundle's sender. Everything but construction runs on the
// receiver thread and allocates nothing.
class AvatarOutput {
public:
    // `link`, `oscSender` and `log` must outlive the output.
    AvatarOutput(AvatarLink& link, platform::UdpSender& oscSender, std::int32_t mergeType,
                 spdlog::logger& log);
    AvatarOutput(const AvatarOutput&) = delete;
    AvatarOutput& operator=(const AvatarOutput&) = delete;

    // Every face packet that gets a face bundle: notes it for discovery and takes a layout posted
    // since the last. True when there is an avatar to send to.
    bool NoteFacePacket(FaceActivity::Clock::time_point now);

    // After the face bundle (and the unifiedexpressions bundles): sends `values`, one per
    // face::DerivedParameter, with the status bools true.
    void Send(std::span<const float, face::kDerivedParameterCount> values);

    // Face packets have stopped: sends the avatar's status bools false, once per stop.
    void FaceStopped();

    // The nodes of the current layout; 0 without one.
    std::size_t ParameterCount() const { return layout_ ? layout_->ParameterCount() : 0; }
    // Datagrams sent since the start.
    std::uint64_t SentDatagrams() const { return sent_; }

private:
    AvatarLink& link_;
    platform::UdpSender& oscSender_;
    const std::int32_t mergeType_;
    spdlog::logger& log_;
    std::unique_ptr<AvatarLayout> layout_;
    bool statusOn_ = false;  // the avatar's status bools were last sent true
    std::uint64_t sent_ = 0;
};

}  // namespace bridge::avatar
