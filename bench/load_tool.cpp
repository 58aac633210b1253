// Drives the real, running bridge over loopback and measures what a user feels: throughput, loss,
// added latency, CPU time and memory. Beside it, in the same run, a baseline relay that does the
// same socket work and nothing else stands for the physical limit of this machine; every figure
// is reported for both and as a ratio. Everything it starts ends by itself: the bridge with the
// stand-in SteamVR server, which has a lifetime, and the relay and the idle processes likewise.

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

#include "platform/receive_socket.h"
#include "support/child_process.h"
#include "tools/tool_options.h"
#include "tools/tracking_packets.h"
#include "tracking/packet_format.h"

namespace bridge::load {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Nanoseconds = std::int64_t;

constexpr char kUsage[] =
    "usage: bridge_load_tool [options]\n"
    "Starts the bridge (with a stand-in SteamVR server) and a baseline relay that does the same\n"
    "socket work and nothing else, drives both over loopback and reports throughput, loss,\n"
    "latency, CPU time and peak memory side by side. The bridge takes the tracking port 29765.\n"
    "  --scenarios LIST   comma-separated: max,20k,realistic,idle (default: all four)\n"
    "  --runs N           runs of every scenario and target, medians reported (default 5)\n"
    "  --max-seconds S    length of the as-fast-as-possible run (default 3)\n"
    "  --rate-seconds S   length of the 20,000 packets/s run (default 5)\n"
    "  --realistic-seconds S  length of the 90 face + 90 body packets/s run (default 20)\n"
    "  --idle-seconds S   length of the idle measurement (default 10)\n"
    "  --idle-processes N other processes running during the idle measurement (default 500)\n"
    "  --samples DIR      write the latencies (microseconds) of every scenario to DIR\n"
    "  --nice N           run the tool, the bridge and the relay at this niceness (-20 to 19),\n"
    "                     to shield the measurement from unrelated work on a shared machine\n"
    "  --bridge PATH      the bridge program (default: the one built beside this tool)\n"
    "  --vrserver PATH    the stand-in SteamVR server (default: the one built beside this tool)\n"
    "  --help             this text\n";

// The relay's own entry, used when the tool starts itself as the baseline process.
constexpr char kRelayOption[] = "--relay";

// The relay sends this many bytes for each face packet, though only the first 912 come from the
// sender. The rest is whatever its buffer holds, which does no harm because the collector reads
// only the type byte and the first two weights of a relayed packet.
constexpr std::size_t kBundleSize = 3084;  // the bridge's bundle for a 72-weight face record
constexpr int kBodyRecords = 3;
// Must fit an int, because EnlargeReceiveBuffer hands it to setsockopt as one; 64 MiB is
// 67,108,864.
constexpr std::size_t kCollectorBuffer = 64 * 1024 * 1024;

// The phase's tag and the packet's sequence number travel in bytes the bridge does not interpret:
// face weights 0 and 1 (whole numbers below 2^24, exact as floats) and the filler of the first
// body record, just after its role.
constexpr int kBodyTagOffset = tracking::kPacketHeaderSize + 4;
// The sequence follows the four tag bytes directly. Collector::Note asks for at least this offset
// plus four bytes before it reads either value from a body packet.
constexpr int kBodySequenceOffset = tracking::kPacketHeaderSize + 8;
// 16,777,215, which a float still holds exactly, so a tag comes back unchanged from a face weight.
// Beyond 2^24 neighbouring integers share one float and two phases could be confused.
constexpr std::uint32_t kLargestTag = (1u << 24) - 1;

// The defaults are repeated as text in kUsage, so a change to one needs a change to the other. An
// empty `niceness` leaves the priority alone, and an empty `samples` means that no latency files
// are written.
struct Options {
    std::vector<std::string> scenarios = {"max", "20k", "realistic", "idle"};
    int runs = 5;
    double maxSeconds = 3;
    double rateSeconds = 5;
    double realisticSeconds = 20;
    double idleSeconds = 10;
    int idleProcesses = 500;
    std::optional<int> niceness;
    fs::path samples;
    fs::path bridge = BRIDGE_PROGRAM;
    fs::path vrserver = STEAMVR_STANDIN;
};

// Takes the port in host byte order and converts it here; callers must not convert it first.
// Socket::Bind starts from this address and then replaces the IP part.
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
    // SOCK_CLOEXEC keeps the descriptor out of programs started later with exec. Otherwise a child
    // could hold a collector port open after this object has closed it.
    Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw std::runtime_error("cannot create a UDP socket");
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int Fd() const { return fd_; }

    // Binds to `port` (0: ephemeral) of `address`; returns the bound port or 0.
    int Bind(int port, std::uint32_t address = INADDR_LOOPBACK) {
        // A result of 0 can only mean failure, since a bound socket has a nonzero port. With
        // `port` 0 the kernel picks one, and getsockname is what reveals it.
        sockaddr_in local = Loopback(port);
        local.sin_addr.s_addr = htonl(address);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return 0;
        socklen_t length = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }
    void Connect(int port) {
        // Once connected, the socket can use plain send() without an address for each packet. For
        // UDP this exchanges nothing with the other side, so it succeeds even when nobody listens
        // there yet.
        const sockaddr_in remote = Loopback(port);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
            throw std::runtime_error("cannot connect a UDP socket");
        }
    }
    // A large receive buffer; beyond the system's limit only where the tool may exceed it (root).
    void EnlargeReceiveBuffer(std::size_t bytes) {
        // SO_RCVBUFFORCE needs a privilege that ordinary users lack. When it is refused, SO_RCVBUF
        // is tried instead, which the kernel caps silently, so the size really granted has to be
        // read back with ReceiveBufferSize.
        const int size = static_cast<int>(bytes);
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
    }
    int ReceiveBufferSize() const {
        // Linux doubles the requested size to cover its own bookkeeping and reports the doubled
        // figure, so this can be larger than what was asked for.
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
    // Skips the line of column headings.
    std::getline(table, line);
    std::uint64_t drops = 0;
    char portText[8];
    // The table writes ports as four upper-case hex digits after the address, so port 29765 is
    // looked for as ":7445". That is five characters and the terminator, which fit the eight
    // bytes.
    std::snprintf(portText, sizeof portText, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        // Only the second column, the local address, is compared. Sockets that merely send to this
        // port carry it in the remote column and are not counted.
        std::string slot, local, field;
        fields >> slot >> local;
        if (!local.ends_with(portText)) continue;
        // The loop overwrites `last` with each further field, so what remains at the end of the
        // row is its last column, the drop count, whatever the number of columns before it.
        std::uint64_t last = 0;
        while (fields >> field) last = std::strtoull(field.c_str(), nullptr, 10);
        // Summed, because several sockets can be bound to the same port on different addresses.
        // The counters run from each socket's creation, so callers take the difference of two
        // readings.
        drops += last;
    }
    return drops;
}

bool PortIsFree(int port) {
    // Binding to INADDR_ANY collides with a socket on any local address, not only on loopback. The
    // probe closes on return and reserves nothing, so the answer holds only for that moment.
    Socket probe;
    return probe.Bind(port, INADDR_ANY) != 0;
}

