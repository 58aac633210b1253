#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "avatar/sent_values.h"

// Avatar discovery: VRChat is found over DNS-SD, the current avatar's parameters are read from its
// OSCQuery tree, and the receiver thread sends each face packet's values in the forms that avatar
// has. The discovery thread does every request; the receiver thread only reads what it publishes.
namespace bridge::avatar {

// One parameter node of VRChat's OSCQuery /avatar tree.
struct ParameterNode {
    std::string fullPath;  // "/avatar/parameters/FT/v2/JawOpen1"
    char type = 0;         // 'f' float, 'T' bool (a TYPE of "T" or "F"), 'i' int
};

// The games whose OSCQuery service and /avatar tree discovery reads. Both take the same tree, but
// each takes face tracking its own way.
enum class SocialPlatform { kVrchat, kChilloutVr };

// What the game's tree says of the avatar being worn.
struct AvatarTree {
    std::string avatarId;  // /avatar/change's VALUE[0]; empty when the tree has none
    std::vector<ParameterNode> parameters;  // in the order the tree lists them
    // Parameter nodes (with a one-letter TYPE) under /avatar/parameters/ left out of
    // `parameters`: their path is no plain OSC address (a NUL, a control character, a space, a
    // pattern character) or is too long. Containers on such a path are not counted.
    std::size_t skippedPaths = 0;
    // /avatar/avatarfullfacetracking's VALUE: the avatar takes VRChat's native face tracking
    // ("Use All Tracking Keys"). False where the tree has no such node.
    bool fullFaceTracking = false;
    SocialPlatform platform = SocialPlatform::kVrchat;
};

// The avatar's face-tracking parameters in the forms it has, ready for the packet path. Built on
// the discovery thread; once handed over, read and written by the receiver thread only.
class AvatarLayout;

// What the settings and the run mode ask of the outputs. Every avatar's plan starts from them;
// without a known avatar they are the plan.
struct OutputSettings {
    std::int32_t nativeEyes = 0;      // nativeeyes: 0 never, 1 always, 2 where the avatar has none
    bool unifiedExpressions = false;  // unifiedexpressions=1: the v2 floats and the blob, always
    bool viveInFaceBundle = false;    // -lumo_to_vrc: the face bundle carries the vive-style ones
};

// Which outputs go out with each face packet besides the face bundle's ARKit names (and, with
// -lumo_to_vrc, its vive-style parameters, which no plan changes).
struct OutputPlan {
    bool nativeGaze = false;     // /tracking/eye/LeftRightPitchYaw at the face bundle's end
    bool nativeLids = false;     // /tracking/eye/EyesClosedAmount at the face bundle's end
    bool nativeFace = false;     // /tracking/face/v1 in a bundle of its own
    bool unifiedFloats = false;  // the 108 floats at /avatar/parameters/v2/
};

// The plan without a known avatar: what the settings say.
OutputPlan PlanWithoutAvatar(const OutputSettings& settings);

// What the log says of an avatar's layout and plan.
struct LayoutSummary {
    std::size_t parameters = 0;  // every node the layout sends to
    std::size_t floats = 0;      // float nodes that take a value as it is
    std::size_t binaries = 0;    // binary-encoded parameters, each with its bits
    std::string prefix;          // what stands between "/avatar/parameters/" and "v2/"
    OutputPlan plan;
    bool viveStyle = false;  // the layout sends vive-style parameters the avatar has
};

// Builds the plan for the avatar the tree describes, and the layout of its own parameters:
// the tree's nodes matched against the Unified Expressions parameters, the tracking-status bools
// and the vive-style parameters. Never null. Discovery thread; allocates as it likes.
std::unique_ptr<AvatarLayout> BuildAvatarLayout(const AvatarTree& tree,
                                                const OutputSettings& settings,
                                                LayoutSummary& summary);

// The avatar's log line: "avatar <id>: <n> face-tracking parameters (<f> float, <b> binary,
// prefix <p>)", followed by ", plus " and what else its plan sends, where it sends more, and by
// "; <n> parameter paths skipped: not plain OSC addresses" where the tree had such paths.
std::string DescribeAvatar(const AvatarTree& tree, const LayoutSummary& summary);

// How the discovery thread hands layouts to the receiver thread without a lock on the packet
// path. Post replaces what is waiting; the receiver takes it at its next face packet.
class AvatarLayoutMailbox {
public:
    AvatarLayoutMailbox() = default;
    ~AvatarLayoutMailbox();
    AvatarLayoutMailbox(const AvatarLayoutMailbox&) = delete;
    AvatarLayoutMailbox& operator=(const AvatarLayoutMailbox&) = delete;

    // Discovery thread. A null layout says: no avatar (VRChat is gone), the settings' plan.
    void Post(std::unique_ptr<AvatarLayout> layout);

    // Receiver thread: true, with `layout` set, when a layout was posted since the last take; the
    // layout it replaces goes back to the discovery thread to be freed. `replacing` is called
    // first with the layout to come (null for none), while `layout` still holds the old one. No
    // lock: an atomic load while nothing waits, two exchanges when something does. Allocates
    // nothing.
    template <class Replacing>
    bool Take(std::unique_ptr<AvatarLayout>& layout, Replacing&& replacing) {
        Letter* letter = Open();
        if (letter == nullptr) return false;
        replacing(static_cast<const AvatarLayout*>(letter->layout.get()));
        layout.swap(letter->layout);
        Retire(letter);
        return true;
    }
    bool Take(std::unique_ptr<AvatarLayout>& layout) {
        return Take(layout, [](const AvatarLayout*) {});
    }

private:
    struct Letter {
        std::unique_ptr<AvatarLayout> layout;
    };
    // The waiting letter, now the receiver's; null when none waits.
    Letter* Open();
    void Retire(Letter* letter);

    std::atomic<Letter*> waiting_{nullptr};
    // The letter of the last take, holding the layout it replaced: the next Post frees it, on
    // the discovery thread.
    std::atomic<Letter*> retired_{nullptr};
};

// Tells the discovery thread whether face data flows. The receiver thread notes every face packet
// at the cost of an atomic store and load; the discovery thread sleeps, without waking, while none
// flows.
class FaceActivity {
public:
    using Clock = std::chrono::steady_clock;

    // Receiver thread, every face packet. Wakes the discovery thread only when it sleeps.
    void Note(Clock::time_point now);

    // Discovery thread: the time of the last face packet, or Clock::time_point{} for none.
    Clock::time_point LastFace() const;

    // Discovery thread: sleeps until a face packet is noted after `after`, or Stop is called, or
    // `deadline` passes. Returns false once Stop was called.
    bool WaitForFaceAfter(Clock::time_point after,
                          Clock::time_point deadline = Clock::time_point::max());
    // Discovery thread: sleeps until `deadline`; returns false at once when Stop is called.
    bool SleepUntil(Clock::time_point deadline);

    // Any thread: ends every wait, now and later.
    void Stop();

private:
    std::atomic<Clock::rep> lastFace_{0};
    std::atomic<bool> sleeping_{false};
    std::mutex mutex_;
    std::condition_variable woken_;
    bool stopped_ = false;
};

// What the receiver thread and the discovery thread share; it outlives both.
struct AvatarLink {
    AvatarLayoutMailbox layouts;
    FaceActivity faceActivity;
    OutputSettings outputs;        // written before either thread starts
    SentValueRecorder sentValues;  // what went to the nodes the read-back check reads
};

}  // namespace bridge::avatar
