#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "avatar/output_plan.h"
#include "avatar/sent_values.h"

// The handoff between avatar discovery's two threads: the discovery thread finds VRChat over
// DNS-SD, reads the current avatar's parameters from its OSCQuery tree and posts a layout; the
// receiver thread sends each face packet's values in the forms that avatar has. The discovery
// thread does every request; the receiver thread only reads what it publishes here.
namespace bridge::avatar {

// The avatar's face-tracking parameters in the forms it has, ready for the packet path. Built on
// the discovery thread; once handed over, read and written by the receiver thread only.
class AvatarLayout;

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
