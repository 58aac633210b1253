// Faults around the running bridge: destinations that are missing or appear late, SteamVR killed,
// the process terminated in the middle of a stream, a log that rotates under load or cannot be
// written. None of them may end the bridge early, lose what it should pass on, or leave the log
// out of order.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stop_token>
#include <string_view>
#include <thread>

#include "support/bridge_run.h"
#include "support/face_bundles.h"
#include "support/tracking_stream.h"

namespace bridge::fixtures {
namespace {

using namespace std::chrono_literals;

constexpr auto kPacketInterval = std::chrono::microseconds(500);

std::string PortsIni(int oscport, int driverport, int thirdport, int mergetype, int loglevel = 2) {
    return "[Function]\noscport=" + std::to_string(oscport) +
           "\ndriverport=" + std::to_string(driverport) +
           "\nthirdport=" + std::to_string(thirdport) + "\nmergetype=" + std::to_string(mergetype) +
           "\nloglevel=" + std::to_string(loglevel) + "\n";
}

std::vector<LogLine> ErrorLines(const BridgeRun& run) {
    std::vector<LogLine> errors;
    for (const LogLine& line : run.Log()) {
        if (line.level == "error") errors.push_back(line);
    }
    return errors;
}

// The number a stream packet carries, whatever form it reached its destination in: a numbered
// body or face packet, a face record alone, or the OSC bundle made from a face packet (its first
// parameter). Nothing for anything else, such as the probes.
std::optional<std::int32_t> NumberOf(const Datagram& bytes) {
    if (auto body = BodyPacketNumber(bytes)) return body;
    float weight;
    if (bytes.size() == 912 && bytes[2] == 2) {
        std::memcpy(&weight, bytes.data() + 24, sizeof weight);
    } else if (bytes.size() == 896) {
        std::memcpy(&weight, bytes.data() + 8, sizeof weight);
    } else if (bytes.size() > 8 && std::memcmp(bytes.data(), "#bundle", 8) == 0) {
        const std::vector<ParsedMessage> messages = ParseBundle(bytes);
        if (messages.empty()) return std::nullopt;
        weight = messages.front().floats.at(0);
    } else {
        return std::nullopt;
    }
    return weight >= 0 ? std::optional<std::int32_t>(static_cast<std::int32_t>(weight))
                       : std::nullopt;
}

// Numbers of the stream packets that arrive at `sink` until it has `count` of them or has been
// quiet for two seconds, in arrival order.
std::vector<std::int32_t> ReceiveNumbers(UdpSink& sink, std::size_t count) {
    std::vector<std::int32_t> numbers;
    while (numbers.size() < count) {
        const auto bytes = sink.Receive(2s);
        if (!bytes) break;
        if (auto number = NumberOf(*bytes)) numbers.push_back(*number);
    }
    return numbers;
}

std::vector<std::int32_t> Range(std::int32_t first, std::int32_t end) {
    std::vector<std::int32_t> numbers;
    for (std::int32_t i = first; i < end; ++i) numbers.push_back(i);
    return numbers;
}

// What is missing from, or out of place in, `numbers` compared with first, first + 1, ... end - 1.
std::string Gaps(const std::vector<std::int32_t>& numbers, std::int32_t first, std::int32_t end) {
    std::ostringstream text;
    text << numbers.size() << " of " << end - first << " arrived";
    std::int32_t expected = first;
    for (const std::int32_t number : numbers) {
        if (number != expected) text << "; " << number << " where " << expected << " belongs";
        expected = number + 1;
    }
    if (expected != end) text << "; the last was " << expected - 1;
    return text.str();
}

// Sends numbered body packets 0 to `count` - 1, each `faceEvery`-th followed by a face packet of
// the same number, as fast as the bridge forwards them but never more than its receive buffer
// holds in flight, judged by the bodies seen at `driver`. Returns the numbers seen there.
std::vector<std::int32_t> SendInStep(UdpSink& driver, std::int32_t count, std::int32_t faceEvery) {
    // Within the kernel's default receive buffer, some 200 KB: about 80 face packets or 160 small
    // bodies. The bridge asks for more, but may not get it.
    const std::int32_t inFlight = 48 * faceEvery / (faceEvery + 1);
    const UdpSource source(kTrackingPort);
    std::vector<std::int32_t> seen;
    for (std::int32_t i = 0; i < count; ++i) {
        source.Send(NumberedBodyPacket(i));
        if (i % faceEvery == 0) source.Send(NumberedFacePacket(i));
        while (i + 1 - static_cast<std::int32_t>(seen.size()) > inFlight) {
            const auto bytes = driver.Receive(5s);
            if (!bytes) return seen;  // stalled: the caller sees what is missing
            if (auto number = BodyPacketNumber(*bytes)) seen.push_back(*number);
        }
    }
    const auto rest = ReceiveNumbers(driver, static_cast<std::size_t>(count) - seen.size());
    seen.insert(seen.end(), rest.begin(), rest.end());
    return seen;
}

// A stream of numbered body and face packets at one of each per millisecond, on its own thread,
// until stopped.
class BackgroundStream {
public:
    BackgroundStream()
        : thread_([](std::stop_token stop) {
              const UdpSource source(kTrackingPort);
              auto next = std::chrono::steady_clock::now();
              for (std::int32_t i = 0; !stop.stop_requested(); ++i) {
                  source.Send(NumberedBodyPacket(i));
                  source.Send(NumberedFacePacket(i));
                  next += 1ms;
                  std::this_thread::sleep_until(next);
              }
          }) {}

private:
    std::jthread thread_;
};

TEST(Faults, NothingListeningOnAnyDestinationLeavesTheBridgeRunningAndForwardingLater) {
    for (const int mergetype : {0, 5, 6}) {
        SCOPED_TRACE(::testing::Message() << "mergetype " << mergetype);
        const int oscPort = FreeUdpPort(), driverPort = FreeUdpPort(), thirdPort = FreeUdpPort();
        BridgeRun run;
        run.WriteIni(PortsIni(oscPort, driverPort, thirdPort, mergetype));
        run.StartSteamVr();
        run.Start({"-lumo"});
        ASSERT_TRUE(WaitUntil([&] { return run.LogHas("RecvLumoDataThread running"); }));

        // Every send of this stream is refused, or fails on the refusal of the one before it.
        const UdpSource source(kTrackingPort);
        SendPaced(3000, kPacketInterval, [&](int i) {
            source.Send(i % 2 == 0 ? NumberedBodyPacket(i) : NumberedFacePacket(i));
            if (i % 100 == 0) source.Send(DriverPacket());
        });
        ASSERT_FALSE(run.Wait(0ms)) << "the bridge ended while nothing listened";

        UdpSink osc(oscPort), driver(driverPort), third(thirdPort);
        ASSERT_TRUE(ForwardsTo(driver, DriverPacket()));
        if (mergetype == 0) {
            ASSERT_TRUE(ForwardsTo(osc, NumberedFacePacket(-1)));
        }
        if (mergetype == 5) {
            ASSERT_TRUE(ForwardsTo(third, DriverPacket()));
        }
        if (mergetype == 6) {
            ASSERT_TRUE(ForwardsTo(third, NumberedFacePacket(-1)));
        }

        constexpr int kCount = 200;
        SendPaced(kCount, kPacketInterval, [&](int i) {
            source.Send(NumberedBodyPacket(i));
            source.Send(NumberedFacePacket(i));
        });
        {
            const auto numbers = ReceiveNumbers(driver, kCount);
            EXPECT_EQ(numbers, Range(0, kCount)) << Gaps(numbers, 0, kCount);
        }
        if (mergetype == 0) {
            {
                const auto numbers = ReceiveNumbers(osc, kCount);
                EXPECT_EQ(numbers, Range(0, kCount)) << Gaps(numbers, 0, kCount);
            }
        }
        if (mergetype == 5) {
            EXPECT_EQ(ReceiveNumbers(third, 2 * kCount).size(), 2u * kCount);
        }
        if (mergetype == 6) {
            {
                const auto numbers = ReceiveNumbers(third, kCount);
                EXPECT_EQ(numbers, Range(0, kCount)) << Gaps(numbers, 0, kCount);
            }
        }

        run.StopSteamVr();
        EXPECT_EQ(run.Wait(), 0);
        EXPECT_EQ(ErrorLines(run), std::vector<LogLine>{});
    }
}

TEST(Faults, DriverThatAppearsMidStreamGetsEveryPacketFromThenOn) {
    // MergeType 5 sends every packet to the third port as well, which shows what the bridge
    // handled before and after the driver appeared.
    const int driverPort = FreeUdpPort();
    UdpSink third;
    BridgeRun run;
    run.WriteIni(PortsIni(FreeUdpPort(), driverPort, third.Port(), 5));
    run.StartSteamVr();
    run.Start({"-lumo"});
    ASSERT_TRUE(ForwardsTo(third, DriverPacket()));

    constexpr int kHalf = 1000;
    const UdpSource source(kTrackingPort);
    SendPaced(kHalf, kPacketInterval, [&](int i) { source.Send(NumberedBodyPacket(i)); });
    ASSERT_EQ(ReceiveNumbers(third, kHalf), Range(0, kHalf));

    UdpSink driver(driverPort);
    SendPaced(kHalf, kPacketInterval, [&](int i) { source.Send(NumberedBodyPacket(kHalf + i)); });
    ASSERT_EQ(ReceiveNumbers(third, kHalf), Range(kHalf, 2 * kHalf));
    // The first send after the driver appeared reports the refusal of an earlier one and carries
    // nothing; the bridge sends that packet again, so every packet arrives, in order.
    const std::vector<std::int32_t> atDriver = ReceiveNumbers(driver, kHalf);
    EXPECT_EQ(atDriver, Range(kHalf, 2 * kHalf)) << Gaps(atDriver, kHalf, 2 * kHalf);

    run.StopSteamVr();
    EXPECT_EQ(run.Wait(), 0);
    EXPECT_EQ(ErrorLines(run), std::vector<LogLine>{});
}

TEST(Faults, ABridgeStalledForAMomentLosesNothing) {
    // A busy machine or a slow log write can hold the receiver up; what arrives meanwhile must
    // wait in the receive buffer rather than be dropped. 80 ms at a thousand face and body
    // packets a second is some 300 KB.
    UdpSink osc, driver;
    BridgeRun run;
    run.WriteIni(PortsIni(osc.Port(), driver.Port(), FreeUdpPort(), 0));
    run.StartSteamVr();
    run.Start({"-lumo"});
    ASSERT_TRUE(ForwardsTo(driver, DriverPacket()));
    ASSERT_TRUE(ForwardsTo(osc, NumberedFacePacket(-1)));

    constexpr int kCount = 300;
    const UdpSource source(kTrackingPort);
    SendPaced(kCount, 1ms, [&](int i) {
        if (i == 100) run.Signal(SIGSTOP);
        if (i == 180) run.Signal(SIGCONT);
        source.Send(NumberedFacePacket(i));
        source.Send(NumberedBodyPacket(i));
    });
    {
        const auto numbers = ReceiveNumbers(driver, kCount);
        EXPECT_EQ(numbers, Range(0, kCount)) << Gaps(numbers, 0, kCount);
    }
    {
        const auto numbers = ReceiveNumbers(osc, kCount);
        EXPECT_EQ(numbers, Range(0, kCount)) << Gaps(numbers, 0, kCount);
    }
    run.StopSteamVr();
    EXPECT_EQ(run.Wait(), 0);
}

TEST(Faults, SteamVrKilledMidStreamEndsTheBridgeInOrder) {
    UdpSink driver;
    BridgeRun run;
    run.WriteIni(PortsIni(FreeUdpPort(), driver.Port(), FreeUdpPort(), 0));
    run.StartSteamVr();
    run.Start({"-lumo"});
    ASSERT_TRUE(ForwardsTo(driver, DriverPacket()));
    {
        const BackgroundStream stream;
        ASSERT_EQ(ReceiveNumbers(driver, 100).size(), 100u);
        // Killed without a chance to clean up, and not yet reaped by its parent.
        run.KillSteamVrWithoutReaping();
        EXPECT_EQ(run.Wait(5s), 0);
    }
    EXPECT_EQ(LinesAfterStartUp(run),
              (std::vector<std::string>{"RecvLumoDataThread running", "steamvr is not running",
                                        "etft exit", "RecvLumoDataThread out", "etft exit ok"}));
}

TEST(Faults, StopRequestMidStreamEndsWithTheExitLinesLast) {
    UdpSink osc, driver;
    BridgeRun run;
    run.WriteIni(PortsIni(osc.Port(), driver.Port(), FreeUdpPort(), 0, /*loglevel=*/0));
    run.StartSteamVr();
    run.Start({"-lumo"});
    ASSERT_TRUE(ForwardsTo(driver, DriverPacket()));
    {
        const BackgroundStream stream;
        ASSERT_EQ(ReceiveNumbers(driver, 100).size(), 100u);
        run.RequestStop();
        EXPECT_EQ(run.Wait(5s), 0);
    }
    std::vector<std::string> lines = Texts(run.Log());
    // The request breaks the receive loop at once, after the datagram in progress, and the main
    // thread waits for the receiver's end before its exit lines: they end the log.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "RecvLumoDataThread out");
    EXPECT_EQ(lines[lines.size() - 2], "etft exit");
    EXPECT_EQ(lines.back(), "etft exit ok");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "etft exit"), 1);
    // At the trace level the stream fills a 4 MiB log file within a second or so, which a slow
    // machine (the Windows program under Wine beside a build) gives it before the stop: the cost
    // lines are counted in the rotated files as well.
    std::size_t costLines = 0;
    for (const auto& entry : std::filesystem::directory_iterator(run.LogDirectory())) {
        if (entry.path().extension() != ".log") continue;  // the running bridge's lock file
        const std::string content = ReadFile(entry.path());
        constexpr std::string_view kCost = "ProcessPacket  cost";
        for (auto at = content.find(kCost); at != std::string::npos;
             at = content.find(kCost, at + kCost.size())) {
            ++costLines;
        }
    }
    EXPECT_GT(costLines, 100u);
    EXPECT_EQ(ErrorLines(run), std::vector<LogLine>{});
}