// The physical limit of the bridge's work: for each face packet receive 912 bytes and send one
// bundle-sized datagram, forward every body packet unchanged, and wake four times a second as the
// bridge's SteamVR watch must, doing nothing then. Its receive buffer is asked for the same size
// as the bridge's. Prints its port, then relays until its time is up or it is stopped.
int RunRelay(int argc, char** argv) {
    // Zero stands for both missing and invalid: the accepted ranges below start at 1, and
    // value_or(0) turns a rejected value into 0. One test after the loop then covers all three
    // options.
    int oscPort = 0, driverPort = 0;
    double seconds = 0;
    tools::OptionWalker walker(argc, argv);
    while (walker.Next()) {
        const std::string_view name = walker.Name();
        // This option has no value, so it must be passed over before Value() is asked for;
        // otherwise the next option would be taken as its value.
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
    // Set before the socket is bound, so that no datagram can meet the smaller default buffer.
    // SO_RCVBUF is capped by the system limit, and the result is not checked.
    const int size = static_cast<int>(platform::ReceiveSocket::kReceiveBufferRequest);
    ::setsockopt(input.Fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    const int port = input.Bind(0, INADDR_ANY);
    osc.Connect(oscPort);
    driver.Connect(driverPort);
    // Run reads this line back from the relay's output file, so the wording "port N" is a contract
    // between the two processes. The flush is essential: output to a file is buffered, and the
    // loop below never returns to let a normal exit write it out.
    std::printf("port %d\n", port);
    std::fflush(stdout);

    // Does nothing but wake up, so that the baseline carries the cost of four wake-ups a second.
    // It is detached because its loop has no end and nothing could ever join it.
    std::thread ticker([] {
        for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    });
    ticker.detach();

    alignas(8) char buffer[platform::ReceiveSocket::kMaxDatagramSize];
    static_assert(sizeof buffer >= kBundleSize);
    // Has no exit of its own. The process ends by a signal: SIGTERM from Stop or on the death of
    // the parent, or SIGALRM when the time set above has run out.
    for (;;) {
        const ssize_t received = ::recv(input.Fd(), buffer, sizeof buffer, 0);
        // Covers two cases at once: recv failing with -1, and datagrams too short to have the type
        // byte at index 2.
        if (received < 3) continue;
        // A face packet goes out at the size of the bridge's bundle but not converted, so
        // Collector::Note must recognise it by its packet header. Anything that is not a face
        // packet takes the other branch with its length unchanged.
        if (buffer[2] == tracking::kFacePacket) {
            ::send(osc.Fd(), buffer, kBundleSize, 0);
        } else {
            ::send(driver.Fd(), buffer, static_cast<std::size_t>(received), 0);
        }
    }
}

// CPU time (user and system, all threads) that process `pid` has used so far, in nanoseconds.
Nanoseconds ProcessCpuTime(pid_t pid) {
    // clock_getcpuclockid returns an error number while clock_gettime returns -1, so comparing
    // both with 0 catches either failure. The result is then -1, for example when the process has
    // already ended.
    clockid_t clock;
    timespec time{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &time) != 0) return -1;
    return time.tv_sec * 1'000'000'000LL + time.tv_nsec;
}

// utime + stime from /proc/PID/stat, in nanoseconds: the same quantity in clock ticks (10 ms),
// kept as a cross-check of the finer clock.
Nanoseconds ProcessStatCpuTime(pid_t pid) {
    // A process that no longer exists leaves the text empty, so no bracket is found and the result
    // is -1.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Field 2 is the program name in brackets and may itself contain spaces and brackets, so
    // counting fields from the start could go wrong. The last ')' surely ends it, and two
    // characters further on field 3 begins.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Counting starts at 3 so that `index` matches the documented field numbers: 14 is user time
    // and 15 is system time. Nothing after 15 is needed.
    for (int index = 3; fields >> field; ++index) {  // field 3 is the state
        if (index == 14) utime = std::stoll(field);
        if (index == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    // At 100 ticks per second one tick is 10,000,000 ns, so 3 ticks of utime and stime together
    // give 30 ms.
    return (utime + stime) * (1'000'000'000LL / ::sysconf(_SC_CLK_TCK));
}

// How often the threads of process `pid` have gone to sleep of their own accord so far (the sum
// of voluntary_ctxt_switches over its threads): each is a wait that something then ended, so on
// an idle program, the count of its wake-ups.
std::uint64_t VoluntaryWakeUps(pid_t pid) {
    // The error_code form of the iterator does not throw when the process is gone; the loop then
    // has nothing to visit and the result is 0.
    std::uint64_t total = 0;
    std::error_code error;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            // Matching at the start of the line matters, because the same file also has a
            // "nonvoluntary_ctxt_switches:" line that contains this text. The offset 24 is the
            // length of the label; strtoull skips the white space after it.
            if (line.starts_with("voluntary_ctxt_switches:")) {
                total += std::strtoull(line.c_str() + 24, nullptr, 10);
            }
        }
    }
    return total;
}

// Peak resident memory (VmHWM) of process `pid`, in KiB.
long PeakResidentKiB(pid_t pid) {
    // The file exists only while the process does, so this has to be read before the process is
    // stopped. Without the line the result is -1. The offset 6 is the length of "VmHWM:".
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// OSC stores its numbers with the high byte first. Each byte is widened to unsigned before the
// shift, so a top byte of 0x80 or more does not run into the sign bit of an int.
std::uint32_t ReadBigEndian32(const unsigned char* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// Reads the tag and sequence number of a body packet, which Sender::WriteLittleEndian stored. The
// cast only changes the type, so that they compare with the unsigned values in Phase.
std::uint32_t ReadLittleEndian32(const char* bytes) {
    return static_cast<std::uint32_t>(tracking::ReadInt32(bytes));
}

// Size of an OSC string with its terminator, rounded up to a multiple of four: length 3 gives 4,
// length 4 gives 8, length 0 gives 4. If there is no terminator within `room`, the result is
// larger than `room`, which the caller's bounds checks then reject.
std::size_t PaddedStringSize(const char* text, std::size_t room) {
    const std::size_t length = ::strnlen(text, room);
    return (length + 4) & ~std::size_t{3};
}

// The first `count` float arguments of an OSC bundle of single-argument messages; false when the
// bytes are no such bundle.
bool FirstBundleFloats(const char* data, std::size_t size, float* values, int count) {
    // The eight compared bytes include the terminator of "#bundle". An eight-byte time tag
    // follows, which is not looked at, so the first element starts at 16.
    if (size < 16 || std::memcmp(data, "#bundle", 8) != 0) return false;
    std::size_t at = 16;
    // Each element is a four-byte size and a message of address, type tags and argument. With the
    // address "/ab" and tags ",f" the size is 12: from `at` 16 the message starts at 20, the tags
    // at 24, the argument at 28, and the next element at 32.
    for (int i = 0; i < count; ++i) {
        if (at + 4 > size) return false;
        const std::size_t elementSize =
            ReadBigEndian32(reinterpret_cast<const unsigned char*>(data + at));
        const std::size_t message = at + 4;
        if (message + elementSize > size) return false;
        const std::size_t tags = message + PaddedStringSize(data + message, elementSize);
        // The tag string starts with a comma, so the type of the first argument is the character
        // after it. Only a float is accepted. On a false return `values` may be partly filled and
        // must not be used.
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
    // Marks the packets of this phase, so that late ones from an earlier phase are not credited to
    // it. Zero is what Collector::Note uses for unrecognised data, so a running phase takes its
    // tag from NextTag, which does not yield 0.
    std::uint32_t tag = 0;
    // Written by the sending thread only, while `arrived` is written by the collector thread. Both
    // must have their full size before the phase is attached, since the collector indexes into
    // them and growing them would move the storage.
    std::vector<Nanoseconds> sent;
    std::vector<Nanoseconds> arrived;
    // Raised after the arrival time has been stored, so a thread that reads this count can also
    // see the times of the packets counted. As an atomic member it makes Phase impossible to copy
    // or move, which is why phases are passed by pointer.
    std::atomic<std::uint64_t> arrivals{0};
    std::atomic<Nanoseconds> lastArrival{0};
};

// One for the bridge and one for the baseline. It sizes both the collector's slots and the array
// of phases in Bench::Measure, so a measurement must not have more targets than this.
constexpr std::size_t kMostPhases = 2;

// Receives on the OSC and driver collector sockets on a thread of its own and notes when each
// packet of the current phase arrives. Anything else that arrives is counted as stray.
class Collector {
public:
    // The thread starts last, because Run uses the sockets and the pipe at once. All times are
    // counted from `origin`, which has to be the same point that the senders use, or the latencies
    // would be meaningless.
    Collector(Clock::time_point origin) : origin_(origin) {
        for (Socket* socket : {&osc_, &driver_, &third_}) {
            socket->EnlargeReceiveBuffer(kCollectorBuffer);
            socket->Bind(0);
        }
        // Run waits in poll without a time limit, so a flag alone could not end it. A byte written
        // to this pipe wakes it.
        int pipeEnds[2];
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        wakeRead_ = pipeEnds[0];
        wakeWrite_ = pipeEnds[1];
        thread_ = std::thread([this] { Run(); });
    }
    ~Collector() {
        // The order matters: the flag is set before the byte is written, so the woken thread finds
        // it set, and the thread is joined before the pipe ends are closed, so it cannot poll a
        // closed descriptor.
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
        // Clears the count first, so that whatever came in between two measurements does not show
        // up in the new one. Slots beyond the given phases are emptied, so a single phase cannot
        // leave an old neighbour in place.
        strays_.store(0);
        for (std::size_t i = 0; i < kMostPhases; ++i) {
            phases_[i].store(i < phases.size() ? phases[i] : nullptr);
        }
    }
    void Detach() {
        for (auto& phase : phases_) phase.store(nullptr);
    }
    // The count since the last Attach. Once detached, no slot matches any more, so every further
    // datagram adds to it.
    std::uint64_t Strays() const { return strays_.load(); }

private:
    static int Port(const Socket& socket) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(socket.Fd(), reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }

    void Run() {
        // Larger than any UDP payload over IPv4, so recv cannot cut a datagram short.
        std::vector<char> buffer(65536);
        while (!stop_.load()) {
            pollfd waits[4] = {{osc_.Fd(), POLLIN, 0},
                               {driver_.Fd(), POLLIN, 0},
                               {third_.Fd(), POLLIN, 0},
                               {wakeRead_, POLLIN, 0}};
            // No time limit: the thread uses no CPU while nothing arrives. A failed call, such as
            // one interrupted by a signal, goes back to the check of `stop_`.
            if (::poll(waits, 4, -1) < 0) continue;
            // Only the three sockets are read. The pipe at index 3 is never drained, since its one
            // byte comes when the loop is about to end anyway.
            for (int i = 0; i < 3; ++i) {
                if (!(waits[i].revents & POLLIN)) continue;
                // Empties the socket before moving on, which saves a poll call for each datagram
                // at high rates. MSG_DONTWAIT makes recv return -1 once nothing is left, instead
                // of blocking there and starving the other sockets.
                for (;;) {
                    const ssize_t size =
                        ::recv(waits[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                    if (size < 0) break;
                    // Taken for each datagram right after it is received, so the time spent
                    // decoding it does not count towards its own latency.
                    const Nanoseconds now = (Clock::now() - origin_).count();
                    Note(buffer.data(), static_cast<std::size_t>(size), now);
                }
            }
        }
    }

    void Note(const char* data, std::size_t size, Nanoseconds now) {
        // A datagram that fits none of the three forms keeps tag 0, which matches no running phase
        // and so ends up as a stray.
        std::uint32_t tag = 0, sequence = 0;
        float values[2];
        // Tried first, because it checks the "#bundle" marker before anything else. The two floats
        // are weights 0 and 1 of the face packet, which the bridge passes on as the first two
        // messages.
        if (FirstBundleFloats(data, size, values, 2)) {  // the bridge's bundle
            tag = static_cast<std::uint32_t>(values[0]);
            sequence = static_cast<std::uint32_t>(values[1]);
        } else if (size >= tracking::kFacePacketSize && data[2] == tracking::kFacePacket) {
            // The relay's copy of a face packet: it is longer than kFacePacketSize but begins with
            // the original bytes, so tag and sequence are still at their places among the weights.
            tag = static_cast<std::uint32_t>(tracking::ReadFloat(data + tracking::kWeightsOffset));
            sequence = static_cast<std::uint32_t>(
                tracking::ReadFloat(data + tracking::kWeightsOffset + 4));
        } else if (size >= static_cast<std::size_t>(kBodySequenceOffset + 4) &&
                   data[2] == tracking::kBodyPacket) {
            tag = ReadLittleEndian32(data + kBodyTagOffset);
            sequence = ReadLittleEndian32(data + kBodySequenceOffset);
        }
        for (auto& slot : phases_) {
            Phase* phase = slot.load();
            if (phase == nullptr || tag != phase->tag) continue;
            // A sequence number outside the phase, or one that has already arrived, must not touch
            // the figures. The break leads to the stray count below, so duplicates cannot hide a
            // loss.
            if (sequence >= phase->arrived.size() || phase->arrived[sequence] != 0) break;
            // The time is stored before the counter goes up, because the measuring thread watches
            // the counter and then reads the times.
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
    // Atomic because the measuring thread exchanges the pointers while the collector thread is
    // running and looks at them for each datagram.
    std::array<std::atomic<Phase*>, kMostPhases> phases_{};
    std::atomic<std::uint64_t> strays_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Writes and sends the tagged face and body packets of a phase to one port.
class Sender {
public:
    Sender(int port, Clock::time_point origin) : origin_(origin) { socket_.Connect(port); }

    // `sequence` must be below the size of the phase's vectors, as Send writes to that index
    // without a check. Both numbers go out as floats, so they stay exact only up to 2^24.
    void SendFace(Phase& phase, std::uint32_t sequence) {
        weights_[0] = static_cast<float>(phase.tag);
        weights_[1] = static_cast<float>(sequence);
        tools::WriteFacePacket(face_, weights_, true);
        Send(phase, sequence, face_.data(), face_.size());
    }
    void SendBody(Phase& phase, std::uint32_t sequence) {
        const std::int32_t roles[kBodyRecords] = {0, 1, 2};
        const std::size_t size = tools::WriteBodyPacket(body_, roles);
        // Stamped after WriteBodyPacket has built the packet, so that nothing it puts into these
        // bytes can replace the tag and the sequence number.
        WriteLittleEndian(body_.data() + kBodyTagOffset, phase.tag);
        WriteLittleEndian(body_.data() + kBodySequenceOffset, sequence);
        Send(phase, sequence, body_.data(), size);
    }

private:
    static void WriteLittleEndian(char* out, std::uint32_t value) {
        // Low byte first: 0x01020304 is stored as 04 03 02 01.
        for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    void Send(Phase& phase, std::uint32_t sequence, const char* data, std::size_t size) {
        // The clock is read before send, so the cost of the send call is part of the latency, for
        // both targets alike. The result of send is not looked at; a packet that did not go out
        // never arrives and is counted as lost.
        phase.sent[sequence] = (Clock::now() - origin_).count();
        ::send(socket_.Fd(), data, size, 0);
    }

    Clock::time_point origin_;
    Socket socket_;
    // Only the first two weights change from packet to packet; the others stay 0. The buffers are
    // members, so sending needs no allocation.
    std::array<float, tracking::kExtendedWeightCount> weights_{};
    std::array<char, tracking::kFacePacketSize> face_{};
    std::array<char, tracking::kPacketHeaderSize + kBodyRecords * tracking::kBodyRecordSize>
        body_{};
};

void SleepUntil(Clock::time_point when) {
    // Relies on steady_clock counting nanoseconds of CLOCK_MONOTONIC, as the standard libraries on
    // Linux do. A point 5.25 s after the clock's zero becomes tv_sec 5 and tv_nsec 250,000,000.
    const auto since = when.time_since_epoch();
    timespec until{};
    until.tv_sec =
        static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    until.tv_nsec = static_cast<long>((since % std::chrono::seconds(1)).count());
    // The deadline is absolute, so going back to sleep after a signal does not lengthen the wait,
    // and a time already past returns at once. This function returns its error directly and does
    // not set errno.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

struct Scenario {
    std::string name;
    std::string title;
    // Infinity is recognised for the face rate only, and the body rate is then not used. With both
    // rates 0 nothing is sent and the targets are just watched for `seconds`.
    double faceRate = 0;  // packets per second; infinity: as fast as possible
    double bodyRate = 0;
    double seconds = 0;
    // Both targets at once, each with the full load: light loads, where they cannot disturb each
    // other, and where a stall of the machine should hit both alike.
    bool together = false;
};

// The result of one target in one run. `strays` and `collectorDrops` belong to the whole
// measurement, so targets measured together carry the same numbers there.
struct Figures {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
    std::uint64_t receiveDrops = 0;  // dropped by the target's receive socket
    std::uint64_t collectorDrops = 0;
    std::uint64_t strays = 0;
    double seconds = 0;
    double throughput = 0;             // received per second
    double p50 = 0, p99 = 0, max = 0;  // latency, microseconds
    double cpuShare = 0;               // of one core
    double cpuPerPacket = 0;           // microseconds
    double statCpuShare = 0;           // the same from /proc/PID/stat, in clock ticks
    double wakeUps = 0;                // voluntary context switches per second, all threads
    // In microseconds and in ascending order once Summarize is done; lost packets have no entry.
    std::vector<double> latencies;
};

struct Target {
    std::string name;
    pid_t pid = -1;
    // For the relay this stays 0 until its port has been read from its output.
    int port = 0;
};

// Takes an actual measured value, without interpolation: for 150 values and 0.99 the rank is
// ceil(148.5) = 149, so index 148. The input must be sorted. The clamp keeps the rank within 1 and
// the size, so the index cannot go below 0.
double Percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    const auto rank =
        static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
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
        // One slot for each packet that can be sent. Unpaced, this is an upper limit that also
        // ends the sending: 3 s give 1,200,000 slots. Paced, 20 s at 90 + 90 packets give 3,602,
        // the two extra covering rounding.
        const std::size_t capacity =
            unpaced
                ? static_cast<std::size_t>(scenario.seconds * 400'000)
                : static_cast<std::size_t>(
                      std::ceil(scenario.seconds * (scenario.faceRate + scenario.bodyRate)) + 2);
        // Done before Attach, because the collector may index the vectors from then on. Filling
        // them with zeros also touches their memory, so page faults for it do not fall into the
        // measured time.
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
        // The counters run since the start of each process or socket, so this reading is
        // subtracted from the one taken at the end. The clock starts only afterwards, which keeps
        // the time for reading /proc out of the span.
        for (const Target* target : targets) {
            drops0.push_back(SocketDrops(target->port));
            cpu0.push_back(ProcessCpuTime(target->pid));
            stat0.push_back(ProcessStatCpuTime(target->pid));
            wakeUps0.push_back(VoluntaryWakeUps(target->pid));
        }
        const Clock::time_point start = Clock::now();
        const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(scenario.seconds));

        // Packet `sequence` to every target; which goes first alternates from packet to packet.
        auto sendToAll = [&](std::uint32_t sequence, bool face) {
            for (std::size_t i = 0; i < count; ++i) {
                // With two targets, packet 0 goes to target 0 and then 1, packet 1 to target 1 and
                // then 0. With one target the remainder is always 0.
                const std::size_t t = (i + sequence) % count;
                face ? senders[t]->SendFace(phases[t], sequence)
                     : senders[t]->SendBody(phases[t], sequence);
            }
        };
        // Ends up as the number of packets sent to each target, and so is also the number of slots
        // in use.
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
        // Counts all targets together, to be compared with `sequence * count`, because each of
        // them was sent every sequence number. Without packets the loop below ends at once, as 0
        // is not less than 0.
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
            // Any new arrival restarts the half second, so a target working off a long queue is
            // given as long as it keeps delivering.
            if (arrivals() != seen) {
                seen = arrivals();
                quietSince = Clock::now();
            }
        }
        std::vector<Figures> results(count);
        for (std::size_t t = 0; t < count; ++t) {
            // Read only after the wait, so that the CPU time spent on packets still queued when
            // sending ended is counted too.
            const Nanoseconds cpu1 = ProcessCpuTime(targets[t]->pid);
            const Nanoseconds stat1 = ProcessStatCpuTime(targets[t]->pid);
            const std::uint64_t wakeUps1 = VoluntaryWakeUps(targets[t]->pid);
            Figures& figures = results[t];
            // Must be set before Summarize, which goes through exactly this many slots. The
            // wake-up rate comes after it in turn, because Summarize sets the seconds it is
            // divided by.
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
        // The probe has a tag of its own, so an echo that comes back late cannot be taken for a
        // packet of a later measurement.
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
        // Each round waits up to 50 ms, so a timeout of 10 s means about 200 probes, well within
        // the 1,000 slots. The last condition still guards the vectors if a longer timeout is
        // given.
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
        // Runs from 1 to kLargestTag and then starts again: at 16,777,215 the remainder is 0 and
        // the next tag is 1. Zero is thus never handed out.
        nextTag_ = nextTag_ % kLargestTag + 1;
        return nextTag_;
    }

    std::uint64_t CollectorDrops() const {
        // Covers the two sockets through which the phases' packets come back. A loss here is the
        // tool's own and not the target's, which is why it is reported separately.
        return SocketDrops(collector_.OscPort()) + SocketDrops(collector_.DriverPort());
    }

    // Packet n of a stream is due at start + n / rate; late packets go at once, in order, so a
    // stall of the sender turns into a burst, as it would from the headset.
    template <typename SendToAll>
    static std::uint32_t SendPaced(SendToAll& sendToAll, const Scenario& scenario,
                                   Clock::time_point start, std::size_t capacity) {
        // `next` is the number of packets of this stream already sent and `total` the number it
        // will send. A finished stream is due at the end of time, so it drops out of both the
        // sending loop and the search for the next deadline.
        struct Stream {
            double rate;
            bool face;
            std::uint64_t next = 0;
            std::uint64_t total;
            Clock::time_point Due(Clock::time_point origin) const {
                // Computed from the start each time and not from the previous packet, so delays do
                // not add up: at a rate of 90, packet 45 is due 0.5 s after the start even if
                // packet 44 was late.
                return next >= total ? Clock::time_point::max()
                                     : origin + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(
                                                        static_cast<double>(next) / rate));
            }
        };
        std::vector<Stream> streams;
        for (const auto& [rate, face] :
             {std::pair{scenario.faceRate, true}, {scenario.bodyRate, false}}) {
            // A stream without a rate is left out, which also keeps Due from dividing by zero.
            if (rate > 0) {
                streams.push_back(
                    {rate, face, 0,
                     static_cast<std::uint64_t>(std::floor(rate * scenario.seconds))});
            }
        }
        // One counter for both streams, so a sequence number stands for one packet only. With
        // equal rates the first due face packet gets 0 and the first body packet 1.
        std::uint32_t sequence = 0;
        for (;;) {
            const Clock::time_point now = Clock::now();
            Clock::time_point nextDue = Clock::time_point::max();
            for (Stream& stream : streams) {
                // Sends everything that is due by now before sleeping again. `now` is read once
                // per round, so packets that fall due meanwhile wait for the next round and one
                // stream cannot keep the other from its turn.
                while (stream.Due(start) <= now && sequence < capacity) {
                    sendToAll(sequence, stream.face);
                    ++sequence;
                    ++stream.next;
                }
                nextDue = std::min(nextDue, stream.Due(start));
            }
            // Either both streams are finished or the phase has no slot left. The result is the
            // number of packets sent to each target.
            if (nextDue == Clock::time_point::max() || sequence >= capacity) return sequence;
            SleepUntil(nextDue);
        }
    }

    // Fills the figures of one target from its phase and the CPU time it used meanwhile.
    static void Summarize(const Phase& phase, Nanoseconds start, Nanoseconds sendEnd,
                          Nanoseconds cpu, Nanoseconds statCpu, Figures& figures) {
        // A slot still at 0 is a packet that has not come back; it counts as lost and adds nothing
        // to the latencies.
        for (std::uint32_t i = 0; i < figures.sent; ++i) {
            if (phase.arrived[i] == 0) continue;
            ++figures.received;
            figures.latencies.push_back(static_cast<double>(phase.arrived[i] - phase.sent[i]) /
                                        1e3);
        }
        figures.lost = figures.sent - figures.received;
        // The measured span: until the last arrival when packets flowed, else until sending ended.
        const Nanoseconds spanEnd = figures.received > 0 ? phase.lastArrival.load() : sendEnd;
        // At least one nanosecond, because the figures below and the wake-up rate in Measure
        // divide by it.
        figures.seconds = static_cast<double>(std::max<Nanoseconds>(spanEnd - start, 1)) / 1e9;
        figures.throughput = static_cast<double>(figures.received) / figures.seconds;
        // Percentile needs sorted input, and the maximum is simply the last element.
        std::sort(figures.latencies.begin(), figures.latencies.end());
        figures.p50 = Percentile(figures.latencies, 0.50);
        figures.p99 = Percentile(figures.latencies, 0.99);
        figures.max = figures.latencies.empty() ? 0 : figures.latencies.back();
        const double cpuSeconds = static_cast<double>(cpu) / 1e9;
        // A fraction and not a percentage: 0.02 s of CPU time in 20 s gives 0.001, which the
        // report shows as 0.1 %. With several busy threads it can exceed 1.
        figures.cpuShare = cpuSeconds / figures.seconds;
        figures.statCpuShare = static_cast<double>(statCpu) / 1e9 / figures.seconds;
        figures.cpuPerPacket =
            figures.received > 0 ? cpuSeconds * 1e6 / static_cast<double>(figures.received) : 0;
    }

    Collector& collector_;
    Clock::time_point origin_;
    // Starting from the process id makes it unlikely that two copies of the tool use the same tags
    // at the same time. The remainder keeps it in range for NextTag.
    std::uint32_t nextTag_ = static_cast<std::uint32_t>(::getpid()) % kLargestTag;
};

// A temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, and the
        // final name is read from that same string.
        std::string pattern = (fs::temp_directory_path() / "bridge-load-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        // With an error code, a file that cannot be removed does not throw, which in a destructor
        // could end the program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// Stops a child politely, then for good; lets it end on its own first when it is about to.
void Stop(fixtures::ChildProcess& child) {
    // SIGTERM gives the child up to five seconds to finish its own clean-up, and SIGKILL, which
    // cannot be caught, follows only if that was not enough.
    child.Signal(SIGTERM);
    if (!child.Wait(std::chrono::seconds(5))) child.Signal(SIGKILL);
    child.Wait(std::chrono::seconds(5));
}

std::string Tail(const fs::path& file, std::size_t lines) {
    std::vector<std::string> all;
    std::ifstream stream(file);
    for (std::string line; std::getline(stream, line);) all.push_back(line);
    std::string text;
    // With 30 lines and a limit of 10 this starts at index 20. The comparison comes first because
    // the sizes are unsigned and a shorter file would otherwise wrap around. A file that cannot be
    // opened gives an empty text.
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) {
        text += "    " + all[i] + "\n";
    }
    return text;
}

fs::path SelfPath() {
    std::error_code error;
    // Finds the running program whatever the working directory and however it was called, so Run
    // can start the same program again as the relay. The result is empty if the link cannot be
    // read.
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self;
}

// Takes a copy, as it has to sort. An even number of values gives the mean of the middle two: 1,
// 3, 5, 9 gives 4.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Turns each figure into a double, counts included, so that PrintScenario can treat all rows
// alike. `format` must therefore be a floating-point conversion.
struct Row {
    const char* label;
    double (*of)(const Figures&);
    const char* format;
};

const Row kRows[] = {
    {"packets sent", [](const Figures& f) { return double(f.sent); }, "%.0f"},
    {"packets received", [](const Figures& f) { return double(f.received); }, "%.0f"},
    {"packets lost", [](const Figures& f) { return double(f.lost); }, "%.0f"},
    {"  of them at its receive socket", [](const Figures& f) { return double(f.receiveDrops); },
     "%.0f"},
    {"throughput (packets/s)", [](const Figures& f) { return f.throughput; }, "%.0f"},
    {"latency p50 (us)", [](const Figures& f) { return f.p50; }, "%.1f"},
    {"latency p99 (us)", [](const Figures& f) { return f.p99; }, "%.1f"},
    {"latency max (us)", [](const Figures& f) { return f.max; }, "%.1f"},
    {"CPU (% of a core)", [](const Figures& f) { return 100 * f.cpuShare; }, "%.4f"},
    {"CPU per packet (us)", [](const Figures& f) { return f.cpuPerPacket; }, "%.2f"},
    {"wake-ups per second", [](const Figures& f) { return f.wakeUps; }, "%.2f"},
};

double LoadAverage() {
    // Stays -1 if the system gives no load average; otherwise it is the one over the last minute.
    double load = -1;
    ::getloadavg(&load, 1);
    return load;
}

using Results = std::map<std::string, std::map<std::string, std::vector<Figures>>>;

void PrintScenario(const Scenario& scenario,
                   const std::map<std::string, std::vector<Figures>>& byTarget) {
    const auto& bridge = byTarget.at("bridge");
    const auto& baseline = byTarget.at("baseline");
    std::printf("\n%s: %s, medians of %zu runs\n", scenario.name.c_str(), scenario.title.c_str(),
                bridge.size());
    std::printf("  %-34s %14s %14s %9s\n", "", "bridge", "baseline", "ratio");
    // Each row has a median of its own, so the numbers in a column need not come from the same
    // run. The ratio is that of the two medians and stays blank when the baseline's is 0, as for
    // packets when idle.
    for (const Row& row : kRows) {
        std::vector<double> a, b;
        for (const Figures& f : bridge) a.push_back(row.of(f));
        for (const Figures& f : baseline) b.push_back(row.of(f));
        const double ma = Median(a), mb = Median(b);
        char left[32], right[32], ratio[32] = "";
        std::snprintf(left, sizeof left, row.format, ma);
        std::snprintf(right, sizeof right, row.format, mb);
        if (mb != 0) std::snprintf(ratio, sizeof ratio, "%.2f", ma / mb);
        std::printf("  %-34s %14s %14s %9s\n", row.label, left, right, ratio);
    }
    std::uint64_t strays = 0, collectorDrops = 0;
    for (const auto& figures : {bridge, baseline}) {
        for (const Figures& f : figures) {
            strays += f.strays;
            collectorDrops += f.collectorDrops;
        }
    }
    // The percentiles of one run's few thousand latencies move with a handful of stalls of the
    // machine; over all runs together they are steadier.
    auto pooled = [](const std::vector<Figures>& runs) {
        // The latencies of all runs are merged and sorted anew, because percentiles of separate
        // runs cannot simply be averaged into the percentile of the whole.
        std::vector<double> all;
        for (const Figures& f : runs) all.insert(all.end(), f.latencies.begin(), f.latencies.end());
        std::sort(all.begin(), all.end());
        return std::pair{Percentile(all, 0.50), Percentile(all, 0.99)};
    };
    const auto [bridge50, bridge99] = pooled(bridge);
    const auto [baseline50, baseline99] = pooled(baseline);
    // Without packets, as in the idle scenario, both are 0 and the lines are left out, which also
    // avoids dividing by 0.
    if (bridge99 > 0 && baseline99 > 0) {
        std::printf("  %-34s %14.1f %14.1f %9.2f\n", "all runs pooled: latency p50 (us)", bridge50,
                    baseline50, bridge50 / baseline50);
        std::printf("  %-34s %14.1f %14.1f %9.2f\n", "all runs pooled: latency p99 (us)", bridge99,
                    baseline99, bridge99 / baseline99);
    }
    std::printf("  runs (bridge | baseline):");
    // One index serves both lists, which works because Run adds one entry to each of them per run.
    for (std::size_t i = 0; i < bridge.size(); ++i) {
        std::printf(" [%.0f/s %.4f%% p99 %.0fus lost %llu | %.0f/s %.4f%% p99 %.0fus lost %llu]",
                    bridge[i].throughput, 100 * bridge[i].cpuShare, bridge[i].p99,
                    static_cast<unsigned long long>(bridge[i].lost), baseline[i].throughput,
                    100 * baseline[i].cpuShare, baseline[i].p99,
                    static_cast<unsigned long long>(baseline[i].lost));
    }
    std::printf("\n");
    if (strays != 0 || collectorDrops != 0) {
        std::printf(
            "  note: %llu stray datagrams and %llu dropped at the collectors (cross-talk?)\n",
            static_cast<unsigned long long>(strays),
            static_cast<unsigned long long>(collectorDrops));
    }
}

void WriteSamples(const fs::path& folder, const std::string& name,
                  const std::vector<Figures>& runs) {
    // One latency in microseconds per line, run after run. Within a run they are in ascending
    // order, since Summarize has sorted them, so the order of sending cannot be recovered from the
    // file.
    std::ofstream out(folder / (name + ".txt"));
    for (const Figures& figures : runs) {
        for (double latency : figures.latencies) out << latency << '\n';
    }
}

// One line per target with pass or miss, as the performance goals state them.
void PrintTargets(const Results& results, long bridgeKiB) {
    std::printf("\ntargets (medians)\n");
    // Uses at(), which throws for a scenario that was not run, so each group of targets below
    // first asks whether its scenario is there.
    auto median = [&](const std::string& scenario, const std::string& target, auto of) {
        std::vector<double> values;
        for (const Figures& f : results.at(scenario).at(target)) values.push_back(of(f));
        return Median(values);
    };
    auto line = [](const char* what, double value, const char* unit, double limit, bool atLeast) {
        // The limit itself still counts as met, so a limit of 0 with "at most" demands exactly 0.
        const bool met = atLeast ? value >= limit : value <= limit;
        std::printf("  %-62s %10.4g %-8s %s %g: %s\n", what, value, unit,
                    atLeast ? ">=" : "<=", limit, met ? "met" : "MISSED");
    };
    if (results.contains("max")) {
        line("max rate: throughput, bridge / baseline",
             median("max", "bridge", [](const Figures& f) { return f.throughput; }) /
                 median("max", "baseline", [](const Figures& f) { return f.throughput; }),
             "", 0.85, true);
    }
    if (results.contains("20k")) {
        // Added up and not a median, because a median over five runs would still be 0 with losses
        // in two of them.
        std::uint64_t lost = 0;
        for (const Figures& f : results.at("20k").at("bridge")) lost += f.lost;
        line("20k/s: datagrams lost by the bridge, all runs together", double(lost), "", 0, false);
        line("20k/s: CPU per packet, bridge / baseline",
             median("20k", "bridge", [](const Figures& f) { return f.cpuPerPacket; }) /
                 median("20k", "baseline", [](const Figures& f) { return f.cpuPerPacket; }),
             "", 1.2, false);
    }
    if (results.contains("realistic")) {
        line("realistic: bridge CPU",
             100 * median("realistic", "bridge", [](const Figures& f) { return f.cpuShare; }),
             "% core", 0.5, false);
        line("realistic: latency p99, bridge / baseline",
             median("realistic", "bridge", [](const Figures& f) { return f.p99; }) /
                 median("realistic", "baseline", [](const Figures& f) { return f.p99; }),
             "", 1.2, false);
    }
    if (results.contains("idle")) {
        line("idle: bridge CPU",
             100 * median("idle", "bridge", [](const Figures& f) { return f.cpuShare; }), "% core",
             0.002, false);
        line("idle: bridge wake-ups",
             median("idle", "bridge", [](const Figures& f) { return f.wakeUps; }), "per second", 0,
             false);
    }
    line("peak resident memory of the bridge (VmHWM)", double(bridgeKiB) / 1024.0, "MiB", 8, false);
}

std::optional<Options> ParseOptions(int argc, char** argv, int& exitCode) {
    Options options;
    tools::OptionWalker walker(argc, argv);
    // The code for a usage error, so the error paths below need only return nothing. Only the help
    // text changes it to 0.
    exitCode = 2;
    while (walker.Next()) {
        const std::string_view name = walker.Name();
        // Filled by the numeric options and tested once at the end of the loop. Options that take
        // text must `continue` past that test, or they would be reported as invalid.
        std::optional<double> number;
        if (name == "--help" || name == "-h") {
            std::fputs(kUsage, stdout);
            exitCode = 0;
            return std::nullopt;
        } else if (name == "--scenarios") {
            // A given list replaces the default of all four and does not add to it.
            options.scenarios.clear();
            std::string list(walker.Value());
            std::istringstream items(list);
            for (std::string item; std::getline(items, item, ',');) {
                // The comparison is exact, so a space after a comma or an empty item between two
                // commas is rejected as unknown.
                if (item != "max" && item != "20k" && item != "realistic" && item != "idle") {
                    std::fprintf(stderr, "bridge_load_tool: unknown scenario %s\n", item.c_str());
                    return std::nullopt;
                }
                options.scenarios.push_back(item);
            }
            continue;
        } else if (name == "--samples") {
            options.samples = std::string(walker.Value());
            continue;
        } else if (name == "--bridge") {
            options.bridge = std::string(walker.Value());
            continue;
        } else if (name == "--vrserver") {
            options.vrserver = std::string(walker.Value());
            continue;
        } else if (name == "--runs") {
            number = tools::ParseNumber(walker.Value(), 1.0, 100.0);
            // The cast cuts off a fraction, so 2.7 would become 2.
            if (number) options.runs = static_cast<int>(*number);
        } else if (name == "--nice") {
            number = tools::ParseNumber(walker.Value(), -20.0, 19.0);
            if (number) options.niceness = static_cast<int>(*number);
        } else if (name == "--idle-processes") {
            number = tools::ParseNumber(walker.Value(), 0.0, 5000.0);
            if (number) options.idleProcesses = static_cast<int>(*number);
        } else if (name == "--max-seconds" || name == "--rate-seconds" ||
                   name == "--realistic-seconds" || name == "--idle-seconds") {
            number = tools::ParseNumber(walker.Value(), 0.5, 600.0);
            // The chain of conditions selects the member itself and not its value, so the
            // assignment at its end stores into the chosen one.
            if (number) {
                (name == "--max-seconds"    ? options.maxSeconds
                 : name == "--rate-seconds" ? options.rateSeconds
                 : name == "--idle-seconds" ? options.idleSeconds
                                            : options.realisticSeconds) = *number;
            }
        } else {
            std::fprintf(stderr, "bridge_load_tool: unknown option %.*s\n%s",
                         static_cast<int>(name.size()), name.data(), kUsage);
            return std::nullopt;
        }
        if (!number) {
            std::fprintf(stderr, "bridge_load_tool: %.*s needs a valid value (see --help)\n",
                         static_cast<int>(name.size()), name.data());
            return std::nullopt;
        }
    }
    return options;
}

std::vector<Scenario> ChosenScenarios(const Options& options) {
    const Scenario all[] = {
        {"max", "face packets as fast as possible, to one at a time", INFINITY, 0,
         options.maxSeconds},
        {"20k", "20,000 face packets per second, to one at a time", 20000, 0, options.rateSeconds},
        {"realistic", "90 face and 90 body packets per second, to both at once", 90, 90,
         options.realisticSeconds, true},
        {"idle", "no packets, SteamVR present, other processes running; both at once", 0, 0,
         options.idleSeconds, true},
    };
    std::vector<Scenario> chosen;
    // Goes through the table and not through the given list, so the scenarios run in the table's
    // order whatever order was asked for, and one named twice runs once.
    for (const Scenario& scenario : all) {
        if (std::find(options.scenarios.begin(), options.scenarios.end(), scenario.name) !=
            options.scenarios.end()) {
            chosen.push_back(scenario);
        }
    }
    return chosen;
}

int Run(const Options& options) {
    const std::vector<Scenario> scenarios = ChosenScenarios(options);
    // An allowance for starting up, plus both targets one after the other with 2 s of settling per
    // measurement. The defaults give 60 + 50 + 70 + 220 + 120 = 520 s.
    double plannedSeconds = 60;
    for (const Scenario& scenario : scenarios)
        plannedSeconds += 2 * (scenario.seconds + 2) * options.runs;
    // Twice the plan, so 1,040 s with the defaults. The helper processes must outlast a slow run,
    // yet still end by themselves if the tool cannot stop them.
    const std::string lifetime = std::to_string(static_cast<int>(plannedSeconds * 2));

    if (!PortIsFree(tracking::kTrackingPort)) {
        // Another bridge, or an end-to-end test in progress; give it a little while.
        if (!fixtures::WaitUntil([] { return PortIsFree(tracking::kTrackingPort); },
                                 std::chrono::seconds(30))) {
            std::fprintf(stderr, "bridge_load_tool: port %d is taken; is a bridge running?\n",
                         tracking::kTrackingPort);
            return 1;
        }
    }

    // Set before any thread or child starts, so that all of them inherit it.
    if (options.niceness && ::setpriority(PRIO_PROCESS, 0, *options.niceness) != 0) {
        std::fprintf(stderr, "bridge_load_tool: cannot set niceness %d: %s\n", *options.niceness,
                     std::strerror(errno));
        return 1;
    }
    // The common zero of all send and arrival times, handed to both the collector and the bench.
    const Clock::time_point origin = Clock::now();
    Collector collector(origin);
    // Declared before the child processes, so on every way out of this function it is destroyed
    // after them and the folder is removed last.
    const TempFolder folder;
    const fs::path work = folder.Path() / "work";
    fs::create_directories(work);
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the bridge is launched. The ports in it are the collector's, which is what brings the
    // bridge's output back to this tool.
    std::ofstream(work / "Tracking.ini")
        << "[Function]\noscport=" << collector.OscPort()
        << "\ndriverport=" << collector.DriverPort() << "\nthirdport=" << collector.ThirdPort()
        << "\nmergetype=0\nloglevel=2\n";

    fixtures::ChildProcess vrserver({options.vrserver.string(), "--seconds", lifetime});
    // XDG_DATA_HOME points into the temporary folder, so the run does not touch the user's own
    // data, and the log is looked for there below.
    fixtures::ChildProcess bridge(
        {options.bridge.string(), "-lumo"},
        fixtures::LaunchOptions{work,
                                {{"XDG_DATA_HOME", (folder.Path() / "data").string()}},
                                folder.Path() / "bridge.out"});
    const fs::path relayOutput = folder.Path() / "relay.out";
    fixtures::ChildProcess relay(
        {SelfPath().string(), kRelayOption, "--osc-port", std::to_string(collector.OscPort()),
         "--driver-port", std::to_string(collector.DriverPort()), "--seconds", lifetime},
        fixtures::LaunchOptions{".", {}, relayOutput});

    Bench bench(collector, origin);
    Target bridgeTarget{"bridge", bridge.Pid(), tracking::kTrackingPort};
    Target baselineTarget{"baseline", relay.Pid(), 0};
    fixtures::WaitUntil(
        [&] {
            // Opened anew on each attempt, as the relay may not have written its line yet. If
            // either read fails the port is still 0, which is what the check after the wait looks
            // for.
            std::ifstream output(relayOutput);
            std::string word;
            return output >> word >> baselineTarget.port && word == "port";
        },
        std::chrono::seconds(5));
    const fs::path log = folder.Path() / "data" / "Vantaro" / "lumo_et_ft_bt_bridge.log";
    // The baseline is probed first. Once it answers, the collector and loopback are known to work,
    // so silence in the next probe points to the bridge.
    if (baselineTarget.port == 0 || !bench.Probe(baselineTarget, std::chrono::seconds(5))) {
        std::fprintf(stderr, "bridge_load_tool: the baseline relay does not answer\n");
        return 1;
    }
    if (!bench.Probe(bridgeTarget, std::chrono::seconds(10))) {
        std::fprintf(stderr, "bridge_load_tool: the bridge does not answer. Its log:\n%s",
                     Tail(log, 10).c_str());
        return 1;
    }

    std::printf("bridge_load_tool: bridge pid %d on port %d, baseline relay pid %d on port %d\n",
                bridge.Pid(), bridgeTarget.port, relay.Pid(), baselineTarget.port);
    std::printf("collector receive buffers: %d bytes; niceness %d; load average at start: %.2f\n",
                collector.ReceiveBufferSize(), ::getpriority(PRIO_PROCESS, 0), LoadAverage());
    std::fflush(stdout);

    std::vector<std::unique_ptr<fixtures::ChildProcess>> others;
    Results results;
    for (int run = 0; run < options.runs; ++run) {
        for (const Scenario& scenario : scenarios) {
            // Started only once an idle measurement is reached, and then kept for the idle
            // measurements of later runs instead of being started again.
            if (scenario.name == "idle" && others.empty()) {
                for (int i = 0; i < options.idleProcesses; ++i) {
                    others.push_back(std::make_unique<fixtures::ChildProcess>(
                        std::vector<std::string>{"/bin/sleep", lifetime}));
                }
            }
            // Alternate which target goes first, so that a drift in the machine's load does not
            // always favour the same one.
            const Target* order[2] = {&bridgeTarget, &baselineTarget};
            if (run % 2 == 1) std::swap(order[0], order[1]);
            if (scenario.together) {
                // The figures come back in the order of the targets passed in, which changes from
                // run to run, so the name is taken from `order` and not assumed.
                const auto figures = bench.Measure(order, scenario);
                for (std::size_t t = 0; t < 2; ++t) {
                    results[scenario.name][order[t]->name].push_back(figures[t]);
                }
            } else {
                for (const Target* target : order) {
                    const Target* const one[] = {target};
                    results[scenario.name][target->name].push_back(bench.Measure(one, scenario)[0]);
                }
            }
            // Both lists have just received the entry of this run, so back() is its result for
            // either target.
            const Figures& b = results[scenario.name]["bridge"].back();
            const Figures& r = results[scenario.name]["baseline"].back();
            // Progress goes to stderr, so that stdout holds only the report and can be redirected
            // on its own.
            std::fprintf(
                stderr,
                "run %d %-9s bridge %8.0f/s lost %6llu p99 %8.1fus cpu %7.4f%% (stat %5.2f%%)"
                " | baseline %8.0f/s lost %6llu p99 %8.1fus cpu %7.4f%%  load %.2f\n",
                run + 1, scenario.name.c_str(), b.throughput,
                static_cast<unsigned long long>(b.lost), b.p99, 100 * b.cpuShare,
                100 * b.statCpuShare, r.throughput, static_cast<unsigned long long>(r.lost), r.p99,
                100 * r.cpuShare, LoadAverage());
        }
    }
    // Read while both processes are still running, since their /proc entries vanish with them. It
    // is the peak over all scenarios together.
    const long bridgeKiB = PeakResidentKiB(bridge.Pid());
    const long relayKiB = PeakResidentKiB(relay.Pid());
    others.clear();

    for (const Scenario& scenario : scenarios) {
        PrintScenario(scenario, results[scenario.name]);
        if (!options.samples.empty()) {
            fs::create_directories(options.samples);
            // Gives files such as max-bridge.txt and max-baseline.txt.
            for (const char* target : {"bridge", "baseline"}) {
                WriteSamples(options.samples, scenario.name + "-" + target,
                             results[scenario.name][target]);
            }
        }
    }
    std::printf("\npeak resident memory (VmHWM): bridge %.2f MiB, baseline %.2f MiB, ratio %.2f\n",
                double(bridgeKiB) / 1024.0, double(relayKiB) / 1024.0,
                relayKiB > 0 ? double(bridgeKiB) / double(relayKiB) : 0.0);
    PrintTargets(results, bridgeKiB);
    std::printf("load average at end: %.2f\n", LoadAverage());

    Stop(relay);
    Stop(bridge);
    Stop(vrserver);
    // The bridge has been stopped by now, so the log is read after its last entry. Logged errors
    // and missed targets are only reported; the exit code is still 0.
    if (!fixtures::ReadFile(log).empty() &&
        fixtures::ReadFile(log).find("[error]") != std::string::npos) {
        std::printf("note: the bridge logged errors:\n%s", Tail(log, 5).c_str());
    }
    return 0;
}

}  // namespace
}  // namespace bridge::load

int main(int argc, char** argv) {
    // The relay is recognised only when the option comes first, which is where Run puts it. This
    // has to come before ParseOptions, which would reject the option as unknown.
    if (argc > 1 && std::string_view(argv[1]) == bridge::load::kRelayOption) {
        return bridge::load::RunRelay(argc, argv);
    }
    int exitCode = 0;
    const auto options = bridge::load::ParseOptions(argc, argv, exitCode);
    if (!options) return exitCode;
    try {
        // Catching here makes sure that the stack is unwound, so the destructors in Run get to
        // release the child processes, the collector's thread and the temporary folder.
        return bridge::load::Run(*options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bridge_load_tool: %s\n", error.what());
        return 1;
    }
}
