// The measurement: the baseline relay, the collector that notes every packet's arrival, the
// senders that pace a scenario's packets, and the CPU, wake-up and memory figures of a process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "load_tool/load_tool.h"
#include "platform/receive_socket.h"
#include "support/child_process.h"
#include "tools/tool_options.h"
#include "tools/tracking_packets.h"
#include "wire/packet_format.h"

namespace bridge::load {
namespace {

constexpr std::size_t kBundleSize = 3084;  // the bridge's bundle for a 72-weight face record
constexpr int kBodyRecords = 3;
constexpr std::size_t kCollectorBuffer = 64 * 1024 * 1024;

// The phase's tag and the packet's sequence number travel in bytes the bridge does not interpret:
// face weights 0 and 1 (whole numbers below 2^24, exact as floats) and the filler of the first
// body record, just after its role.
constexpr int kBodyTagOffset = wire::kPacketHeaderSize + 4;
constexpr int kBodySequenceOffset = wire::kPacketHeaderSize + 8;
constexpr std::uint32_t kLargestTag = (1u << 24) - 1;

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

// A UDP socket, closed on destruction.
class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw std::runtime_error("cannot create a UDP socket");
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int Fd() const { return fd_; }

    // Binds to `port` (0: ephemeral) of `address`; returns the bound port or 0.
    int Bind(int port, std::uint32_t address = INADDR_LOOPBACK) {
        sockaddr_in local = Loopback(port);
        local.sin_addr.s_addr = htonl(address);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return 0;
        socklen_t length = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }
    void Connect(int port) {
        const sockaddr_in remote = Loopback(port);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
            throw std::runtime_error("cannot connect a UDP socket");
        }
    }
    // A large receive buffer; beyond the system's limit only where the tool may exceed it (root).
    void EnlargeReceiveBuffer(std::size_t bytes) {
        const int size = static_cast<int>(bytes);
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
    }
    int ReceiveBufferSize() const {
        int size = 0;
        socklen_t length = sizeof size;
        ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &length);
        return size;
    }

private:
    int fd_;
};

// Datagrams dropped so far by the UDP sockets bound to `port` on this machine (the last column
// of /proc/net/udp): where a lost datagram was lost.
std::uint64_t SocketDrops(int port) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);
    std::uint64_t drops = 0;
    char portText[8];
    std::snprintf(portText, sizeof portText, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, field;
        fields >> slot >> local;
        if (!local.ends_with(portText)) continue;
        std::uint64_t last = 0;
        while (fields >> field) last = std::strtoull(field.c_str(), nullptr, 10);
        drops += last;
    }
    return drops;
}

}  // namespace

bool PortIsFree(int port) {
    Socket probe;
    return probe.Bind(port, INADDR_ANY) != 0;
}

