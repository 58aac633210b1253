#include "tracking/face_path.h"

namespace bridge::tracking {

FacePath::FacePath(const ListenerSettings& settings, bool sendsOsc, platform::UdpSender& oscSender,
                   platform::UdpSender& babbleSender, std::mutex& listenerMutex,
                   spdlog::logger& log, avatar::AvatarLink* avatarLink,
                   discovery::ResoniteLink* resoniteLink)
    : mergeType_(settings.mergetype),
      sendsOsc_(sendsOsc),
      viveInFaceBundle_(settings.viveInFaceBundle),
      oscSender_(oscSender),
      babbleSender_(babbleSender),
      listenerMutex_(listenerMutex),
      log_(log),
      expressions_(settings.gaze),
      settingsPlan_(avatar::PlanWithoutAvatar({settings.nativeEyes, settings.unifiedExpressions})),
      resoniteLink_(resoniteLink) {
    if (avatarLink != nullptr) {
        avatarOutput_ =
            std::make_unique<avatar::AvatarOutput>(*avatarLink, oscSender_, settingsPlan_, log_);
    }
    for (std::size_t i = 0; i < faceStatusOff_.size(); ++i) {
        faceStatusOff_[i] = {face::kExtraParameterNames[i], 0.0f, false, face::kBoolValue, true};
    }
}

void FacePath::TakeRecord(const char* facePacket) {
    expressions_.DecodeFaceRecord(facePacket, listenerMutex_);
    if (viveInFaceBundle_) expressions_.DeriveViveParameters();
    if (!sendsOsc_) return;
    const Outputs outputs = Decide();
    Derive(outputs);
    Send(outputs);
}

FacePath::Outputs FacePath::Decide() {
    // One clock read serves discovery's and Resonite's face activity; without either, none.
    const bool noted = avatarOutput_ || resoniteLink_ != nullptr;
    const auto now =
        noted ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    // Taken before anything goes out, so that every output of one packet follows the same avatar.
    const avatar::OutputPlan& plan =
        avatarOutput_ ? avatarOutput_->NoteFacePacket(now) : settingsPlan_;
    Outputs outputs;
    if (plan.nativeGaze || plan.nativeLids) {
        // The gaze message first, then the lids': either alone is one end of the two.
        outputs.eyeMessages = expressions_.NativeEyeMessages().subspan(
            plan.nativeGaze ? 0 : 1, plan.nativeGaze && plan.nativeLids ? 2 : 1);
    }
    outputs.unifiedFloats = plan.unifiedFloats;
    outputs.nativeFace = plan.nativeFace;
    outputs.ownParameters = avatarOutput_ && avatarOutput_->HasParameters();
    if (resoniteLink_ != nullptr) {
        resoniteLink_->faceActivity.Note(now);
        outputs.babble = resoniteLink_->resoniteRunning.load(std::memory_order_relaxed) &&
                         babbleSender_.IsOpen();
    }
    return outputs;
}

void FacePath::Derive(const Outputs& outputs) {
    const auto slots = expressions_.Slots();
    if (!outputs.eyeMessages.empty() || outputs.babble) expressions_.DeriveNativeEyes();
    if (outputs.unifiedFloats || outputs.nativeFace || outputs.ownParameters) {
        unifiedExpressions_.Derive(slots);
    }
    if (outputs.ownParameters && !viveInFaceBundle_ && avatarOutput_->TakesViveValues()) {
        expressions_.DeriveViveValues();
    }
    if (outputs.babble) {
        babbleOutput_.Derive(slots,
                             std::span<const float, 4>(expressions_.NativeEyeMessages()[0].values));
    }
}

void FacePath::Send(const Outputs& outputs) {
    face::SendParameterBundle(oscSender_, bundleWriter_, expressions_.Slots(), mergeType_, log_,
                              outputs.eyeMessages);
    faceStatusOn_ = viveInFaceBundle_;
    if (outputs.unifiedFloats) unifiedExpressions_.SendFloats(oscSender_, log_);
    if (outputs.nativeFace) {
        unifiedExpressions_.SendBlob(
            oscSender_, log_,
            avatarOutput_ ? avatarOutput_->BlobElements() : std::span<const char>());
    }
    if (outputs.ownParameters) {
        avatarOutput_->Send(unifiedExpressions_.Values(), expressions_.ViveValues());
    }
    if (avatarOutput_) {
        avatarOutput_->RecordSent(
            expressions_.Slots(),
            outputs.unifiedFloats
                ? unifiedExpressions_.Values().first<face::kUnifiedParameterCount>()
                : std::span<const float>());
    }
    if (outputs.babble) babbleOutput_.Send(babbleSender_);
}

void FacePath::FaceStopped() {
    if (faceStatusOn_) {
        face::SendParameterBundle(oscSender_, faceStatusOffWriter_, faceStatusOff_, mergeType_,
                                  log_);
        faceStatusOn_ = false;
    }
    if (avatarOutput_) avatarOutput_->FaceStopped();
}

}  // namespace bridge::tracking
