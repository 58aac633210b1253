#pragma once

// The senders: write a phase's tagged face and body packets and send them to one target, paced
// at a scenario's rates.
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "load_tool/load_tool.h"
#include "load_tool/phase.h"
#include "load_tool/udp_socket.h"
#include "tools/live_link_take.h"
#include "tools/tracking_packets.h"
#include "wire/packet_format.h"

namespace bridge::load {

inline constexpr int kBodyRecords = 3;  // in each body packet sent

// Writes and sends the tagged face and body packets of a phase to one port.
class Sender {
public:
    Sender(int port, Clock::time_point origin) : origin_(origin) { socket_.Connect(port); }

    // With `frame`, the packet carries its weights too, but for the first two.
    void SendFace(Phase& phase, std::uint32_t sequence, const tools::TakeFrame* frame = nullptr) {
        if (frame)
            std::copy(frame->weights.begin() + 2, frame->weights.end(), weights_.begin() + 2);
        weights_[0] = static_cast<float>(phase.tag);
        weights_[1] = static_cast<float>(sequence);
        tools::WriteFacePacket(face_, weights_, true);
        Send(phase, sequence, face_.data(), face_.size());
    }
    void SendBody(Phase& phase, std::uint32_t sequence) {
        const std::int32_t roles[kBodyRecords] = {0, 1, 2};
        const std::size_t size = tools::WriteBodyPacket(body_, roles);
        WriteLittleEndian(body_.data() + kBodyTagOffset, phase.tag);
        WriteLittleEndian(body_.data() + kBodySequenceOffset, sequence);
        Send(phase, sequence, body_.data(), size);
    }

private:
    static void WriteLittleEndian(char* out, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    void Send(Phase& phase, std::uint32_t sequence, const char* data, std::size_t size) {
        phase.sent[sequence] = (Clock::now() - origin_).count();
        ::send(socket_.Fd(), data, size, 0);
    }

    Clock::time_point origin_;
    Socket socket_;
    std::array<float, wire::kExtendedWeightCount> weights_{};
    std::array<char, wire::kFacePacketSize> face_{};
    std::array<char, wire::kPacketHeaderSize + kBodyRecords * wire::kBodyRecordSize> body_{};
};

// Sleeps until `when` on the monotonic clock, signals or not.
inline void SleepUntil(Clock::time_point when) {
    const auto since = when.time_since_epoch();
    timespec until{};
    until.tv_sec =
        static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    until.tv_nsec = static_cast<long>((since % std::chrono::seconds(1)).count());
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// Packet n of a stream is due at start + n / rate; late packets go at once, in order, so a
// stall of the sender turns into a burst, as it would from the headset.
template <typename SendToAll>
std::uint32_t SendPaced(SendToAll& sendToAll, const Scenario& scenario, Clock::time_point start,
                        std::size_t capacity) {
    struct Stream {
        double rate;
        bool face;
        std::uint64_t next = 0;
        std::uint64_t total;
        Clock::time_point Due(Clock::time_point origin) const {
            return next >= total
                       ? Clock::time_point::max()
                       : origin +
                             std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(static_cast<double>(next) / rate));
        }
    };
    std::vector<Stream> streams;
    for (const auto& [rate, face] :
         {std::pair{scenario.faceRate, true}, {scenario.bodyRate, false}}) {
        if (rate > 0) {
            streams.push_back(
                {rate, face, 0, static_cast<std::uint64_t>(std::floor(rate * scenario.seconds))});
        }
    }
    std::uint32_t sequence = 0;
    for (;;) {
        const Clock::time_point now = Clock::now();
        Clock::time_point nextDue = Clock::time_point::max();
        for (Stream& stream : streams) {
            while (stream.Due(start) <= now && sequence < capacity) {
                sendToAll(sequence, stream.face);
                ++sequence;
                ++stream.next;
            }
            nextDue = std::min(nextDue, stream.Due(start));
        }
        if (nextDue == Clock::time_point::max() || sequence >= capacity) return sequence;
        SleepUntil(nextDue);
    }
}

}  // namespace bridge::load
