#include "avatar/avatar_output.h"

namespace bridge::avatar {

AvatarOutput::AvatarOutput(AvatarLink& link, platform::UdpSender& oscSender,
                           const OutputPlan& settingsPlan, spdlog::logger& log)
    : link_(link), oscSender_(oscSender), log_(log), settingsPlan_(settingsPlan) {}

const OutputPlan& AvatarOutput::NoteFacePacket(FaceActivity::Clock::time_point now) {
    packetTime_ = now;
    layoutSent_ = false;
    // Discovery needs the face time to well under its 2 s of flowing, not to the packet: at
    // 20,000 packets a second this is one shared store in a thousand.
    if (now - noted_ >= kNoteEvery) {
        link_.faceActivity.Note(now);
        noted_ = now;
    }
    // The old layout's status bools go false before it goes, unless the new one sends the same
    // ones true with this very packet. The new avatar's go true with its first send.
    const auto replacing = [this](const AvatarLayout* next) {
        if (statusOn_ && !layout_->SendsTheSameStatus(next)) {
            sent_ += layout_->SendStatusOff(oscSender_, log_);
        }
    };
    if (link_.layouts.Take(layout_, replacing)) statusOn_ = false;
    return layout_ ? layout_->Plan() : settingsPlan_;
}

void AvatarOutput::Send(std::span<const float, face::kDerivedParameterCount> values,
                        std::span<const float, face::kViveFloatCount> viveValues) {
    if (!HasParameters()) return;
    const std::size_t sent = layout_->Send(values, viveValues, oscSender_, log_);
    sent_ += sent;
    // A native avatar's status bools went out true with the blob, before.
    statusOn_ = true;
    layoutSent_ = sent > 0;
}

void AvatarOutput::RecordSent(std::span<const face::ExpressionSlot> faceBundle,
                              std::span<const float> unifiedFloats) {
    if (!layout_) return;
    link_.sentValues.Record({*layout_, layoutSent_, unifiedFloats, faceBundle, packetTime_});
}

void AvatarOutput::FaceStopped() {
    if (!layout_ || !statusOn_) return;
    sent_ += layout_->SendStatusOff(oscSender_, log_);
    statusOn_ = false;
}

}  // namespace bridge::avatar
