// Plays the headset companion application's side: sends animated face packets and body packets
// to the bridge's tracking port on this machine, paced by a steady clock.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <ip/IpEndpointName.h>
#include <ip/UdpSocket.h>

#include "face/expression_table.h"
#include "platform/shutdown_signal.h"
#include "tools/live_link_take.h"
#include "tools/tool_options.h"
#include "tools/tracking_packets.h"
#include "wire/packet_format.h"

namespace bridge::tools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUsage[] =
    "usage: headset_simulator [options]\n"
    "Sends face and body tracking packets to the bridge on 127.0.0.1, as the headset's\n"
    "companion application does, until the time is up or Ctrl-C.\n"
    "  --face-rate N      face packets per second, 0 for none, else 0.01 to 100000 (default 90)\n"
    "  --body-rate N      body packets per second, 0 for none, else 0.01 to 100000 (default 90)\n"
    "  --weights 52|72    weights per face packet (default 72)\n"
    "  --body-records N   records per body packet, 0 to 28 (default 3); roles 0, 1, 2, ...\n"
    "  --seconds S        stop after S seconds (default: run until Ctrl-C)\n"
    "  --port P           the bridge's tracking port (default 29765)\n"
    "  --fixed            constant weights instead of the animation: weight i is (i+1)/100\n"
    "  --replay FILE      a recorded face instead of the animation: the Live Link Face take\n"
    "                     (CSV) FILE, at its own rate, over and over, in 52-weight packets;\n"
    "                     rows where tracking was lost are a pause in face packets\n"
    "  --help             this text\n";

// The slowest pace the pacer can time: one packet per 100 s keeps every due time of a long run
// well inside the clock's range.
constexpr double kLowestRate = 0.01;
constexpr double kHighestRate = 100000;

struct Options {
    double faceRate = 90;
    double bodyRate = 90;
    int weightCount = wire::kExtendedWeightCount;
    int bodyRecords = 3;
    std::optional<double> seconds;
    int port = wire::kTrackingPort;
    bool fixed = false;
    std::string replay;  // empty: the animation or the fixed weights
    bool faceRateSet = false;
    bool weightsSet = false;
};

// The options, or nothing after printing why not; `exitCode` says how the program should end.
std::optional<Options> ParseOptions(int argc, char** argv, int& exitCode) {
    Options options;
    OptionWalker walker(argc, argv);
    exitCode = 2;
    while (walker.Next()) {
        const std::string_view name = walker.Name();
        bool valid = true;
        if (name == "--help" || name == "-h") {
            std::fputs(kUsage, stdout);
            exitCode = 0;
            return std::nullopt;
        } else if (name == "--fixed") {
            options.fixed = true;
        } else if (name == "--face-rate" || name == "--body-rate") {
            const auto rate = ParseNumber(walker.Value(), 0.0, kHighestRate);
            if (rate && *rate != 0 && *rate < kLowestRate) {
                std::fprintf(stderr,
                             "headset_simulator: %.*s %g is too slow to pace; use 0 for no "
                             "packets or a rate from %g to %g per second\n",
                             static_cast<int>(name.size()), name.data(), *rate, kLowestRate,
                             kHighestRate);
                return std::nullopt;
            }
            (name == "--face-rate" ? options.faceRate : options.bodyRate) = rate.value_or(0);
            options.faceRateSet = options.faceRateSet || name == "--face-rate";
            valid = rate.has_value();
        } else if (name == "--replay") {
            options.replay = walker.Value();
            valid = !options.replay.empty();
        } else if (name == "--weights") {
            const auto count = ParseNumber(walker.Value(), 52, 72);
            options.weightCount = count.value_or(0);
            options.weightsSet = true;
            valid = count == 52 || count == 72;
        } else if (name == "--body-records") {
            const auto count = ParseNumber(walker.Value(), 0, kMaxBodyRecordsPerPacket);
            options.bodyRecords = count.value_or(0);
            valid = count.has_value();
        } else if (name == "--seconds") {
            options.seconds = ParseNumber(walker.Value(), 0.0, 1e9);
            valid = options.seconds.has_value();
        } else if (name == "--port") {
            const auto port = ParseNumber(walker.Value(), 1, 65535);
            options.port = port.value_or(0);
            valid = port.has_value();
        } else {
            std::fprintf(stderr, "headset_simulator: unknown option %.*s\n%s",
                         static_cast<int>(name.size()), name.data(), kUsage);
            return std::nullopt;
        }
        if (!valid) {
            std::fprintf(stderr, "headset_simulator: %.*s needs a valid value (see --help)\n",
                         static_cast<int>(name.size()), name.data());
            return std::nullopt;
        }
    }
    if (!options.replay.empty() && (options.fixed || options.faceRateSet || options.weightsSet)) {
        std::fputs(
            "headset_simulator: --replay plays the take at its own rate and weights; it "
            "goes with none of --fixed, --face-rate and --weights\n",
            stderr);
        return std::nullopt;
    }
    return options;
}

