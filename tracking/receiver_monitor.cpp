/*
 * Keeps counts of what the receiver thread handles and turns them into log lines about data flow,
 * rejected datagrams and destinations. Accepted and Rejected count as datagrams arrive and ask the
 * socket for a wake only when something needs following up. OnWake then compares the counts with
 * those kept from an earlier look, writes what has changed and returns the time of the next wake
 * it needs. Nothing here is locked, so these calls must stay on one thread.
 */
#include "tracking/receiver_monitor.h"

#include <algorithm>

namespace bridge::tracking {

namespace {
using namespace std::chrono_literals;
using Clock = platform::ReceiveTimer::Clock;

// Indexed by Rejection, so the order must follow the enum.
constexpr const char* kRejectionLines[kRejectionKinds] = {"error msg sender", "error msg len",
                                                          "error msg head", "error face msg len"};

// Rejected datagrams are left out, so a stream of nothing but bad ones still counts as silence.
std::uint64_t AcceptedTotal(const ReceiverCounts& counts) {
    return counts.face + counts.body + counts.other;
}
}  // namespace

// The destinations are copied, but the senders they point to are not and must outlive the monitor.
ReceiverMonitor::ReceiverMonitor(spdlog::logger& log, std::int32_t statusInterval,
                                 const std::array<WatchedDestination, 3>& destinations)
    : log_(log),
      statusInterval_(std::max<std::int32_t>(statusInterval, 0)),
      destinations_(destinations) {}

void ReceiverMonitor::Attach(platform::ReceiveSocket& socket) {
    socket_ = &socket;
    socket.SetTimer(this);
}

// Accepted has already counted the datagram when it calls this, so the totals stored here include
// it. If no other follows, the look 5 s later finds the same total and reports the silence.
void ReceiverMonitor::StartFlow(const IpEndpointName& sender) {
    // Set even without a socket, so that Accepted does not come back here for each datagram.
    flowing_ = true;
    // Without the receive loop's timer nothing would ever notice the silence: say nothing then.
    if (!socket_) return;
    char address[IpEndpointName::ADDRESS_STRING_LENGTH];
    sender.AddressAsString(address);
    log_.info("tracking data arriving from {}:{}", address, sender.port);
    acceptedAtLastLook_ = AcceptedTotal(counts_);
    lastDataSeen_ = Clock::now();
    facesAtLastLook_ = counts_.face;
    faceSeenByLook_ = lastDataSeen_;
    socket_->WakeBy(lastDataSeen_ + kSilence);
}

bool ReceiverMonitor::Rejected(Rejection kind) {
    const auto index = static_cast<std::size_t>(kind);
    ++counts_.rejected[index];
    if (!log_.should_log(spdlog::level::err)) return false;
    ErrorLineWindow& window = errorWindows_[index];
    const Clock::time_point now = Clock::now();
    // A window starts with the first rejection after the previous one ended. Of 25 rejections
    // within it, 10 are written and 15 left out.
    if (now >= window.end) {
        // The loop wakes the monitor at the window's end; a datagram can come first.
        if (window.leftOut > 0) LogLeftOut(kind);
        window.end = now + 1s;
        window.written = 0;
    }
    if (window.written < kErrorLinesPerSecond) {
        ++window.written;
        return true;
    }
    // Only the first line left out asks for a wake, since later ones in the window share it.
    // Without it the count would wait for some other wake or rejection.
    if (window.leftOut++ == 0 && socket_) socket_->WakeBy(window.end);
    return false;
}

void ReceiverMonitor::LogLeftOut(Rejection kind) {
    ErrorLineWindow& window = errorWindows_[static_cast<std::size_t>(kind)];
    log_.error("{}: {} more in the last second, not logged",
               kRejectionLines[static_cast<std::size_t>(kind)], window.leftOut);
    window.leftOut = 0;
}

Clock::time_point ReceiverMonitor::OnWake(Clock::time_point now) {
    // Where the system reports refusals on receive, they are picked up here, so that the checks
    // and the status line below see them; the sends themselves pay nothing for it.
    for (const WatchedDestination& destination : destinations_) {
        if (destination.sender) destination.sender->CollectRefusals();
    }
    Clock::time_point next = kNever;
    for (std::size_t i = 0; i < kRejectionKinds; ++i) {
        ErrorLineWindow& window = errorWindows_[i];
        if (window.leftOut == 0) continue;
        if (now >= window.end) {
            LogLeftOut(static_cast<Rejection>(i));
        } else {
            next = std::min(next, window.end);
        }
    }
    if (flowing_) {
        // This can end the flow, hence the second test of flowing_ below; the destinations still
        // get one last check.
        CheckFlow(now);
        CheckDestinations(now);
        // While data flows, a wake every 5 s; once it stops, one more when the silence is due.
        if (flowing_) next = std::min(next, std::max(lastDataSeen_ + kSilence, now + 1s));
    }
    if (statusInterval_.count() > 0) {
        if (nextStatus_ == kNever) {
            nextStatus_ = now + statusInterval_;  // the first wake, when the loop starts
        } else if (now >= nextStatus_) {
            WriteStatus();
            // Counting from the due time keeps a steady beat: with 60 s, a line due at 60 and
            // written at 61 is followed by one due at 120. If the wake comes only at 200, the next
            // is due at 260.
            nextStatus_ += statusInterval_;
            // After a long stall of the machine, one line rather than a burst of them.
            if (nextStatus_ <= now) nextStatus_ = now + statusInterval_;
        }
        next = std::min(next, nextStatus_);
    }
    return next;
}

void ReceiverMonitor::CheckFlow(Clock::time_point now) {
    if (counts_.face != facesAtLastLook_) {
        facesAtLastLook_ = counts_.face;
        // The time of the look, not of the packet, so a stop is noticed late rather than early.
        faceSeenByLook_ = now;
    } else if (faceStopped_ && now - faceSeenByLook_ >= kSilence) {
        faceStopped_();  // face packets stopped while others still come
    }
    const std::uint64_t accepted = AcceptedTotal(counts_);
    if (accepted != acceptedAtLastLook_) {
        acceptedAtLastLook_ = accepted;
        // The last datagram of any kind: close enough to the last valid one.
        lastDataSeen_ = socket_->LastDatagramTime();
    } else if (now - lastDataSeen_ >= kSilence) {
        log_.info("no tracking data for 5 s");
        flowing_ = false;
        // This may be the second call in the same look, so the callee must bear repeats.
        if (faceStopped_) faceStopped_();
    }
}

void ReceiverMonitor::CheckDestinations(Clock::time_point now) {
    for (std::size_t i = 0; i < destinations_.size(); ++i) {
        const WatchedDestination& destination = destinations_[i];
        if (!destination.sender || !destination.sender->IsOpen()) continue;
        const platform::UdpSender::Counts& counts = destination.sender->SendCounts();
        DestinationState& state = destinationStates_[i];
        const bool refused = counts.refused != state.refusedSeen;
        const bool failed = counts.failed != state.failedSeen;
        if (refused || failed) {
            state.refusedSeen = counts.refused;
            state.failedSeen = counts.failed;
            // Each new refusal or failure restarts both measures of recovery, the quiet time and
            // the count of sends, but only the first of a troubled spell is logged.
            state.sentAtTrouble = counts.sent;
            state.lastTrouble = now;
            if (!state.troubled) {
                state.troubled = true;
                if (refused) {
                    log_.warn("nothing listens on 127.0.0.1:{} ({}): {}", destination.port,
                              destination.role, destination.hint);
                } else {
                    log_.warn("sends to 127.0.0.1:{} ({}) fail: {}", destination.port,
                              destination.role,
                              platform::SocketErrorText(destination.sender->LastError()));
                }
            }
        } else if (state.troubled && now - state.lastTrouble >= kListeningAgainAfter &&
                   counts.sent - state.sentAtTrouble >= 2) {
            // Two sends at least: a refusal shows only at the send after the refused one.
            state.troubled = false;
            log_.info("127.0.0.1:{} ({}) listens again: sends have succeeded for 5 s",
                      destination.port, destination.role);
        }
    }
}

ReceiverMonitor::Totals ReceiverMonitor::CurrentTotals() const {
    Totals totals;
    totals.counts = counts_;
    totals.oversize = socket_ ? socket_->OversizeSkipped() : 0;
    for (std::size_t i = 0; i < destinations_.size(); ++i) {
        const platform::UdpSender* sender = destinations_[i].sender;
        if (!sender) continue;
        // WriteStatus reads index 0 as osc, 1 as driver and 2 as third, so the destinations must
        // come in that order.
        totals.sent[i] = sender->SendCounts().sent;
        totals.sendErrors += sender->SendCounts().refused + sender->SendCounts().failed;
    }
    if (avatarOutput_) totals.sentAvatar = avatarOutput_->SentDatagrams();
    return totals;
}

// Shows differences since the last status line: with 1200 face packets in total then and 1500 now,
// face=300. The first line covers everything since the start, as the stored totals begin at zero.
// avatar_params is the exception: it is the current number.
void ReceiverMonitor::WriteStatus() {
    const Totals now = CurrentTotals();
    const Totals& then = totalsAtLastStatus_;
    auto rejected = [&](Rejection kind) {
        const auto index = static_cast<std::size_t>(kind);
        return now.counts.rejected[index] - then.counts.rejected[index];
    };
    log_.info(
        "status face={} body={} other={} rejected_sender={} rejected_header={} "
        "rejected_facelen={} rejected_oversize={} sent_osc={} sent_driver={} sent_third={} "
        "send_errors={} avatar_params={} sent_avatar={}",
        now.counts.face - then.counts.face, now.counts.body - then.counts.body,
        now.counts.other - then.counts.other, rejected(Rejection::kRemoteSender),
        rejected(Rejection::kTooShort) + rejected(Rejection::kBadMagic),
        rejected(Rejection::kFaceLength), now.oversize - then.oversize, now.sent[0] - then.sent[0],
        now.sent[1] - then.sent[1], now.sent[2] - then.sent[2], now.sendErrors - then.sendErrors,
        avatarOutput_ ? avatarOutput_->ParameterCount() : 0, now.sentAvatar - then.sentAvatar);
    // Comes last because `then` refers to this object.
    totalsAtLastStatus_ = now;
}

}  // namespace bridge::tracking
