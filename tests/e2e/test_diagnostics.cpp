// What the log tells a user: whether tracking data flows, what was sent, which destination does
// not listen, and what is misconfigured; and the faults found on the way (a destination that is
// the bridge itself, a flood of bad datagrams, remote senders on all interfaces).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "support/bridge_run.h"
#include "support/face_bundles.h"
#include "support/tracking_stream.h"

namespace bridge::fixtures {
namespace {

using namespace std::chrono_literals;

std::string Ini(const std::map<std::string, int>& values) {
    std::string ini = "[Function]\n";
    for (const auto& [key, value] : values) ini += key + "=" + std::to_string(value) + "\n";
    return ini;
}

std::size_t CountLines(const BridgeRun& run, const std::string& text) {
    std::size_t count = 0;
    for (const LogLine& line : run.Log()) count += line.text == text;
    return count;
}

bool LogHasLineStartingWith(const BridgeRun& run, const std::string& start) {
    for (const LogLine& line : run.Log()) {
        if (line.text.starts_with(start)) return true;
    }
    return false;
}

// The CPU time the process has used, from /proc; only for a program that runs natively.
std::chrono::milliseconds CpuTime(pid_t pid) {
    std::istringstream stat(ReadFile("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    // The name (field 2) holds no blanks here; utime and stime are fields 14 and 15, in ticks.
    long ticks = 0;
    for (int i = 1; i <= 15 && stat >> field; ++i) {
        if (i >= 14) ticks += std::stol(field);
    }
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

TEST(Diagnostics, ADestinationOnTheBridgesOwnPortIsRefusedAndNoDatagramCircles) {
    struct Case {
        const char* key;
        int mergetype;
        bool watchThird;  // else the driver port shows how often a datagram went round
    };
    for (const Case& c :
         {Case{"driverport", 5, true}, Case{"thirdport", 5, false}, Case{"oscport", 0, false}}) {
        SCOPED_TRACE(c.key);
        UdpSink watched;
        std::map<std::string, int> values = {{"oscport", FreeUdpPort()},
                                             {"driverport", FreeUdpPort()},
                                             {"thirdport", FreeUdpPort()},
                                             {"mergetype", c.mergetype}};
        values[c.watchThird ? "thirdport" : "driverport"] = watched.Port();
        values[c.key] = kTrackingPort;
        BridgeRun run;
        run.WriteIni(Ini(values));
        run.StartSteamVr();
        run.Start({"-lumo"});
        const std::string refusal = std::string(c.key) +
                                    " 29765 gives port 29765, the bridge's own receive port: "
                                    "nothing will be sent there";
        ASSERT_TRUE(WaitUntil([&] { return run.LogHas(refusal); }, 20s));

        const auto cpuBefore = run.StopsOnSignals() ? CpuTime(run.Pid()) : 0ms;
        SendDatagram(kTrackingPort, NumberedFacePacket(1));
        SendDatagram(kTrackingPort, DriverPacket());
        // Each datagram goes out once (under mergetype 5 both go to the third port); one that
        // came back would be forwarded again and again.
        EXPECT_EQ(watched.Drain(1s).size(), c.watchThird ? 2u : 1u);
        if (run.StopsOnSignals()) {
            EXPECT_LT(CpuTime(run.Pid()) - cpuBefore, 300ms) << "the bridge kept busy";
        }
        run.StopSteamVr();
        EXPECT_EQ(run.Wait(), 0);
        EXPECT_EQ(CountLines(run, refusal), 1u);
        EXPECT_EQ(CountLines(run, "error msg head"), 0u) << "a bundle came back to the bridge";
    }
}

TEST(Diagnostics, AFloodOfBadDatagramsLeavesTheStartUpLinesAndAFewLinesASecond) {
    UdpSink osc, driver;
    BridgeRun run;
    run.WriteIni(Ini({{"oscport", osc.Port()}, {"driverport", driver.Port()}}));
    run.StartSteamVr();
    run.Start({"-lumo"});
    ASSERT_TRUE(ForwardsTo(driver, DriverPacket()));

    Datagram badMagic = DriverPacket();
    badMagic[0] = 0x31;
    const Datagram tooShort(16, '\x13');
    constexpr int kEach = 50000;
    const auto started = std::chrono::steady_clock::now();
    {
        const UdpSource source(kTrackingPort);
        for (int i = 0; i < kEach; ++i) {
            source.Send(badMagic);
            source.Send(tooShort);
        }
    }
    // The count lines of the last second come a second after it began.
    const auto countLine = [](const std::string& kind) {
        return std::regex("^" + kind + R"(: (\d+) more in the last second, not logged$)");
    };
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto log = run.Log();
            return std::any_of(log.begin(), log.end(), [&](const LogLine& line) {
                return std::regex_match(line.text, countLine("error msg len"));
            });
        },
        10s));
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(ForwardsTo(driver, DriverPacket())) << "the bridge stopped forwarding";
    // Only now has the bridge read the whole flood: a slow bridge (under Wine, on a busy machine)
    // may still have been working through its receive buffer seconds after the last send.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count();
    run.StopSteamVr();
    EXPECT_EQ(run.Wait(), 0);

    const std::vector<LogLine> log = run.Log();
    ASSERT_GE(log.size(), StartUpLines(run).size());
    EXPECT_EQ(std::vector(log.begin(), log.begin() + static_cast<long>(StartUpLines(run).size())),
              StartUpLines(run, osc.Port(), driver.Port()));
    for (const std::string kind : {"error msg head", "error msg len"}) {
        SCOPED_TRACE(kind);
        long written = 0, counted = 0;
        for (const LogLine& line : log) {
            std::smatch match;
            if (line.text == kind) ++written;
            if (std::regex_match(line.text, match, countLine(kind))) counted += std::stol(match[1]);
        }
        EXPECT_GE(written, 10);
        EXPECT_LE(written, 10 * (seconds + 1));
        EXPECT_GT(counted, 0);
        // Datagrams the receive buffer could not hold never reached the bridge.
        EXPECT_LE(written + counted, kEach);
    }
    EXPECT_LT(std::filesystem::file_size(run.LogFile()), 64u * 1024);
}

// The local address (hex, as /proc/net/udp shows it) of every UDP socket on `port`.
std::vector<std::string> LocalAddressesOnPort(int port) {
    char portHex[8];
    std::snprintf(portHex, sizeof portHex, ":%04X", port);
    std::vector<std::string> addresses;
    std::istringstream table(ReadFile("/proc/net/udp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if (local.size() > 5 && local.ends_with(portHex)) addresses.push_back(local.substr(0, 8));
    }
    return addresses;
}

TEST(Diagnostics, TheReceiveSocketListensOnLoopbackUnlessRemoteSendersAreAllowed) {
    for (const auto& [allowremote, address] :
         {std::pair{0, "0100007F"}, std::pair{1, "00000000"}}) {
        SCOPED_TRACE(::testing::Message() << "allowremote=" << allowremote);
        UdpSink driver;
        BridgeRun run;
        run.WriteIni(Ini({{"driverport", driver.Port()}, {"allowremote", allowremote}}));
        run.StartSteamVr();
        run.Start({"-lumo"});
        ASSERT_TRUE(ForwardsTo(driver, DriverPacket()));
        EXPECT_EQ(LocalAddressesOnPort(kTrackingPort), std::vector<std::string>{address});
        run.StopSteamVr();
        EXPECT_EQ(run.Wait(), 0);
    }
}

TEST(Diagnostics, TheLogSaysWhenTrackingDataStartsToArriveAndWhenItStops) {
    UdpSink driver;
    BridgeRun run;
    run.WriteIni(Ini({{"driverport", driver.Port()}}));
    run.StartSteamVr();
    run.Start({"-lumo"});
    ASSERT_TRUE(ForwardsTo(driver, DriverPacket()));
    const std::string arriving = "tracking data arriving from 127.0.0.1:";
    ASSERT_TRUE(WaitUntil([&] { return LogHasLineStartingWith(run, arriving); }));
    // Silence from the last probe on; the line comes 5 to 6 s later.
    EXPECT_TRUE(WaitUntil([&] { return run.LogHas("no tracking data for 5 s"); }, 12s));
    ASSERT_TRUE(ForwardsTo(driver, DriverPacket()));
    run.StopSteamVr();
    EXPECT_EQ(run.Wait(), 0);

    std::vector<std::string> flow;
    for (const LogLine& line : run.Log()) {
        if (line.text.starts_with(arriving)) flow.push_back("arriving");
        if (line.text.starts_with("no tracking data")) flow.push_back(line.text);
        if (line.text.starts_with(arriving) || line.text.starts_with("no tracking data")) {
            EXPECT_EQ(line.level, "info");
        }
    }
    EXPECT_EQ(flow, (std::vector<std::string>{"arriving", "no tracking data for 5 s", "arriving"}));
}

// The number of a NumberedFacePacket, read back from the OSC bundle made of it.
std::optional<std::int32_t> BundleNumber(const Datagram& bytes) {
    if (bytes.size() < 16 || std::memcmp(bytes.data(), "#bundle", 8) != 0) return std::nullopt;
    const std::vector<ParsedMessage> messages = ParseBundle(bytes);
    if (messages.empty()) return std::nullopt;
    return static_cast<std::int32_t>(messages.front().floats.at(0));
}

TEST(Diagnostics, AnOscPortWithNobodyListeningIsWarnedOfOnceAndAListenerGetsEveryBundle) {
    const int oscPort = FreeUdpPort();
    UdpSink driver;
    BridgeRun run;
    run.WriteIni(Ini({{"oscport", oscPort}, {"driverport", driver.Port()}}));
    run.StartSteamVr();
    run.Start({"-lumo"});
    ASSERT_TRUE(ForwardsTo(driver, DriverPacket()));

    const std::string warning = "nothing listens on 127.0.0.1:" + std::to_string(oscPort) +
                                " (VRChat OSC): is VRChat running with OSC enabled?";
    const std::string again = "127.0.0.1:" + std::to_string(oscPort) +
                              " (VRChat OSC) listens again: sends have succeeded for 5 s";
    const UdpSource source(kTrackingPort);
    std::int32_t next = 0;
    // Face packets at 200 a second until `condition` holds, looked at every 20 packets.
    const auto streamUntil = [&](auto condition, std::chrono::seconds timeout) {
        return WaitUntil(
            [&] {
                for (int i = 0; i < 20; ++i) {
                    source.Send(NumberedFacePacket(next++));
                    std::this_thread::sleep_for(5ms);
                }
                return condition();
            },
            timeout);
    };
    ASSERT_TRUE(streamUntil([&] { return run.LogHas(warning); }, 10s));

    UdpSink osc(oscPort);
    const std::int32_t first = next;
    EXPECT_TRUE(streamUntil([&] { return run.LogHas(again); }, 15s));
    const std::int32_t end = next;
    std::vector<std::int32_t> numbers;
    while (const auto bytes = osc.Receive(1s)) {
        if (const auto number = BundleNumber(*bytes)) numbers.push_back(*number);
        if (!numbers.empty() && numbers.back() == end - 1) break;
    }
    // Bundles of packets sent just before the listener started may arrive too.
    ASSERT_FALSE(numbers.empty());
    EXPECT_LE(numbers.front(), first);
    std::vector<std::int32_t> expected;
    for (std::int32_t i = numbers.front(); i < end; ++i) expected.push_back(i);
    EXPECT_EQ(numbers, expected) << "bundles lost after the listener started at " << first;

    run.StopSteamVr();
    EXPECT_EQ(run.Wait(), 0);
    EXPECT_EQ(CountLines(run, warning), 1u);
    EXPECT_EQ(CountLines(run, again), 1u);
    for (const LogLine& line : run.Log()) {
        if (line.text == warning) {
            EXPECT_EQ(line.level, "warning");
        }
        if (line.text == again) {
            EXPECT_EQ(line.level, "info");
        }
    }
}

// The counts of every status line, summed key by key, and how many lines there were.
std::map<std::string, long> SumStatusLines(const BridgeRun& run, int& lines) {
    static const std::regex kPair(R"((\w+)=(\d+))");
    std::map<std::string, long> sums;
    lines = 0;
    for (const LogLine& line : run.Log()) {
        if (!line.text.starts_with("status ")) continue;
        ++lines;
        EXPECT_EQ(line.level, "info");
        for (std::sregex_iterator it(line.text.begin(), line.text.end(), kPair), end; it != end;
             ++it) {
            sums[(*it)[1]] += std::stol((*it)[2]);
        }
    }
    return sums;
}

TEST(Diagnostics, StatusLinesCountExactlyWhatWasSentAndNoneComeWhenSwitchedOff) {
    for (const int statusinterval : {1, 0}) {
        SCOPED_TRACE(::testing::Message() << "statusinterval=" << statusinterval);
        UdpSink osc, driver;
        BridgeRun run;
        run.WriteIni(Ini({{"oscport", osc.Port()},
                          {"driverport", driver.Port()},
                          {"statusinterval", statusinterval}}));
        run.StartSteamVr();
        run.Start({"-lumo"});
        // Probes until one is forwarded; each one that reached the bridge went to the driver.
        long probes = 0;
        ASSERT_TRUE(WaitUntil(
            [&] {
                SendDatagram(kTrackingPort, DriverPacket());
                return driver.Receive(50ms).has_value();
            },
            20s));
        probes = 1 + static_cast<long>(driver.Drain(200ms).size());

        Datagram badMagic = DriverPacket();
        badMagic[1] = 0x00;
        const UdpSource source(kTrackingPort);
        for (int i = 0; i < 5; ++i) source.Send(NumberedFacePacket(i));
        for (int i = 0; i < 3; ++i) source.Send(NumberedBodyPacket(i));
        for (int i = 0; i < 2; ++i) source.Send(DriverPacket());
        for (int i = 0; i < 4; ++i) source.Send(badMagic);
        source.Send(Datagram(10, '\x13'));

        const std::map<std::string, long> expected = {{"face", 5},
                                                      {"body", 3},
                                                      {"other", probes + 2},
                                                      {"rejected_sender", 0},
                                                      {"rejected_header", 5},
                                                      {"rejected_facelen", 0},
                                                      {"rejected_oversize", 0},
                                                      {"sent_osc", 5},
                                                      {"sent_driver", probes + 5},
                                                      {"sent_third", 0},
                                                      {"send_errors", 0},
                                                      {"avatar_params", 0},
                                                      {"sent_avatar", 0}};
        int lines = 0;
        if (statusinterval > 0) {
            std::map<std::string, long> sums;
            EXPECT_TRUE(WaitUntil(
                [&] {
                    sums = SumStatusLines(run, lines);
                    return sums == expected;
                },
                10s))
                << ::testing::PrintToString(sums);
        } else {
            // Long enough for several lines at the shortest interval.
            std::this_thread::sleep_for(2500ms);
            SumStatusLines(run, lines);
            EXPECT_EQ(lines, 0);
        }
        run.StopSteamVr();
        EXPECT_EQ(run.Wait(), 0);
    }
}

}  // namespace
}  // namespace bridge::fixtures
