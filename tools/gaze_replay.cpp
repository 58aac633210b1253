// Measures the native gaze: replays Live Link Face takes through the bridge running on this
// machine, one face packet at a time, and compares the gaze it sends with each take's own eye
// angles. With --fit it fits the gaze keys on takes instead, without a bridge.

#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <ip/IpEndpointName.h>
#include <ip/PacketListener.h>
#include <ip/UdpSocket.h>
#include <osc/OscReceivedElements.h>

#include "face/expression_table.h"
#include "platform/receive_socket.h"
#include "tools/gaze_fit.h"
#include "tools/tool_options.h"
#include "tools/tracking_packets.h"
#include "wire/packet_format.h"

namespace bridge::tools {
namespace {

// Two paths share the option parsing and the error table. The replay sends a tracked frame as a
// UDP face packet, a receiver thread reads the OSC bundles that come back, and the main thread
// pairs a bundle with its frame by comparing weights before its gaze enters the tally. The fit
// path opens no socket and starts no thread: it loads takes, solves for a mapping and measures
// that in-process. The exit status is 0 on success, 1 when there is nothing to measure, no answer
// or no fit, and 2 for bad options, an unreadable take or a socket that fails to open.
constexpr char kUsage[] =
    "usage: gaze_replay [options] TAKE...\n"
    "Replays each Live Link Face take (a CSV file) through the bridge running on this machine,\n"
    "a face packet at a time, and prints how far the gaze the bridge sends\n"
    "(/tracking/eye/LeftRightPitchYaw) lies from the take's own eye angles: the rms and the\n"
    "largest error per angle, in degrees, over the frames with tracking. The bridge must send\n"
    "the native eye messages (nativeeyes=1) to --osc-port.\n"
    "  --port P       the bridge's tracking port (default 29765)\n"
    "  --osc-port P   where the bridge sends OSC, its oscport (default 9000)\n"
    "  --fit TAKE     no bridge: fits the gaze keys on this take (more than one --fit: on all of\n"
    "                 them), prints them as Tracking.ini lines, then the fitted mapping's error\n"
    "                 on each --fit take and each TAKE, worked out by the bridge's own code\n"
    "  --unseen-scale D  with --fit: the degrees a unit kept for a direction the --fit takes\n"
    "                 hardly look in (default: the bridge's default for that direction)\n"
    "  --min-look W   with --fit: how far, as a weight from 0 to 1, the --fit takes must look in\n"
    "                 a direction for its scale to be fitted (default 0.2)\n"
    "  --help         this text\n";

// How long one face packet may take to come back as a bundle, and how often it is sent before
// the replay gives up.
constexpr auto kBundleWait = std::chrono::milliseconds(500);
// UDP may lose a packet, so a frame without an answer is sent again. A bridge that sends nothing
// back is given up on after 4 x 500 ms = 2 s.
constexpr int kSendAttempts = 4;

// A non-empty `fitTakes` selects the fit; the ports then go unused, just as the replay ignores
// `unseenScale` and `minLook`.
struct Options {
    int port = wire::kTrackingPort;
    int oscPort = 9000;
    std::vector<std::string> fitTakes;
    std::vector<std::string> takes;
    std::optional<float> unseenScale;
    float minLook = kMinFitLook;
};

// An empty result means the program should end now with `exitCode`: 0 after the help text, 2 after
// a mistake. When options are returned, `exitCode` has no meaning.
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
        } else if (name == "--port" || name == "--osc-port") {
            // On a failed parse the 0 stored in the port is never used, since `valid` is then
            // false and the whole Options is dropped below.
            const auto port = ParseNumber(walker.Value(), 1, 65535);
            (name == "--port" ? options.port : options.oscPort) = port.value_or(0);
            valid = port.has_value();
        } else if (name == "--unseen-scale") {
            options.unseenScale = ParseNumber(walker.Value(), 0.0f, 90.0f);
            valid = options.unseenScale.has_value();
        } else if (name == "--min-look") {
            const auto weight = ParseNumber(walker.Value(), 0.0f, 1.0f);
            options.minLook = weight.value_or(0.0f);
            valid = weight.has_value();
        } else if (name == "--fit") {
            const std::string_view take = walker.Value();
            options.fitTakes.emplace_back(take);
            valid = !take.empty();
        } else if (name.starts_with("--")) {
            // A string_view need not end in a null character, so its length goes along as the
            // precision, which printf takes as an int.
            std::fprintf(stderr, "gaze_replay: unknown option %.*s\n%s",
                         static_cast<int>(name.size()), name.data(), kUsage);
            return std::nullopt;
        } else {
            options.takes.emplace_back(name);
        }
        if (!valid) {
            std::fprintf(stderr, "gaze_replay: %.*s needs a valid value (see --help)\n",
                         static_cast<int>(name.size()), name.data());
            return std::nullopt;
        }
    }
    // Takes to fit on are enough by themselves, because the fit is measured on them too.
    if (options.takes.empty() && options.fitTakes.empty()) {
        std::fprintf(stderr, "gaze_replay: no take given\n%s", kUsage);
        return std::nullopt;
    }
    return options;
}