// The roles logged in one log file, in order.
std::vector<std::int32_t> LoggedRoles(const std::filesystem::path& file) {
    static const std::regex kRole(R"(\] TrackingDataHeader role ?(-?\d+)\r?$)");
    std::vector<std::int32_t> roles;
    std::istringstream content(ReadFile(file));
    for (std::string line; std::getline(content, line);) {
        std::smatch match;
        if (std::regex_search(line, match, kRole)) roles.push_back(std::stoi(match[1]));
    }
    return roles;
}

TEST(Faults, TraceLoggingAtAHighRateRotatesWithinThreeFilesOfFourMebibytes) {
    UdpSink osc, driver;
    BridgeRun run;
    run.WriteIni(PortsIni(osc.Port(), driver.Port(), FreeUdpPort(), 0, /*loglevel=*/0));
    run.StartSteamVr();
    run.Start({"-lumo"});
    ASSERT_TRUE(ForwardsTo(driver, DriverPacket()));

    // About 25 MB of trace lines.
    constexpr int kBodies = 20000;
    {
        const auto numbers = SendInStep(driver, kBodies, /*faceEvery=*/10);
        EXPECT_EQ(numbers, Range(0, kBodies)) << Gaps(numbers, 0, kBodies);
    }
    run.StopSteamVr();
    EXPECT_EQ(run.Wait(), 0);

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(run.LogDirectory())) {
        if (entry.path().extension() != ".log") continue;  // the running bridge's lock file
        names.push_back(entry.path().filename().string());
        EXPECT_LE(entry.file_size(), 4u * 1024 * 1024) << names.back();
    }
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names,
              (std::vector<std::string>{"lumo_et_ft_bt_bridge.1.log", "lumo_et_ft_bt_bridge.2.log",
                                        "lumo_et_ft_bt_bridge.log"}));
    // Oldest to newest: each file's roles follow the older file's, and the newest file ends the
    // run. A packet's lines may straddle a rotation, hence "not before" rather than "after".
    const auto oldest = LoggedRoles(run.LogDirectory() / names[1]);
    const auto older = LoggedRoles(run.LogDirectory() / names[0]);
    const auto newest = LoggedRoles(run.LogDirectory() / names[2]);
    ASSERT_FALSE(oldest.empty());
    ASSERT_FALSE(older.empty());
    ASSERT_FALSE(newest.empty());
    EXPECT_TRUE(std::is_sorted(oldest.begin(), oldest.end()));
    EXPECT_TRUE(std::is_sorted(older.begin(), older.end()));
    EXPECT_TRUE(std::is_sorted(newest.begin(), newest.end()));
    EXPECT_GT(oldest.front(), 0) << "the oldest lines were not dropped";
    EXPECT_LE(oldest.back(), older.front());
    EXPECT_LE(older.back(), newest.front());
    EXPECT_EQ(newest.back(), kBodies - 1);
    std::vector<std::string> lines = Texts(run.Log());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"RecvLumoDataThread out", "etft exit ok"}));
}