std::size_t SlotOf(std::string_view name) {
    const auto& names = face::kExpressionNames;
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

double Smoothstep(double x) {
    x = std::clamp(x, 0.0, 1.0);
    return x * x * (3 - 2 * x);
}

// A repeatable pseudo-random value in [-1, 1] for step `k` of a sequence.
double Scatter(std::uint64_t k) {
    k = (k + 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
    k = (k ^ (k >> 27)) * 0x94D049BB133111EBull;
    k ^= k >> 31;
    return static_cast<double>(k % 20001) / 10000.0 - 1.0;
}

// A face that blinks every few seconds, glances around, talks in bursts with the jaw drifting
// sideways, smiles and frowns in turn, and puffs its cheeks now and then.
// Every weight stays within 0..1; the ones not animated stay 0.
class FaceAnimation {
public:
    using Weights = std::array<float, wire::kExtendedWeightCount>;

    void WeightsAt(double t, Weights& weights) const {
        weights.fill(0.0f);
        // Traces below half a thousandth become 0, which keeps snapshots readable.
        auto set = [&](std::size_t slot, double value) {
            weights[slot] = value < 0.0005 ? 0.0f : static_cast<float>(std::min(value, 1.0));
        };

        const double blink = BlinkAt(t);
        set(blinkL_, blink);
        set(blinkR_, blink);

        // Saccades: the gaze holds a target for 1.3 s, then jumps to the next within 80 ms.
        const double step = std::floor(t / 1.3);
        const double jump = Smoothstep((t - step * 1.3) / 0.08);
        const auto k = static_cast<std::uint64_t>(step);
        const double x = 0.7 * std::lerp(Scatter(2 * k), Scatter(2 * k + 2), jump);
        const double y = 0.45 * std::lerp(Scatter(2 * k + 1), Scatter(2 * k + 3), jump);
        set(x > 0 ? lookInL_ : lookOutL_, std::abs(x));  // right: left eye in, right eye out
        set(x > 0 ? lookOutR_ : lookInR_, std::abs(x));
        set(y > 0 ? lookUpL_ : lookDownL_, std::abs(y));
        set(y > 0 ? lookUpR_ : lookDownR_, std::abs(y));
        set(browInnerUp_, 0.05 + 0.4 * std::max(y, 0.0));

        // Speech: 3.5 s of syllables, then 2.5 s of quiet.
        const double phrase = std::fmod(t, 6.0);
        const double speaking = Smoothstep(phrase / 0.3) * Smoothstep((3.5 - phrase) / 0.3);
        const double jaw = speaking * 0.55 * std::abs(std::sin(std::numbers::pi * 3.1 * t)) *
                           (0.7 + 0.3 * std::sin(2 * std::numbers::pi * 0.45 * t));
        set(jawOpen_, jaw);
        set(aa_, 0.8 * jaw);

        // A smile that comes and goes every 9 seconds.
        const double cycle = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * t / 9.0);
        const double smile = 0.75 * cycle * cycle;
        set(smileL_, smile);
        set(smileR_, smile);
        set(cheekSquintL_, 0.4 * smile);
        set(cheekSquintR_, 0.4 * smile);
        set(eyeSquintL_, 0.2 * smile);
        set(eyeSquintR_, 0.2 * smile);

        // Between smiles a frown with lowered brows, so that smile-against-frown parameters swing
        // both ways.
        const double frown = 0.5 * std::pow(1.0 - cycle, 3.0);
        set(frownL_, frown);
        set(frownR_, frown);
        set(browDownL_, 0.6 * frown);
        set(browDownR_, 0.6 * frown);

        // While speaking the jaw and mouth drift sideways.
        const double sway = speaking * 0.3 * std::sin(2 * std::numbers::pi * 0.7 * t);
        set(sway > 0 ? jawRight_ : jawLeft_, std::abs(sway));
        set(sway > 0 ? mouthRight_ : mouthLeft_, 0.5 * std::abs(sway));

        // A puff of the cheeks for a second every 11 seconds.
        const double puffPhase = std::fmod(t, 11.0) - 8.0;
        set(cheekPuff_, 0.8 * Smoothstep(puffPhase / 0.2) * Smoothstep((1.0 - puffPhase) / 0.2));
    }

private:
    // Blinks of 180 ms at irregular intervals that repeat every 19 seconds.
    static double BlinkAt(double t) {
        constexpr double kIntervals[] = {3.1, 4.4, 2.6, 5.2, 3.7};
        constexpr double kDuration = 0.18;
        double blinkStart = std::floor(t / 19.0) * 19.0 + 1.0;
        for (double interval : kIntervals) {
            if (t >= blinkStart && t < blinkStart + kDuration) {
                return std::sin(std::numbers::pi * (t - blinkStart) / kDuration);
            }
            blinkStart += interval;
        }
        return 0.0;
    }

    std::size_t blinkL_ = SlotOf("EyeBlink_L"), blinkR_ = SlotOf("EyeBlink_R");
    std::size_t lookInL_ = SlotOf("EyeLookIn_L"), lookOutL_ = SlotOf("EyeLookOut_L");
    std::size_t lookInR_ = SlotOf("EyeLookIn_R"), lookOutR_ = SlotOf("EyeLookOut_R");
    std::size_t lookUpL_ = SlotOf("EyeLookUp_L"), lookDownL_ = SlotOf("EyeLookDown_L");
    std::size_t lookUpR_ = SlotOf("EyeLookUp_R"), lookDownR_ = SlotOf("EyeLookDown_R");
    std::size_t browInnerUp_ = SlotOf("BrowInnerUp");
    std::size_t jawOpen_ = SlotOf("JawOpen"), aa_ = SlotOf("aa");
    std::size_t smileL_ = SlotOf("MouthSmile_L"), smileR_ = SlotOf("MouthSmile_R");
    std::size_t cheekSquintL_ = SlotOf("CheekSquint_L"), cheekSquintR_ = SlotOf("CheekSquint_R");
    std::size_t eyeSquintL_ = SlotOf("EyeSquint_L"), eyeSquintR_ = SlotOf("EyeSquint_R");
    std::size_t frownL_ = SlotOf("MouthFrown_L"), frownR_ = SlotOf("MouthFrown_R");
    std::size_t browDownL_ = SlotOf("BrowDown_L"), browDownR_ = SlotOf("BrowDown_R");
    std::size_t jawLeft_ = SlotOf("JawLeft"), jawRight_ = SlotOf("JawRight");
    std::size_t mouthLeft_ = SlotOf("MouthLeft"), mouthRight_ = SlotOf("MouthRight");
    std::size_t cheekPuff_ = SlotOf("CheekPuff");
};

// One paced stream: packet n is due at start + n / rate. After a stall (a suspended machine, a
// slow terminal) it skips the missed packets instead of sending them in a burst.
class Pacer {
public:
    Pacer(double rate, Clock::time_point start) : rate_(rate), start_(start) {}

    bool Enabled() const { return rate_ > 0; }
    Clock::time_point Due() const { return Enabled() ? DueOf(next_) : Clock::time_point::max(); }

    // True when a packet is due at `now`; counts it as sent.
    bool Take(Clock::time_point now) {
        if (!Enabled() || now < Due()) return false;
        if (now - Due() > std::chrono::milliseconds(100)) {
            next_ = static_cast<std::uint64_t>(std::chrono::duration<double>(now - start_).count() *
                                               rate_);
        }
        taken_ = next_++;
        ++sent_;
        return true;
    }
    std::uint64_t Sent() const { return sent_; }
    // The number in the stream of the packet Take last let through: after a stall it skips those
    // missed, as the clock does.
    std::uint64_t Taken() const { return taken_; }

private:
    Clock::time_point DueOf(std::uint64_t n) const {
        return start_ + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(static_cast<double>(n) / rate_));
    }

    double rate_;
    Clock::time_point start_;
    std::uint64_t next_ = 0;
    std::uint64_t taken_ = 0;
    std::uint64_t sent_ = 0;
};

