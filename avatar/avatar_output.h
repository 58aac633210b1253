#pragma once

#include <chrono>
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
    // `link`, `oscSender` and `log` must outlive the output. `settingsPlan` is the plan while no
    // avatar is known.
    AvatarOutput(AvatarLink& link, platform::UdpSender& oscSender, const OutputPlan& settingsPlan,
                 spdlog::logger& log);
    AvatarOutput(const AvatarOutput&) = delete;
    AvatarOutput& operator=(const AvatarOutput&) = delete;

    // Face packets closer than this to the last one noted for discovery are not noted again.
    static constexpr std::chrono::milliseconds kNoteEvery{50};

    // Every face packet that gets a face bundle, before it: notes it for discovery (at most every
    // kNoteEvery) and takes a layout posted since the last, sending the old one's status bools
    // false first where they were true. Returns the plan for this packet: the avatar's, or
    // without one the settings'.
    const OutputPlan& NoteFacePacket(FaceActivity::Clock::time_point now);

    // What the blob's bundle carries for the avatar worn: a native avatar's status bools.
    std::span<const char> BlobElements() const {
        return layout_ ? layout_->BlobElements() : std::span<const char>();
    }

    // Whether Send will write anything, and whether it reads the vive-style values.
    bool HasParameters() const { return layout_ && layout_->ParameterCount() > 0; }
    bool TakesViveValues() const { return layout_ && layout_->TakesViveValues(); }

    // After the face bundle (and the plan's other bundles): sends `values`, one per
    // face::DerivedParameter, and `viveValues` to the avatar's own parameters, with the status
    // bools true.
    void Send(std::span<const float, face::kDerivedParameterCount> values,
              std::span<const float, face::kViveFloatCount> viveValues);

    // Last for every face packet that got a face bundle: notes what this packet sent to the nodes
    // that the read-back check follows. `faceBundle`: the face bundle's slots; `unifiedFloats`:
    // the 108 floats' values where they went out, else empty.
    void RecordSent(std::span<const face::ExpressionSlot> faceBundle,
                    std::span<const float> unifiedFloats);

    // Face packets have stopped: sends the avatar's status bools false, once per stop.
    void FaceStopped();

    // The nodes of the current layout; 0 without one.
    std::size_t ParameterCount() const { return layout_ ? layout_->ParameterCount() : 0; }
    // Datagrams sent since the start.
    std::uint64_t SentDatagrams() const { return sent_; }

private:
    AvatarLink& link_;
    platform::UdpSender& oscSender_;
    spdlog::logger& log_;
    const OutputPlan settingsPlan_;
    std::unique_ptr<AvatarLayout> layout_;
    FaceActivity::Clock::time_point noted_{};       // the last face time given to discovery
    FaceActivity::Clock::time_point packetTime_{};  // the current face packet's
    bool statusOn_ = false;                         // the layout's status bools were last sent true
    bool layoutSent_ = false;  // the current face packet went to the layout's own parameters
    std::uint64_t sent_ = 0;
};

}  // namespace bridge::avatar
