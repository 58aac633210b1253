// The bridge beside SteamVR: receiving while the server runs, and every way of shutting down.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "support/bridge_run.h"
#include "support/tracking_stream.h"
#include "support/udp_sink.h"

namespace bridge::fixtures {
namespace {

Datagram DriverPacket() {
    Datagram bytes(100, '\x21');
    bytes[0] = 0x13;
    bytes[1] = 0x33;
    bytes[2] = 1;
    return bytes;
}

// Sends to the bridge until the driver sink sees the packet: the bridge is then receiving.
bool ReceiverForwards(UdpSink& driver) {
    return WaitUntil(
        [&] {
            SendDatagram(kTrackingPort, DriverPacket());
            return driver.Receive(std::chrono::milliseconds(20)).has_value();
        },
        std::chrono::seconds(10));
}

// The lines after start-up of a run that received until SteamVR ended. The main thread logs
// "etft exit", breaks the receive loop and logs "etft exit ok" only at the receiver's finished
// signal, which the receiver gives after its last line.
void ExpectLinesOfAnEndWithSteamVr(const BridgeRun& run) {
    EXPECT_EQ(LinesAfterStartUp(run),
              (std::vector<std::string>{"RecvLumoDataThread running", "steamvr is not running",
                                        "etft exit", "RecvLumoDataThread out", "etft exit ok"}));
}

class Supervision : public ::testing::Test {
protected:
    void StartBridge() {
        run.WriteIni("[Function]\noscport=" + std::to_string(osc.Port()) +
                     "\ndriverport=" + std::to_string(driver.Port()) +
                     "\nthirdport=" + std::to_string(third.Port()) + "\n");
        run.Start({"-lumo"});
    }

    BridgeRun run;
    UdpSink osc, driver, third;
};

TEST_F(Supervision, ReceivesWhileSteamVrRunsAndEndsSoonAfterItQuits) {
    run.StartSteamVr();
    StartBridge();
    ASSERT_TRUE(ReceiverForwards(driver));
    EXPECT_FALSE(run.Wait(std::chrono::milliseconds(300)));  // keeps running beside SteamVR

    run.StopSteamVr();
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(run.Wait(std::chrono::seconds(5)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(2));
    ExpectLinesOfAnEndWithSteamVr(run);
}

TEST_F(Supervision, TakenPortEndsTheBridgeWithoutBlamingSteamVr) {
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(kTrackingPort);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    run.StartSteamVr();
    StartBridge();
    EXPECT_EQ(run.Wait(std::chrono::seconds(5)), 0);
    ::close(holder);
    EXPECT_EQ(LinesAfterStartUp(run),
              (std::vector<std::string>{"RecvLumoDataThread running", "29765 port is occupy",
                                        "RecvLumoDataThread out", "etft exit", "etft exit ok"}));
    EXPECT_EQ(run.Output(), "start up lumo mode \n");
    EXPECT_EQ(BridgeErrorLines(run.ErrorOutput()),
              std::vector<std::string>{
                  "lumo_et_ft_bt_bridge: another program holds UDP port 29765, so the bridge "
                  "ended: end that program, then start the bridge again"});
}

TEST_F(Supervision, InterruptOrTerminateShutsTheWholeProcessDownInOrder) {
    if (!run.StopsOnSignals()) GTEST_SKIP() << "no signal reaches this target's shutdown";
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(::testing::Message() << "signal " << signal);
        BridgeRun signalled;
        signalled.StartSteamVr();
        signalled.WriteIni("[Function]\ndriverport=" + std::to_string(driver.Port()) + "\n");
        signalled.Start({"-lumo"});
        ASSERT_TRUE(ReceiverForwards(driver));

        signalled.Signal(signal);
        const auto sent = std::chrono::steady_clock::now();
        EXPECT_EQ(signalled.Wait(std::chrono::seconds(5)), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
        // The signal breaks the receive loop at once, while the main thread may still be in its
        // watch pause; either way the main thread waits for the receiver's end before its exit
        // lines.
        EXPECT_EQ(LinesAfterStartUp(signalled),
                  (std::vector<std::string>{"RecvLumoDataThread running", "RecvLumoDataThread out",
                                            "etft exit", "etft exit ok"}));
    }
}

TEST_F(Supervision, StopRequestBeforeTheReceiverStartsStillEndsInOrder) {
    run.StartSteamVr();
    StartBridge();
    // The command line has been answered; the receiver starts only after the 200 ms delay.
    ASSERT_TRUE(
        WaitUntil([&] { return run.Output().find("start up lumo mode") != std::string::npos; }));
    run.RequestStop();
    EXPECT_EQ(run.Wait(std::chrono::seconds(5)), 0);
    // On a busy machine the request may land only after the pause, once the receiver runs: then
    // its lines come first, and the exit lines after them all the same.
    const auto lines = LinesAfterStartUp(run);
    std::vector<std::string> expected;
    if (std::find(lines.begin(), lines.end(), "RecvLumoDataThread running") != lines.end()) {
        expected = {"RecvLumoDataThread running", "RecvLumoDataThread out"};
    }
    expected.insert(expected.end(), {"etft exit", "etft exit ok"});
    EXPECT_EQ(lines, expected);
}

TEST_F(Supervision, SteamVrStartedAfterTheBridgeIsTooLate) {
    StartBridge();
    EXPECT_EQ(run.Wait(std::chrono::seconds(5)), 0);
    EXPECT_EQ(LinesAfterStartUp(run),
              (std::vector<std::string>{"steamvr is not running", "etft exit", "etft exit ok"}));
}

TEST_F(Supervision, TheBridgeStaysWhileAnySteamVrServerRuns) {
    run.StartSteamVr();
    auto second = run.StartAnotherSteamVr();
    StartBridge();
    ASSERT_TRUE(ReceiverForwards(driver));

    // Whichever of the two the bridge watches, one of them ends while another runs; a third
    // comes so that the same holds when the second ends.
    run.StopSteamVr();
    EXPECT_FALSE(run.Wait(std::chrono::milliseconds(300)));
    auto third = run.StartAnotherSteamVr();
    second.reset();
    EXPECT_FALSE(run.Wait(std::chrono::milliseconds(300)));
    EXPECT_TRUE(ReceiverForwards(driver));

    third.reset();
    EXPECT_EQ(run.Wait(std::chrono::seconds(5)), 0);
    ExpectLinesOfAnEndWithSteamVr(run);
}

TEST_F(Supervision, ASecondStartKeepsTheRunningBridgesLogAndAddsItsOwnLines) {
    run.StartSteamVr();
    StartBridge();
    ASSERT_TRUE(ReceiverForwards(driver));
    const std::vector<LogLine> written = run.Log();

    std::string helpErrors, lumoErrors;
    EXPECT_EQ(run.RunAnotherStart({"-help"}, &helpErrors), 0);
    EXPECT_EQ(run.RunAnotherStart({"-lumo"}, &lumoErrors), 0);  // finds the port taken and ends
    EXPECT_TRUE(ReceiverForwards(driver));
    EXPECT_EQ(BridgeErrorLines(helpErrors), std::vector<std::string>{});
    EXPECT_EQ(BridgeErrorLines(lumoErrors),
              std::vector<std::string>{
                  "lumo_et_ft_bt_bridge: another bridge already runs and holds port 29765, so "
                  "this one ended: the running one goes on; to start anew, end it first"});

    const std::vector<LogLine> log = run.Log();
    ASSERT_GE(log.size(), written.size());
    EXPECT_TRUE(std::equal(written.begin(), written.end(), log.begin()));
    const auto texts = Texts(log);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "lumo_et_ft_bt_bridge start up"), 3);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "29765 port is occupy"), 1);
    EXPECT_FALSE(std::filesystem::exists(run.LogDirectory() / "lumo_et_ft_bt_bridge.1.log"));

    run.StopSteamVr();
    EXPECT_EQ(run.Wait(std::chrono::seconds(5)), 0);
    // The second -lumo start's exit lines, then the running bridge's own.
    const auto atTheEnd = Texts(run.Log());
    EXPECT_EQ(std::count(atTheEnd.begin(), atTheEnd.end(), "etft exit ok"), 2);
}

