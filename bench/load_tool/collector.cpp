// The collector's thread: reads back the tag and sequence number of each packet that arrives,
// from the bridge's bundle, a forwarded face packet or a body packet.
#include "load_tool/collector.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "wire/packet_format.h"

namespace bridge::load {
namespace {

// Requested for each of the three collector sockets, so that a burst can wait in the kernel while
// the thread is busy with earlier packets.
constexpr std::size_t kCollectorBuffer = 64 * 1024 * 1024;

std::uint32_t ReadBigEndian32(const unsigned char* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::uint32_t ReadLittleEndian32(const char* bytes) {
    return static_cast<std::uint32_t>(wire::ReadInt32(bytes));
}

// OSC strings end in a zero byte and are filled up to a multiple of four: a 7-byte text takes 8
// bytes, an 8-byte text 12. strnlen stops at `room`, so a text without its zero byte gives a size
// beyond `room`, which the caller's bounds checks have to catch.
std::size_t PaddedStringSize(const char* text, std::size_t room) {
    const std::size_t length = ::strnlen(text, room);
    return (length + 4) & ~std::size_t{3};
}

// The first `count` float arguments of an OSC bundle of single-argument messages; false when the
// bytes are no such bundle.
bool FirstBundleFloats(const char* data, std::size_t size, float* values, int count) {
    // Comparing 8 bytes takes in the zero that ends "#bundle"; the 8 bytes after it are the time
    // tag, which is skipped.
    if (size < 16 || std::memcmp(data, "#bundle", 8) != 0) return false;
    std::size_t at = 16;
    for (int i = 0; i < count; ++i) {
        if (at + 4 > size) return false;
        const std::size_t elementSize =
            ReadBigEndian32(reinterpret_cast<const unsigned char*>(data + at));
        const std::size_t message = at + 4;
        if (message + elementSize > size) return false;
        // With a 10-byte address, the address fills 12 bytes and ",f" fills 4, so the float lies
        // at message + 16 and elementSize is 20. The tag string opens with a comma, hence the type
        // at its second byte.
        const std::size_t tags = message + PaddedStringSize(data + message, elementSize);
        if (tags + 2 > message + elementSize || data[tags + 1] != 'f') return false;
        const std::size_t argument =
            tags + PaddedStringSize(data + tags, message + elementSize - tags);
        if (argument + 4 > message + elementSize) return false;
        values[i] = std::bit_cast<float>(
            ReadBigEndian32(reinterpret_cast<const unsigned char*>(data + argument)));
        at = message + elementSize;
    }
    return true;
}

}  // namespace

Collector::Collector(Clock::time_point origin) : origin_(origin) {
    for (Socket* socket : {&osc_, &driver_, &third_}) {
        // Binding to port 0 lets the system choose free ports; OscPort, DriverPort and ThirdPort
        // tell the targets which ones.
        socket->EnlargeReceiveBuffer(kCollectorBuffer);
        socket->Bind(0);
    }
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    wakeRead_ = pipeEnds[0];
    wakeWrite_ = pipeEnds[1];
    // Started last, because Run uses the sockets and the pipe at once.
    thread_ = std::thread([this] { Run(); });
}

Collector::~Collector() {
    // The flag has to be set before the byte is written, since the woken thread looks at it next.
    // Without the byte the thread could stay in a poll that has no timeout, and join would not
    // return. The pipe is closed after join because the thread polls its read end.
    stop_.store(true);
    const char wake = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wakeWrite_, &wake, 1);
    thread_.join();
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

void Collector::Attach(std::span<Phase* const> phases) {
    strays_.store(0);
    for (std::size_t i = 0; i < kMostPhases; ++i) {
        // Slots beyond the end of `phases` are cleared, so nothing of an earlier, longer set
        // remains.
        phases_[i].store(i < phases.size() ? phases[i] : nullptr);
    }
}

void Collector::Detach() {
    for (auto& phase : phases_) phase.store(nullptr);
}

void Collector::Run() {
    std::vector<char> buffer(65536);
    while (!stop_.load()) {
        pollfd waits[4] = {{osc_.Fd(), POLLIN, 0},
                           {driver_.Fd(), POLLIN, 0},
                           {third_.Fd(), POLLIN, 0},
                           {wakeRead_, POLLIN, 0}};
        if (::poll(waits, 4, -1) < 0) continue;
        for (int i = 0; i < 3; ++i) {
            if (!(waits[i].revents & POLLIN)) continue;
            // Empties the socket before polling again; MSG_DONTWAIT makes recv fail once nothing
            // is left. The time is taken after each recv, so a packet's wait in the queue counts
            // towards its arrival time.
            for (;;) {
                const ssize_t size =
                    ::recv(waits[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (size < 0) break;
                const Nanoseconds now = (Clock::now() - origin_).count();
                Note(buffer.data(), static_cast<std::size_t>(size), now);
            }
        }
    }
}

void Collector::Note(const char* data, std::size_t size, Nanoseconds now) {
    std::uint32_t tag = 0, sequence = 0;
    float values[2];
    if (FirstBundleFloats(data, size, values, 2)) {  // the bridge's bundle
        tag = static_cast<std::uint32_t>(values[0]);
        sequence = static_cast<std::uint32_t>(values[1]);
    } else if (size >= wire::kFacePacketSize && data[2] == wire::kFacePacket) {
        tag = static_cast<std::uint32_t>(wire::ReadFloat(data + wire::kWeightsOffset));
        sequence = static_cast<std::uint32_t>(wire::ReadFloat(data + wire::kWeightsOffset + 4));
    } else if (size >= static_cast<std::size_t>(kBodySequenceOffset + 4) &&
               data[2] == wire::kBodyPacket) {
        tag = ReadLittleEndian32(data + kBodyTagOffset);
        sequence = ReadLittleEndian32(data + kBodySequenceOffset);
    }
    for (auto& slot : phases_) {
        Phase* phase = slot.load();
        if (phase == nullptr || tag != phase->tag) continue;
        // Zero means not yet arrived. A sequence number out of range or seen before ends the
        // search and counts as a stray, so a duplicate cannot overwrite the first arrival time.
        if (sequence >= phase->arrived.size() || phase->arrived[sequence] != 0) break;
        // Written before the atomic count goes up, so a thread that reads the new count also sees
        // this time.
        phase->arrived[sequence] = now;
        phase->lastArrival.store(now);
        phase->arrivals.fetch_add(1);
        return;
    }
    strays_.fetch_add(1);
}

}  // namespace bridge::load
