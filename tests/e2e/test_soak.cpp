// The real program under a steady load: a thousand face and a thousand body packets a second for a
// minute, or for BRIDGE_SOAK_SECONDS. Every body packet must reach the driver byte for byte, every
// face packet must become exactly one bundle of its 72 weights at the OSC port, and the bridge's
// resident memory must stay flat once warmed up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stop_token>
#include <string>
#include <thread>

#include "support/bridge_run.h"
#include "support/osc_reader.h"
#include "support/tracking_stream.h"

namespace bridge::fixtures {
namespace {

using namespace std::chrono_literals;

constexpr long kRssMarginKiB = 512;

int SoakSeconds() {
    const char* text = std::getenv("BRIDGE_SOAK_SECONDS");
    const int seconds = text ? std::atoi(text) : BRIDGE_SOAK_SECONDS;
    return std::max(seconds, 12);
}

// Resident memory of process `pid` in KiB, from /proc; 0 when it cannot be read.
long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0;
}

// What one receiver saw: how often each packet number arrived, and anything else that came.
struct Arrivals {
    explicit Arrivals(int count) : times(static_cast<std::size_t>(count), 0) {}
    std::vector<int> times;
    int wrong = 0;  // not a stream packet, not byte for byte what was sent, or an unreadable bundle

    void Count(std::optional<std::int32_t> number) {
        if (number && *number >= 0 && *number < static_cast<std::int32_t>(times.size())) {
            ++times[static_cast<std::size_t>(*number)];
        } else {
            ++wrong;
        }
    }
    int Missing() const { return static_cast<int>(std::count(times.begin(), times.end(), 0)); }
    int Repeated() const {
        return static_cast<int>(
            std::count_if(times.begin(), times.end(), [](int n) { return n > 1; }));
    }
};

// The number of a body packet that arrived exactly as NumberedBodyPacket made it.
std::optional<std::int32_t> ExactBodyNumber(const Datagram& bytes) {
    const auto number = BodyPacketNumber(bytes);
    if (!number || bytes != NumberedBodyPacket(*number)) return std::nullopt;
    return number;
}

// The number of a bundle that holds the 72 weights of NumberedFacePacket(number), read with
// oscpack's parser.
std::optional<std::int32_t> BundleNumber(const Datagram& bytes) {
    const ParsedPacket packet = ReadOsc(bytes);
    if (!packet.problem.empty() || !packet.isBundle || packet.messages.size() != 72) {
        return std::nullopt;
    }
    std::optional<std::int32_t> number;
    for (std::size_t index = 0; index < packet.messages.size(); ++index) {
        const ParsedMessage& message = packet.messages[index];
        if (!message.typeTags.starts_with('f')) return std::nullopt;
        const float value = message.floats[0];
        if (index == 0) {
            number = static_cast<std::int32_t>(value);
        } else if (value != static_cast<float>(index) / 128.0f) {
            return std::nullopt;
        }
    }
    return number;
}

// Counts what arrives at `sink` until stopped, then until it has been quiet for a second.
template <typename Read>
std::jthread Collect(UdpSink& sink, Arrivals& arrivals, Read read) {
    return std::jthread([&sink, &arrivals, read](std::stop_token stop) {
        for (;;) {
            if (const auto bytes = sink.Receive(stop.stop_requested() ? 1s : 100ms)) {
                arrivals.Count(read(*bytes));
            } else if (stop.stop_requested()) {
                return;
            }
        }
    });
}

TEST(Soak, AThousandFaceAndBodyPacketsASecondAllArriveAndMemoryStaysFlat) {
    const int seconds = SoakSeconds();
    const int count = seconds * 1000;
    const int warmUp = 10;

    UdpSink osc, driver;
    BridgeRun run;
    run.WriteIni("[Function]\noscport=" + std::to_string(osc.Port()) +
                 "\ndriverport=" + std::to_string(driver.Port()) +
                 "\nthirdport=" + std::to_string(FreeUdpPort()) + "\n");
    run.StartSteamVr();
    run.Start({"-lumo"});
    ASSERT_TRUE(ForwardsTo(driver, DriverPacket()));
    ASSERT_TRUE(ForwardsTo(osc, NumberedFacePacket(-1)));

    Arrivals atDriver(count), atOsc(count);
    std::vector<long> resident;  // KiB, once a second
    {
        std::jthread driverReader = Collect(driver, atDriver, ExactBodyNumber);
        std::jthread oscReader = Collect(osc, atOsc, BundleNumber);
        std::jthread sender([count] {
            const UdpSource source(kTrackingPort);
            SendPaced(count, 1ms, [&](int i) {
                source.Send(NumberedFacePacket(i));
                source.Send(NumberedBodyPacket(i));
            });
        });
        const auto start = std::chrono::steady_clock::now();
        for (int second = 0; second <= seconds; ++second) {
            std::this_thread::sleep_until(start + std::chrono::seconds(second));
            resident.push_back(ResidentKiB(run.Pid()));
        }
    }  // the sender ends, then the readers once their sockets are quiet

    run.StopSteamVr();
    EXPECT_EQ(run.Wait(), 0);

    const long atWarmUp = resident[static_cast<std::size_t>(warmUp)];
    const long highest = *std::max_element(resident.begin() + warmUp, resident.end());
    std::cout << "soak: " << seconds << " s, " << count << " face and " << count
              << " body packets sent; at the driver " << count - atDriver.Missing()
              << " arrived exactly (" << atDriver.Missing() << " missing, " << atDriver.Repeated()
              << " repeated, " << atDriver.wrong << " wrong); at the OSC port "
              << count - atOsc.Missing() << " bundles (" << atOsc.Missing() << " missing, "
              << atOsc.Repeated() << " repeated, " << atOsc.wrong << " wrong); VmRSS "
              << resident[1] << " KiB at 1 s, " << atWarmUp << " KiB at " << warmUp << " s, "
              << highest << " KiB highest after, " << resident.back() << " KiB at the end\n";
    EXPECT_EQ(atDriver.Missing(), 0);
    EXPECT_EQ(atDriver.Repeated(), 0);
    EXPECT_EQ(atDriver.wrong, 0);
    EXPECT_EQ(atOsc.Missing(), 0);
    EXPECT_EQ(atOsc.Repeated(), 0);
    EXPECT_EQ(atOsc.wrong, 0);
    EXPECT_GT(atWarmUp, 0);
    EXPECT_LE(highest - atWarmUp, kRssMarginKiB);
}

}  // namespace
}  // namespace bridge::fixtures