std::optional<Take> LoadTake(const std::string& file) {
    std::string error;
    std::optional<Take> take = ReadTake(file, error);
    if (!take) std::fprintf(stderr, "gaze_replay: %s: %s\n", file.c_str(), error.c_str());
    return take;
}

// A tally without frames prints zeros for its errors, so the frame count in the heading is what
// tells it from a perfect match.
void PrintErrors(const std::string& what, const GazeErrorTally& tally) {
    std::printf("%s: %zu frames\n", what.c_str(), tally.Frames());
    const auto errors = tally.Errors();
    for (std::size_t i = 0; i < errors.size(); ++i) {
        std::printf("  %-12s rms %5.2f  largest %5.2f  (degrees)\n", kGazeAngleNames[i],
                    errors[i].rms, errors[i].largest);
    }
}

// The bridge's face bundles as they arrive on the receive loop's thread: the weights and the gaze
// of the latest one that carries both. The bundles are another program's datagrams: anything
// oscpack cannot read is skipped.
class GazeCollector : public PacketListener {
public:
    // Weights and gaze stay together because the weights are the only mark of which frame a gaze
    // answers.
    struct Bundle {
        std::array<float, kTakeWeightCount> weights{};
        GazeAngles gaze{};
    };

    // Runs on the receiver thread. It fills a local bundle without the lock and publishes it only
    // when complete, so a waiting reader never sees half of one.
    void ProcessPacket(const char* data, int size, const IpEndpointName&) override {
        Bundle bundle;
        std::size_t weightsSeen = 0;
        bool gazeSeen = false;
        try {
            const osc::ReceivedPacket packet(data, size);
            if (!packet.IsBundle()) return;
            const osc::ReceivedBundle received(packet);
            for (auto element = received.ElementsBegin(); element != received.ElementsEnd();
                 ++element) {
                if (element->IsBundle()) continue;
                const osc::ReceivedMessage message(*element);
                const std::string_view address = message.AddressPattern();
                if (address == face::kEyePitchYawAddress && message.ArgumentCount() == 4) {
                    auto argument = message.ArgumentsBegin();
                    // AsFloat throws when an argument has another type, which drops the whole
                    // bundle through the catch below.
                    for (float& angle : bundle.gaze) angle = (argument++)->AsFloat();
                    gazeSeen = true;
                } else if (weightsSeen < kTakeWeightCount &&
                           address == std::string("/avatar/parameters/") +
                                          face::kExpressionNames[weightsSeen] &&
                           message.ArgumentCount() == 1) {
                    // `weightsSeen` is both the count and the index of the next name expected, so
                    // weights must come in the order of kExpressionNames. Other messages in
                    // between are passed over. If the weight at index 5 is missing, the count
                    // stays at 5 and the bundle is dropped after the loop.
                    bundle.weights[weightsSeen++] = message.ArgumentsBegin()->AsFloat();
                }
            }
        } catch (const std::exception&) {
            return;
        }
        if (!gazeSeen || weightsSeen != kTakeWeightCount) return;
        {
            std::lock_guard lock(mutex_);
            latest_ = bundle;
            ++count_;
        }
        // Notified after the lock is released, so the woken thread need not wait for it. No
        // wake-up is lost, as the count changed under the mutex that the waiter checks it with.
        arrived_.notify_all();
    }

    // The first bundle after `seen` bundles that arrives within `wait`, and the new count.
    std::optional<Bundle> NextAfter(std::uint64_t& seen, std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        // The predicate covers both spurious wake-ups and a bundle that arrived before the wait
        // began.
        if (!arrived_.wait_for(lock, wait, [&] { return count_ > seen; })) return std::nullopt;
        // Only the latest bundle is kept. With `seen` at 3 and the count at 5, the fifth is
        // returned and the fourth is passed over.
        seen = count_;
        return latest_;
    }
    std::uint64_t Count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    Bundle latest_;
    std::uint64_t count_ = 0;
};

// Compares bit patterns, not values: 0.0 and -0.0 differ here, while a NaN matches one with the
// same bits. Spans of different lengths are unequal.
bool SameBits(std::span<const float> a, std::span<const float> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](float x, float y) {
        return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y);
    });
}

