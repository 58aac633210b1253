#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <spdlog/logger.h>

#include "avatar/avatar_link.h"
#include "discovery/resonite_watch.h"
#include "platform/receive_socket.h"
#include "tracking/listener_settings.h"
#include "wire/packet_format.h"

namespace bridge::tracking {

// The receiver's ready and finished signals. Each signal releases exactly one wait; a signal given
// before anybody waits is kept, and two signals never merge. A mutex and condition variable
// rather than std::counting_semaphore: where the system has no futex (MinGW-w64's libstdc++ 12),
// the semaphore can lose a wake-up and leave the waiter asleep for good.
class ReceiverEvent {
public:
    void Signal() {
        {
            const std::lock_guard lock(mutex_);
            ++signals_;
        }
        signalled_.notify_one();
    }
    void Wait() {
        std::unique_lock lock(mutex_);
        signalled_.wait(lock, [this] { return signals_ > 0; });
        --signals_;
    }

private:
    std::mutex mutex_;
    std::condition_variable signalled_;
    int signals_ = 0;
};

// What the receiver thread and the supervisor share. The program keeps one for the whole process,
// so the receive socket outlives the thread and a late break through it stays safe.
struct ReceiverLink {
    std::atomic<bool> keepRunning{false};
    ReceiverEvent receiverEvent;
    std::atomic<platform::ReceiveSocket*> activeReceiveSocket{nullptr};
    std::unique_ptr<platform::ReceiveSocket> receiveSocket;
    // Called as the receiver thread's last act when it stops without being asked to.
    void (*onStoppedByItself)() = nullptr;
};

struct ReceiverConfig {
    ListenerSettings settings;
    int receivePort = wire::kTrackingPort;            // tests use 0 for an ephemeral port
    avatar::AvatarLink* avatarLink = nullptr;         // null: no avatar discovery
    discovery::ResoniteLink* resoniteLink = nullptr;  // null: no Babble output
};

// The receiver thread: builds the listener, binds the receive socket (to 127.0.0.1 unless remote
// senders are allowed), opens the senders, signals ready, receives until the socket is broken,
// logs its last line and signals finished, in that order. When the port is taken, the receive
// socket cannot be made or the receive loop fails, it says so, still gives both signals, and
// between its last line and the finished signal clears keepRunning and calls onStoppedByItself.
// Never throws.
void RecvLumoDataThread(const ReceiverConfig& config, ReceiverLink& link, spdlog::logger& log);

}  // namespace bridge::tracking
