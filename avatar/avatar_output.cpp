#include "avatar/avatar_output.h"

namespace bridge::avatar {

AvatarOutput::AvatarOutput(AvatarLink& link, platform::UdpSender& oscSender, std::int32_t mergeType,
                           const OutputPlan& settingsPlan, spdlog::logger& log)
    : link_(link),
      oscSender_(oscSender),
      mergeType_(mergeType),
      log_(log),
      settingsPlan_(settingsPlan) {}

const OutputPlan& AvatarOutput::NoteFacePacket(FaceActivity::Clock::time_point now) {
    link_.faceActivity.Note(now);
    // A new avatar's status bools go true with its first send; the old avatar is gone.
    if (link_.layouts.Take(layout_)) statusOn_ = false;
    return layout_ ? layout_->Plan() : settingsPlan_;
}

void AvatarOutput::Send(std::span<const float, face::kDerivedParameterCount> values,
                        std::span<const float, face::kViveFloatCount> viveValues) {
    if (!HasParameters()) return;
    const std::size_t sent = layout_->Send(values, viveValues, oscSender_, mergeType_, log_);
    sent_ += sent;
    statusOn_ = sent > 0;
    if (sent > 0) link_.sentValues.Record(*layout_);
}

void AvatarOutput::FaceStopped() {
    if (!layout_ || !statusOn_) return;
    sent_ += layout_->SendStatusOff(oscSender_, mergeType_, log_);
    statusOn_ = false;
}

}  // namespace bridge::avatar
