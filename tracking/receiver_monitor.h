#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include <ip/IpEndpointName.h>
#include <spdlog/logger.h>

#include "avatar/avatar_output.h"
#include "platform/receive_socket.h"
#include "platform/udp_sender.h"
#include "wire/packet_format.h"

namespace bridge::tracking {

// Why a datagram was turned away; each reason has an error line of its own.
enum class Rejection : std::size_t {
    kRemoteSender,  // "error msg sender"
    kTooShort,      // "error msg len"
    kBadMagic,      // "error msg head"
    kFaceLength,    // "error face msg len"
};
inline constexpr std::size_t kRejectionKinds = 4;

// What the receiver thread handled. Plain integers: written and read on that thread only.
struct ReceiverCounts {
    // Datagrams that passed the sender and header checks, by PacketType (other: 1 and the rest).
    std::uint64_t face = 0;
    std::uint64_t body = 0;
    std::uint64_t other = 0;
    std::array<std::uint64_t, kRejectionKinds> rejected{};
};

// One of the listener's destinations as the monitor watches it.
struct WatchedDestination {
    const char* key;              // its Tracking.ini key
    const char* role;             // what listens there, for the log
    const char* hint;             // what to check when nothing does
    platform::UdpSender* sender;  // collected from at each wake
    std::uint16_t port = 0;
};

// Tells in the log whether tracking data flows, what was sent, and which destination does not
// listen. Counts every datagram the listener handles and keeps its per-datagram error lines to
// kErrorLinesPerSecond of each kind, with one line a second saying how many more came. Once
// attached to the receive socket it is that socket's timer and writes, on the receiver thread:
// "tracking data arriving from <address>:<port>" at the first valid datagram after the start or a
// silence; "no tracking data for 5 s" once when the data stops; a warning when a destination stops
// listening and a line when it listens again; a status line every statusInterval seconds. The
// silence and destination checks run every 5 s while data flows, once more when it has stopped,
// and not at all while none flows; with no status interval an idle receiver is never woken.
class ReceiverMonitor : public platform::ReceiveTimer {
public:
    static constexpr int kErrorLinesPerSecond = 10;
    static constexpr std::chrono::seconds kSilence{5};
    static constexpr std::chrono::seconds kListeningAgainAfter{5};

    // `statusInterval` in seconds; 0 or less: no status lines. `destinations` must outlive the
    // monitor; their senders are used only while the monitor is woken, on the sending thread.
    ReceiverMonitor(spdlog::logger& log, std::int32_t statusInterval,
                    const std::array<WatchedDestination, 3>& destinations);
    ReceiverMonitor(const ReceiverMonitor&) = delete;
    ReceiverMonitor& operator=(const ReceiverMonitor&) = delete;

    // Makes the monitor `socket`'s timer. Before the socket's Run; the socket must outlive it.
    void Attach(platform::ReceiveSocket& socket);

    // Adds the avatar output's counts to the status line. Before the socket's Run; `output` must
    // outlive the monitor.
    void WatchAvatarOutput(const avatar::AvatarOutput* output) { avatarOutput_ = output; }
    // Calls `faceStopped` when face packets stop: at the silence of all data, or when face
    // packets have not come for kSilence while others do; again at later looks while they stay
    // away. Before the socket's Run.
    void WatchFaceStop(std::function<void()> faceStopped) { faceStopped_ = std::move(faceStopped); }

    // A datagram that passed the sender and header checks. Called for every one: allocates
    // nothing and, apart from the first after a silence, only counts.
    void Accepted(std::uint8_t packetType, const IpEndpointName& sender) {
        switch (packetType) {
            case wire::kFacePacket: ++counts_.face; break;
            case wire::kBodyPacket: ++counts_.body; break;
            default: ++counts_.other; break;
        }
        if (!flowing_) [[unlikely]]
            StartFlow(sender);
    }

    // Counts a rejected datagram and says whether its error line may be written now: at most
    // kErrorLinesPerSecond of each kind a second, and only when the logger writes errors at all.
    bool Rejected(Rejection kind);

    const ReceiverCounts& Counts() const { return counts_; }

    Clock::time_point OnWake(Clock::time_point now) override;

private:
    struct ErrorLineWindow {
        Clock::time_point end{};  // of the second in which lines are being counted
        int written = 0;
        std::uint64_t leftOut = 0;
    };
    struct DestinationState {
        bool troubled = false;  // a refusal or failure was reported and not yet outlived
        std::uint64_t refusedSeen = 0;
        std::uint64_t failedSeen = 0;
        std::uint64_t sentAtTrouble = 0;
        Clock::time_point lastTrouble{};
    };
    // Everything the status line shows, as totals since the start.
    struct Totals {
        ReceiverCounts counts;
        std::uint64_t oversize = 0;
        std::array<std::uint64_t, 3> sent{};
        std::uint64_t sendErrors = 0;
        std::uint64_t sentAvatar = 0;
    };

    void StartFlow(const IpEndpointName& sender);
    void LogLeftOut(Rejection kind);
    void CheckFlow(Clock::time_point now);
    void CheckDestinations(Clock::time_point now);
    void WriteStatus();
    Totals CurrentTotals() const;

    spdlog::logger& log_;
    const std::chrono::seconds statusInterval_;
    const std::array<WatchedDestination, 3> destinations_;
    platform::ReceiveSocket* socket_ = nullptr;
    const avatar::AvatarOutput* avatarOutput_ = nullptr;
    std::function<void()> faceStopped_;

    ReceiverCounts counts_;
    std::array<ErrorLineWindow, kRejectionKinds> errorWindows_{};

    bool flowing_ = false;
    std::uint64_t acceptedAtLastLook_ = 0;
    Clock::time_point lastDataSeen_{};
    std::uint64_t facesAtLastLook_ = 0;
    Clock::time_point faceSeenByLook_{};  // the look that first saw facesAtLastLook_
    std::array<DestinationState, 3> destinationStates_{};
    Clock::time_point nextStatus_ = kNever;
    Totals totalsAtLastStatus_;
};

}  // namespace bridge::tracking