std::atomic<bool> stopRequested{false};

void OnShutdownRequest() { stopRequested.store(true); }

// The take that --replay names, or nothing (having said why) when it cannot be read.
std::optional<Take> ReadReplay(const std::string& file) {
    std::string error;
    std::optional<Take> take = ReadTake(file, error);
    if (!take) {
        std::fprintf(stderr, "headset_simulator: cannot replay %s: %s\n", file.c_str(),
                     error.c_str());
    }
    return take;
}

int Run(const Options& options, const std::optional<Take>& take) {
    std::optional<UdpTransmitSocket> socket;
    try {
        socket.emplace(IpEndpointName(127, 0, 0, 1, options.port));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "headset_simulator: cannot open a UDP socket: %s\n", error.what());
        return 1;
    }
    platform::InstallShutdownHandler(OnShutdownRequest);

    const int weightCount = take ? static_cast<int>(kTakeWeightCount) : options.weightCount;
    const bool extended = weightCount == wire::kExtendedWeightCount;
    // The fixed weights; the animation overwrites them unless --fixed.
    FaceAnimation::Weights weights{};
    for (std::size_t i = 0; i < weights.size(); ++i) {
        weights[i] = static_cast<float>(i + 1) / 100.0f;
    }
    std::array<char, wire::kFacePacketSize> facePacket;
    std::vector<std::int32_t> roles(static_cast<std::size_t>(options.bodyRecords));
    for (std::size_t i = 0; i < roles.size(); ++i) roles[i] = static_cast<std::int32_t>(i);
    const std::vector<char> bodyPacket = MakeBodyPacket(roles);

    const FaceAnimation animation;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = options.seconds
                                      ? start + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(*options.seconds))
                                      : Clock::time_point::max();
    Pacer face(take ? std::clamp(take->rate, kLowestRate, kHighestRate) : options.faceRate, start);
    Pacer body(options.bodyRate, start);
    std::uint64_t facePackets = 0;

    if (take) {
        std::fprintf(stderr, "headset_simulator: replaying %s, %zu frames at %.1f a second\n",
                     options.replay.c_str(), take->frames.size(), take->rate);
    }
    if (options.seconds) {
        std::fprintf(stderr, "headset_simulator: sending to 127.0.0.1:%d for %g s\n", options.port,
                     *options.seconds);
    } else {
        std::fprintf(stderr, "headset_simulator: sending to 127.0.0.1:%d until Ctrl-C\n",
                     options.port);
    }
    while (!stopRequested.load()) {
        const Clock::time_point now = Clock::now();
        if (now >= end) break;
        if (face.Take(now)) {
            bool send = true;
            if (take) {
                const TakeFrame& frame = take->frames[face.Taken() % take->frames.size()];
                std::copy(frame.weights.begin(), frame.weights.end(), weights.begin());
                send = frame.tracked;
            } else if (!options.fixed) {
                animation.WeightsAt(std::chrono::duration<double>(now - start).count(), weights);
            }
            if (send) {
                WriteFacePacket(facePacket,
                                std::span(weights).first(static_cast<std::size_t>(weightCount)),
                                extended);
                socket->Send(facePacket.data(), facePacket.size());
                ++facePackets;
            }
        }
        if (body.Take(now)) socket->Send(bodyPacket.data(), bodyPacket.size());
        // Short naps at most, so that a stop request is seen quickly even with both streams off.
        std::this_thread::sleep_until(
            std::min({face.Due(), body.Due(), end, now + std::chrono::milliseconds(100)}));
    }

    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(
        "headset_simulator: sent %llu face packets (%d weights%s) and %llu body packets (%d "
        "records) to 127.0.0.1:%d in %.1f s\n",
        static_cast<unsigned long long>(facePackets), weightCount,
        take            ? ", replayed"
        : options.fixed ? ", fixed"
                        : "",
        static_cast<unsigned long long>(body.Sent()), options.bodyRecords, options.port, elapsed);
    return 0;
}

}  // namespace
}  // namespace bridge::tools

int main(int argc, char** argv) {
    int exitCode = 0;
    const auto options = bridge::tools::ParseOptions(argc, argv, exitCode);
    if (!options) return exitCode;
    std::optional<bridge::tools::Take> take;
    if (!options->replay.empty()) {
        take = bridge::tools::ReadReplay(options->replay);
        if (!take) return 2;
    }
    return bridge::tools::Run(*options, take);
}