// Sends each tracked frame and waits for the bundle that carries its weights, bit for bit.
int ReplayThroughBridge(const Options& options) {
    // Declared before the socket, which holds a pointer to it, and so destroyed after it.
    GazeCollector collector;
    platform::ReceiveSocket socket(options.oscPort, &collector,
                                   platform::ReceiveSocket::Interfaces::kLoopback);
    if (!socket.IsBound()) {
        std::fprintf(stderr, "gaze_replay: cannot listen on 127.0.0.1:%d: %s\n", options.oscPort,
                     socket.FailureReason().c_str());
        return 2;
    }
    // The constructor can throw, so the optional lets the try block cover just the opening while
    // the socket lives on for the replay.
    std::optional<UdpTransmitSocket> sender;
    try {
        sender.emplace(IpEndpointName(127, 0, 0, 1, options.port));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "gaze_replay: cannot open a UDP socket: %s\n", error.what());
        return 2;
    }
    // Started after the checks that return early: destroying a thread that was not joined ends the
    // program. From here on, failures set `status` and break out to the join.
    std::thread receiver([&socket] { socket.Run(); });
    int status = 0;
    std::array<char, wire::kFacePacketSize> packet{};
    for (const std::string& file : options.takes) {
        const std::optional<Take> take = LoadTake(file);
        if (!take) {
            status = 2;
            break;
        }
        GazeErrorTally tally;
        // Bundles counted up to here, such as late answers to the take before, are not looked at
        // for this one.
        std::uint64_t seen = collector.Count();
        for (const TakeFrame& frame : take->frames) {
            if (!frame.tracked) continue;
            WriteFacePacket(packet, frame.weights, false);
            bool answered = false;
            for (int attempt = 0; attempt < kSendAttempts && !answered; ++attempt) {
                sender->Send(packet.data(), packet.size());
                // Bundles with other weights are passed over, and each starts a fresh wait. The
                // loop ends without a match once 500 ms bring nothing new, and the frame is sent
                // again. A late answer to an earlier attempt still counts, as it carries the same
                // weights.
                while (const auto bundle = collector.NextAfter(seen, kBundleWait)) {
                    if (SameBits(bundle->weights, frame.weights)) {
                        tally.Add(frame, bundle->gaze);
                        answered = true;
                        break;
                    }
                }
            }
            if (!answered) {
                std::fprintf(stderr,
                             "gaze_replay: no bundle with the gaze came back to 127.0.0.1:%d from "
                             "the bridge at 127.0.0.1:%d; does it run with nativeeyes=1 and "
                             "oscport=%d?\n",
                             options.oscPort, options.port, options.oscPort);
                // One unanswered frame ends the whole replay, and this take's partial errors are
                // not printed.
                status = 1;
                break;
            }
        }
        if (status != 0) break;
        if (tally.Frames() == 0) {
            // No frame to measure is no measure, not a perfect one.
            std::fprintf(stderr, "gaze_replay: %s holds no tracked frame to measure\n",
                         file.c_str());
            status = 1;
            break;
        }
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.1f", take->rate);
        PrintErrors(file + " through the bridge at " + rate + " frames a second", tally);
    }
    // The receive loop has to end before the join can return, and the join must come before
    // `socket` and `collector` are destroyed, as the thread uses both.
    socket.AsynchronousBreak();
    receiver.join();
    return status;
}

int FitAndMeasure(const Options& options) {
    std::vector<Take> fitTakes;
    for (const std::string& file : options.fitTakes) {
        std::optional<Take> take = LoadTake(file);
        if (!take) return 2;
        fitTakes.push_back(std::move(*take));
    }
    face::GazeMapping start;
    // Sets the starting scales, which reach the result only for directions the fit keeps. With a
    // scale of 30 and takes that look out by at most 0.1, below the default 0.2, gazeout stays 30
    // and the other unknowns are fitted around it.
    if (const auto scale = options.unseenScale)
        start.in = start.out = start.up = start.down = *scale;
    const GazeFit fit = FitGaze(fitTakes, start, options.minLook);
    if (!fit.fitted) {
        std::fputs("gaze_replay: the takes fix no fit (too few tracked frames?)\n", stderr);
        return 1;
    }
    std::fputs("; fitted by gaze_replay --fit", stdout);
    for (const std::string& file : options.fitTakes) std::printf(" %s", file.c_str());
    std::fputs("\n", stdout);
    for (const std::string& key : fit.kept) {
        std::printf("; %s: the takes look that way by less than %g: not fitted\n", key.c_str(),
                    static_cast<double>(options.minLook));
    }
    // These lines round to two decimals, while the errors below come from the unrounded mapping: a
    // scale of 27.346 is printed as 27.35.
    std::fputs(GazeIniLines(fit.mapping).c_str(), stdout);
    for (std::size_t i = 0; i < fitTakes.size(); ++i) {
        PrintErrors("; " + options.fitTakes[i] + " (fitted on)",
                    MappingErrors(fit.mapping, fitTakes[i]));
    }
    for (const std::string& file : options.takes) {
        const std::optional<Take> take = LoadTake(file);
        // The fitted lines are already printed by now, so a take that cannot be read changes the
        // exit status but not the mapping shown.
        if (!take) return 2;
        PrintErrors("; " + file, MappingErrors(fit.mapping, *take));
    }
    return 0;
}

}  // namespace
}  // namespace bridge::tools

int main(int argc, char** argv) {
    int exitCode = 0;
    const auto options = bridge::tools::ParseOptions(argc, argv, exitCode);
    if (!options) return exitCode;
    // A single --fit is enough to choose the fit; plain takes are then measured in-process instead
    // of being replayed.
    return options->fitTakes.empty() ? bridge::tools::ReplayThroughBridge(*options)
                                     : bridge::tools::FitAndMeasure(*options);
}