TEST_F(Supervision, AskingTheProgramToCloseOrEndingTheSessionStopsItInOrder) {
    if (!run.ClosesOnRequest()) GTEST_SKIP() << "this target stops on signals instead";
    for (const bool endSession : {false, true}) {
        SCOPED_TRACE(endSession ? "end of the session" : "close request");
        BridgeRun closed;
        closed.StartSteamVr();
        closed.WriteIni("[Function]\ndriverport=" + std::to_string(driver.Port()) + "\n");
        closed.Start({"-lumo"});
        ASSERT_TRUE(ReceiverForwards(driver));

        if (endSession) {
            closed.EndSession();
        } else {
            closed.AskToClose();
        }
        const auto exitCode = closed.Wait(std::chrono::seconds(10));
        ASSERT_TRUE(exitCode) << ::testing::PrintToString(LinesAfterStartUp(closed));
        // The system ends the process itself once the session's end has been handled.
        if (!endSession) {
            EXPECT_EQ(exitCode, 0);
        }
        auto lines = LinesAfterStartUp(closed);
        if (endSession) {
            // Logging off may end SteamVR's server first, and then the receiver's last line
            // follows "etft exit" as at SteamVR's end.
            std::erase(lines, "steamvr is not running");
            EXPECT_EQ(std::erase(lines, "RecvLumoDataThread out"), 1u);
            EXPECT_EQ(lines, (std::vector<std::string>{"RecvLumoDataThread running", "etft exit",
                                                       "etft exit ok"}));
        } else {
            EXPECT_EQ(lines, (std::vector<std::string>{"RecvLumoDataThread running",
                                                       "RecvLumoDataThread out", "etft exit",
                                                       "etft exit ok"}));
        }
    }
}

#ifdef NO_PIDFD_OPEN_LIBRARY
TEST_F(Supervision, WhereSteamVrCannotBeWaitedOnItIsLookedForAsBefore) {
    if (!run.StopsOnSignals()) GTEST_SKIP() << "the stand-in library is for the native program";
    run.StartSteamVr();
    run.WriteIni("[Function]\ndriverport=" + std::to_string(driver.Port()) + "\nloglevel=1\n");
    // The library makes pidfd_open fail as on a kernel without it.
    run.Start({"-lumo"}, {{"LD_PRELOAD", NO_PIDFD_OPEN_LIBRARY},
                          {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    ASSERT_TRUE(ReceiverForwards(driver));

    run.StopSteamVr();
    EXPECT_EQ(run.Wait(std::chrono::seconds(5)), 0);
    EXPECT_EQ(
        LinesAfterStartUp(run),
        (std::vector<std::string>{
            "RecvLumoDataThread running",
            "steamvr cannot be waited on, looking for it every 250 ms: pidfd_open: "
            "Function not implemented",
            "steamvr is not running", "etft exit", "RecvLumoDataThread out", "etft exit ok"}));
}
#endif

}  // namespace
}  // namespace bridge::fixtures