TEST(Faults, ALogThatCannotBeWrittenDoesNotStopForwarding) {
    struct Case {
        const char* name;
        std::function<void(const BridgeRun&)> breakLog;
    };
    const Case cases[] = {
        {"a file where the log folder should be",
         [](const BridgeRun& run) {
             std::filesystem::create_directories(run.LogDirectory().parent_path());
             std::ofstream(run.LogDirectory()) << "not a folder\n";
         }},
        {"a log on a full disk",
         [](const BridgeRun& run) {
             std::filesystem::create_directories(run.LogDirectory());
             std::filesystem::create_symlink("/dev/full", run.LogFile());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UdpSink osc, driver;
        BridgeRun run;
        c.breakLog(run);
        run.WriteIni(PortsIni(osc.Port(), driver.Port(), FreeUdpPort(), 0, /*loglevel=*/0));
        run.StartSteamVr();
        run.Start({"-lumo"});
        ASSERT_TRUE(ForwardsTo(driver, DriverPacket()));
        ASSERT_TRUE(ForwardsTo(osc, NumberedFacePacket(-1)));

        // Every trace line fails to be written; the bridge gets slower, but it must not stop.
        constexpr int kCount = 2000;
        {
            const auto numbers = SendInStep(driver, kCount, /*faceEvery=*/1);
            EXPECT_EQ(numbers, Range(0, kCount)) << Gaps(numbers, 0, kCount);
        }
        {
            const auto numbers = ReceiveNumbers(osc, kCount);
            EXPECT_EQ(numbers, Range(0, kCount)) << Gaps(numbers, 0, kCount);
        }
        run.StopSteamVr();
        EXPECT_EQ(run.Wait(), 0);
    }
}

}  // namespace
}  // namespace bridge::fixtures