// The physical limit of the bridge's work: for each face packet receive 912 bytes and send one
// bundle-sized datagram, forward every body packet unchanged, and wake four times a second as the
// bridge's SteamVR watch must, doing nothing then. Its receive buffer is asked for the same size
// as the bridge's. Prints its port, then relays until its time is up or it is stopped.
int RunRelay(int argc, char** argv) {
    int oscPort = 0, driverPort = 0;
    double seconds = 0;
    tools::OptionWalker walker(argc, argv);
    while (walker.Next()) {
        const std::string_view name = walker.Name();
        if (name == kRelayOption) continue;
        const std::string_view value = walker.Value();
        if (name == "--osc-port") oscPort = tools::ParseNumber(value, 1, 65535).value_or(0);
        if (name == "--driver-port") driverPort = tools::ParseNumber(value, 1, 65535).value_or(0);
        if (name == "--seconds") seconds = tools::ParseNumber(value, 1.0, 1e6).value_or(0);
    }
    if (oscPort == 0 || driverPort == 0 || seconds == 0) {
        std::fputs("relay: needs --osc-port, --driver-port and --seconds\n", stderr);
        return 2;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::alarm(static_cast<unsigned>(std::ceil(seconds)));  // the default action ends the process

    Socket input, osc, driver;
    const int size = static_cast<int>(platform::ReceiveSocket::kReceiveBufferRequest);
    ::setsockopt(input.Fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    const int port = input.Bind(0, INADDR_ANY);
    osc.Connect(oscPort);
    driver.Connect(driverPort);
    std::printf("port %d\n", port);
    std::fflush(stdout);

    std::thread ticker([] {
        for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    });
    ticker.detach();

    alignas(8) char buffer[platform::ReceiveSocket::kMaxDatagramSize];
    static_assert(sizeof buffer >= kBundleSize);
    for (;;) {
        const ssize_t received = ::recv(input.Fd(), buffer, sizeof buffer, 0);
        if (received < 3) continue;
        if (buffer[2] == wire::kFacePacket) {
            ::send(osc.Fd(), buffer, kBundleSize, 0);
        } else {
            ::send(driver.Fd(), buffer, static_cast<std::size_t>(received), 0);
        }
    }
}

namespace {

// CPU time (user and system, all threads) that process `pid` has used so far, in nanoseconds.
Nanoseconds ProcessCpuTime(pid_t pid) {
    clockid_t clock;
    timespec time{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &time) != 0) return -1;
    return time.tv_sec * 1'000'000'000LL + time.tv_nsec;
}

// utime + stime from /proc/PID/stat, in nanoseconds: the same quantity in clock ticks (10 ms),
// kept as a cross-check of the finer clock.
Nanoseconds ProcessStatCpuTime(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {  // field 3 is the state
        if (index == 14) utime = std::stoll(field);
        if (index == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    return (utime + stime) * (1'000'000'000LL / ::sysconf(_SC_CLK_TCK));
}

// How often the threads of process `pid` have gone to sleep of their own accord so far (the sum
// of voluntary_ctxt_switches over its threads): each is a wait that something then ended, so on
// an idle program, the count of its wake-ups.
std::uint64_t VoluntaryWakeUps(pid_t pid) {
    std::uint64_t total = 0;
    std::error_code error;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) {
                total += std::strtoull(line.c_str() + 24, nullptr, 10);
            }
        }
    }
    return total;
}

}  // namespace

// Peak resident memory (VmHWM) of process `pid`, in KiB.
long PeakResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

namespace {

std::uint32_t ReadBigEndian32(const unsigned char* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::uint32_t ReadLittleEndian32(const char* bytes) {
    return static_cast<std::uint32_t>(wire::ReadInt32(bytes));
}

std::size_t PaddedStringSize(const char* text, std::size_t room) {
    const std::size_t length = ::strnlen(text, room);
    return (length + 4) & ~std::size_t{3};
}

// The first `count` float arguments of an OSC bundle of single-argument messages; false when the
// bytes are no such bundle.
bool FirstBundleFloats(const char* data, std::size_t size, float* values, int count) {
    if (size < 16 || std::memcmp(data, "#bundle", 8) != 0) return false;
    std::size_t at = 16;
    for (int i = 0; i < count; ++i) {
        if (at + 4 > size) return false;
        const std::size_t elementSize =
            ReadBigEndian32(reinterpret_cast<const unsigned char*>(data + at));
        const std::size_t message = at + 4;
        if (message + elementSize > size) return false;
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

// The packets of one target in one measurement: send and arrival times indexed by sequence
// number, an arrival time 0 until the packet arrives.
struct Phase {
    std::uint32_t tag = 0;
    std::vector<Nanoseconds> sent;
    std::vector<Nanoseconds> arrived;
    std::atomic<std::uint64_t> arrivals{0};
    std::atomic<Nanoseconds> lastArrival{0};
};

constexpr std::size_t kMostPhases = 2;

// Receives on the OSC and driver collector sockets on a thread of its own and notes when each
// packet of the current phase arrives. Anything else that arrives is counted as stray.
class Collector {
public:
    Collector(Clock::time_point origin) : origin_(origin) {
        for (Socket* socket : {&osc_, &driver_, &third_}) {
            socket->EnlargeReceiveBuffer(kCollectorBuffer);
            socket->Bind(0);
        }
        int pipeEnds[2];
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        wakeRead_ = pipeEnds[0];
        wakeWrite_ = pipeEnds[1];
        thread_ = std::thread([this] { Run(); });
    }
    ~Collector() {
        stop_.store(true);
        const char wake = 1;
        [[maybe_unused]] ssize_t ignored = ::write(wakeWrite_, &wake, 1);
        thread_.join();
        ::close(wakeRead_);
        ::close(wakeWrite_);
    }
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    int OscPort() const { return Port(osc_); }
    int DriverPort() const { return Port(driver_); }
    int ThirdPort() const { return Port(third_); }
    int ReceiveBufferSize() const { return osc_.ReceiveBufferSize(); }

    // Starts noting the arrivals of `phases` (at most kMostPhases, with distinct tags), which
    // must stay in place until Detach.
    void Attach(std::span<Phase* const> phases) {
        strays_.store(0);
        for (std::size_t i = 0; i < kMostPhases; ++i) {
            phases_[i].store(i < phases.size() ? phases[i] : nullptr);
        }
    }
    void Detach() {
        for (auto& phase : phases_) phase.store(nullptr);
    }
    std::uint64_t Strays() const { return strays_.load(); }

private:
    static int Port(const Socket& socket) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(socket.Fd(), reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }

    void Run() {
        std::vector<char> buffer(65536);
        while (!stop_.load()) {
            pollfd waits[4] = {{osc_.Fd(), POLLIN, 0},
                               {driver_.Fd(), POLLIN, 0},
                               {third_.Fd(), POLLIN, 0},
                               {wakeRead_, POLLIN, 0}};
            if (::poll(waits, 4, -1) < 0) continue;
            for (int i = 0; i < 3; ++i) {
                if (!(waits[i].revents & POLLIN)) continue;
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

    void Note(const char* data, std::size_t size, Nanoseconds now) {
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
            if (sequence >= phase->arrived.size() || phase->arrived[sequence] != 0) break;
            phase->arrived[sequence] = now;
            phase->lastArrival.store(now);
            phase->arrivals.fetch_add(1);
            return;
        }
        strays_.fetch_add(1);
    }

    Clock::time_point origin_;
    Socket osc_, driver_, third_;
    int wakeRead_ = -1, wakeWrite_ = -1;
    std::array<std::atomic<Phase*>, kMostPhases> phases_{};
    std::atomic<std::uint64_t> strays_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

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

void SleepUntil(Clock::time_point when) {
    const auto since = when.time_since_epoch();
    timespec until{};
    until.tv_sec =
        static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    until.tv_nsec = static_cast<long>((since % std::chrono::seconds(1)).count());
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

class Bench {
public:
    Bench(Collector& collector, Clock::time_point origin)
        : collector_(collector), origin_(origin) {}

    // Measures `targets` (one, or kMostPhases together) under `scenario`; figures in the same
    // order.
    std::vector<Figures> Measure(std::span<const Target* const> targets, const Scenario& scenario) {
        const std::size_t count = targets.size();
        std::array<Phase, kMostPhases> phases;
        std::vector<std::unique_ptr<Sender>> senders;
        std::vector<Phase*> attached;
        const bool unpaced = std::isinf(scenario.faceRate);
        const std::size_t capacity =
            unpaced
                ? static_cast<std::size_t>(scenario.seconds * 400'000)
                : static_cast<std::size_t>(
                      std::ceil(scenario.seconds * (scenario.faceRate + scenario.bodyRate)) + 2);
        for (std::size_t t = 0; t < count; ++t) {
            phases[t].tag = NextTag();
            phases[t].sent.assign(capacity, 0);
            phases[t].arrived.assign(capacity, 0);
            senders.push_back(std::make_unique<Sender>(targets[t]->port, origin_));
            attached.push_back(&phases[t]);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the last one settle
        collector_.Attach(attached);
        const std::uint64_t collectorDrops0 = CollectorDrops();
        std::vector<std::uint64_t> drops0;
        std::vector<Nanoseconds> cpu0, stat0;
        std::vector<std::uint64_t> wakeUps0;
        for (const Target* target : targets) {
            drops0.push_back(SocketDrops(target->port));
            cpu0.push_back(ProcessCpuTime(target->pid));
            stat0.push_back(ProcessStatCpuTime(target->pid));
            wakeUps0.push_back(VoluntaryWakeUps(target->pid));
        }
        const Clock::time_point start = Clock::now();
        const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(scenario.seconds));

        const tools::Take* take = scenario.take;
        auto frame = [take](std::uint32_t sequence) -> const tools::TakeFrame* {
            return take ? &take->frames[sequence % take->frames.size()] : nullptr;
        };
        // Packet `sequence` to every target; which goes first alternates from packet to packet.
        auto sendToAll = [&](std::uint32_t sequence, bool face) {
            for (std::size_t i = 0; i < count; ++i) {
                const std::size_t t = (i + sequence) % count;
                face ? senders[t]->SendFace(phases[t], sequence, frame(sequence))
                     : senders[t]->SendBody(phases[t], sequence);
            }
        };
        std::uint32_t sequence = 0;
        if (unpaced) {
            while (sequence < capacity && Clock::now() < end) sendToAll(sequence++, true);
        } else if (scenario.faceRate > 0 || scenario.bodyRate > 0) {
            sequence = SendPaced(sendToAll, scenario, start, capacity);
        } else {
            SleepUntil(end);
        }
        // Everything sent has arrived, or nothing more has come for half a second.
        const Clock::time_point sendEnd = Clock::now();
        auto arrivals = [&] {
            std::uint64_t total = 0;
            for (std::size_t t = 0; t < count; ++t) total += phases[t].arrivals.load();
            return total;
        };
        std::uint64_t seen = arrivals();
        Clock::time_point quietSince = Clock::now();
        while (arrivals() < sequence * count &&
               Clock::now() - quietSince < std::chrono::milliseconds(500)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (arrivals() != seen) {
                seen = arrivals();
                quietSince = Clock::now();
            }
        }
        std::vector<Figures> results(count);
        for (std::size_t t = 0; t < count; ++t) {
            const Nanoseconds cpu1 = ProcessCpuTime(targets[t]->pid);
            const Nanoseconds stat1 = ProcessStatCpuTime(targets[t]->pid);
            const std::uint64_t wakeUps1 = VoluntaryWakeUps(targets[t]->pid);
            Figures& figures = results[t];
            figures.sent = sequence;
            figures.receiveDrops = SocketDrops(targets[t]->port) - drops0[t];
            Summarize(phases[t], (start - origin_).count(), (sendEnd - origin_).count(),
                      cpu1 - cpu0[t], stat1 - stat0[t], figures);
            figures.wakeUps = static_cast<double>(wakeUps1 - wakeUps0[t]) / figures.seconds;
        }
        collector_.Detach();
        const std::uint64_t collectorDrops = CollectorDrops() - collectorDrops0;
        for (Figures& figures : results) {
            figures.strays = collector_.Strays();
            figures.collectorDrops = collectorDrops;
        }
        return results;
    }

    // Sends probe packets until one comes back through `target`; false after `timeout`.
    bool Probe(const Target& target, std::chrono::milliseconds timeout) {
        Phase phase;
        phase.tag = NextTag();
        phase.sent.assign(1000, 0);
        phase.arrived.assign(1000, 0);
        Sender sender(target.port, origin_);
        Phase* const attached[] = {&phase};
        collector_.Attach(attached);
        const Clock::time_point deadline = Clock::now() + timeout;
        std::uint32_t sequence = 0;
        bool arrived = false;
        while (!arrived && Clock::now() < deadline && sequence < phase.sent.size()) {
            sender.SendFace(phase, sequence++);
            arrived = fixtures::WaitUntil([&] { return phase.arrivals.load() > 0; },
                                          std::chrono::milliseconds(50));
        }
        collector_.Detach();
        return arrived;
    }

private:
    std::uint32_t NextTag() {
        nextTag_ = nextTag_ % kLargestTag + 1;
        return nextTag_;
    }

    std::uint64_t CollectorDrops() const {
        return SocketDrops(collector_.OscPort()) + SocketDrops(collector_.DriverPort());
    }

    // Packet n of a stream is due at start + n / rate; late packets go at once, in order, so a
    // stall of the sender turns into a burst, as it would from the headset.
    template <typename SendToAll>
    static std::uint32_t SendPaced(SendToAll& sendToAll, const Scenario& scenario,
                                   Clock::time_point start, std::size_t capacity) {
        struct Stream {
            double rate;
            bool face;
            std::uint64_t next = 0;
            std::uint64_t total;
            Clock::time_point Due(Clock::time_point origin) const {
                return next >= total ? Clock::time_point::max()
                                     : origin + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(
                                                        static_cast<double>(next) / rate));
            }
        };
        std::vector<Stream> streams;
        for (const auto& [rate, face] :
             {std::pair{scenario.faceRate, true}, {scenario.bodyRate, false}}) {
            if (rate > 0) {
                streams.push_back(
                    {rate, face, 0,
                     static_cast<std::uint64_t>(std::floor(rate * scenario.seconds))});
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

    // Fills the figures of one target from its phase and the CPU time it used meanwhile.
    static void Summarize(const Phase& phase, Nanoseconds start, Nanoseconds sendEnd,
                          Nanoseconds cpu, Nanoseconds statCpu, Figures& figures) {
        for (std::uint32_t i = 0; i < figures.sent; ++i) {
            if (phase.arrived[i] == 0) continue;
            ++figures.received;
            figures.latencies.push_back(static_cast<double>(phase.arrived[i] - phase.sent[i]) /
                                        1e3);
        }
        figures.lost = figures.sent - figures.received;
        // The measured span: until the last arrival when packets flowed, else until sending ended.
        const Nanoseconds spanEnd = figures.received > 0 ? phase.lastArrival.load() : sendEnd;
        figures.seconds = static_cast<double>(std::max<Nanoseconds>(spanEnd - start, 1)) / 1e9;
        figures.throughput = static_cast<double>(figures.received) / figures.seconds;
        std::sort(figures.latencies.begin(), figures.latencies.end());
        figures.p50 = Percentile(figures.latencies, 0.50);
        figures.p99 = Percentile(figures.latencies, 0.99);
        figures.max = figures.latencies.empty() ? 0 : figures.latencies.back();
        const double cpuSeconds = static_cast<double>(cpu) / 1e9;
        figures.cpuShare = cpuSeconds / figures.seconds;
        figures.statCpuShare = static_cast<double>(statCpu) / 1e9 / figures.seconds;
        figures.cpuPerPacket =
            figures.received > 0 ? cpuSeconds * 1e6 / static_cast<double>(figures.received) : 0;
    }

    Collector& collector_;
    Clock::time_point origin_;
    std::uint32_t nextTag_ = static_cast<std::uint32_t>(::getpid()) % kLargestTag;
};

}  // namespace

struct Measurement::Parts {
    explicit Parts(Clock::time_point origin) : collector(origin), bench(collector, origin) {}
    Collector collector;
    Bench bench;
};

Measurement::Measurement(Clock::time_point origin) : parts_(std::make_unique<Parts>(origin)) {}
Measurement::~Measurement() = default;
int Measurement::OscPort() const { return parts_->collector.OscPort(); }
int Measurement::DriverPort() const { return parts_->collector.DriverPort(); }
int Measurement::ThirdPort() const { return parts_->collector.ThirdPort(); }
int Measurement::ReceiveBufferSize() const { return parts_->collector.ReceiveBufferSize(); }
bool Measurement::Probe(const Target& target, std::chrono::milliseconds timeout) {
    return parts_->bench.Probe(target, timeout);
}
std::vector<Figures> Measurement::Measure(std::span<const Target* const> targets,
                                          const Scenario& scenario) {
    return parts_->bench.Measure(targets, scenario);
}

}  // namespace bridge::load
