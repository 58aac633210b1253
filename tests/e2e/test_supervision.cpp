// The bridge beside SteamVR: receiving while the server runs, and every way of shutting down.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "e2e/bridge_run.h"
#include "support/udp_sink.h"

namespace bridge::fixtures {
namespace {

constexpr int kTrackingPort = 29765;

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
    // The receiver logs its last line after its finished signal, which lets the main thread log
    // "etft exit ok": those two may come in either order.
    auto lines = LinesAfterStartUp(run);
    ASSERT_EQ(lines.size(), 5u);
    std::sort(lines.begin() + 3, lines.end());
    EXPECT_EQ(lines,
              (std::vector<std::string>{"RecvLumoDataThread running", "steamvr is not running",
                                        "etft exit", "RecvLumoDataThread out", "etft exit ok"}));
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
        // watch pause, so the receiver's last line can fall anywhere among the exit lines.
        auto lines = LinesAfterStartUp(signalled);
        EXPECT_EQ(std::erase(lines, "RecvLumoDataThread out"), 1u);
        EXPECT_EQ(lines, (std::vector<std::string>{"RecvLumoDataThread running", "etft exit",
                                                   "etft exit ok"}));
    }
}

TEST_F(Supervision, SignalBeforeTheReceiverStartsStillEndsInOrder) {
    if (!run.StopsOnSignals()) GTEST_SKIP() << "no signal reaches this target's shutdown";
    run.StartSteamVr();
    StartBridge();
    // The command line has been answered; the receiver starts only after the 200 ms delay.
    ASSERT_TRUE(WaitUntil([&] { return run.Output().find("start up lumo mode") != std::string::npos; }));
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(std::chrono::seconds(5)), 0);
    const auto lines = LinesAfterStartUp(run);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "steamvr is not running"), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "etft exit"), 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "etft exit ok");
}

TEST_F(Supervision, SteamVrStartedAfterTheBridgeIsTooLate) {
    StartBridge();
    EXPECT_EQ(run.Wait(std::chrono::seconds(5)), 0);
    EXPECT_EQ(LinesAfterStartUp(run),
              (std::vector<std::string>{"steamvr is not running", "etft exit", "etft exit ok"}));
}

}  // namespace
}  // namespace bridge::fixtures
