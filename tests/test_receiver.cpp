#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "support/receiver_rig.h"
#include "support/recording_log.h"
#include "support/udp_sink.h"
#include "support/wait_until.h"
#include "tools/tracking_packets.h"
#include "tracking/packet_listener.h"
#include "tracking/receiver_thread.h"

namespace bridge::tracking {
namespace {

using fixtures::Datagram;
using fixtures::ReceiverRig;
using fixtures::RecordingLog;
using fixtures::UdpSink;

Datagram DriverPacket(int size) {
    Datagram bytes(static_cast<std::size_t>(size), '\x42');
    bytes[0] = 0x13;
    bytes[1] = 0x33;
    bytes[2] = wire::kDriverPacket;
    return bytes;
}

// Two threads hand the turn back and forth through a pair of events, as the supervisor and the
// receiver do at start and at the end. A wake-up lost between a waiter's check and its sleep
// leaves both threads waiting for good; the test then frees them and fails.
TEST(ReceiverEvent, NoSignalIsLostWhenSignalAndWaitRace) {
    constexpr int kRounds = 20000;
    ReceiverEvent toPartner, toMain;
    std::atomic<int> roundsDone{0}, threadsEnded{0};
    std::atomic<bool> stuck{false};
    std::jthread partner([&] {
        for (int i = 0; i < kRounds && !stuck.load(); ++i) {
            toPartner.Wait();
            toMain.Signal();
        }
        ++threadsEnded;
    });
    std::jthread main([&] {
        for (int i = 0; i < kRounds && !stuck.load(); ++i) {
            toPartner.Signal();
            toMain.Wait();
            roundsDone.store(i + 1);
        }
        ++threadsEnded;
    });
    const bool finished =
        fixtures::WaitUntil([&] { return threadsEnded.load() == 2; }, std::chrono::seconds(60));
    if (!finished) {
        stuck.store(true);
        fixtures::WaitUntil([&] {
            toPartner.Signal();
            toMain.Signal();
            return threadsEnded.load() == 2;
        });
    }
    EXPECT_TRUE(finished) << "stuck after " << roundsDone.load() << " of " << kRounds << " rounds";
}

TEST(Receiver, ForwardsWhatArrivesAndEndsOnABreakWhileIdle) {
    ReceiverRig rig;
    ASSERT_NE(rig.Port(), 0);
    const Datagram packet = DriverPacket(100);
    fixtures::SendDatagram(rig.Port(), packet);
    EXPECT_EQ(rig.driver.Receive(), packet);

    rig.Stop();
    EXPECT_TRUE(rig.link.keepRunning);
    const auto texts = rig.log.sink->Texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "RecvLumoDataThread running");
    EXPECT_TRUE(texts[1].starts_with("tracking data arriving from 127.0.0.1:")) << texts[1];
    EXPECT_EQ(texts[2], "RecvLumoDataThread out");
}

TEST(Receiver, OversizeDatagramsAreSkippedWholeNotForwardedCut) {
    ReceiverRig rig;
    fixtures::SendDatagram(rig.Port(), DriverPacket(5000));
    fixtures::SendDatagram(rig.Port(), DriverPacket(4099));
    fixtures::SendDatagram(rig.Port(), DriverPacket(4098));
    fixtures::SendDatagram(rig.Port(), Datagram{});
    fixtures::SendDatagram(rig.Port(), DriverPacket(100));

    const auto forwarded = rig.driver.Drain(std::chrono::milliseconds(300));
    ASSERT_EQ(forwarded.size(), 2u);
    EXPECT_EQ(forwarded[0].size(), 4098u);
    EXPECT_EQ(forwarded[1].size(), 100u);
}

class IgnoringListener : public PacketListener {
    void ProcessPacket(const char*, int, const IpEndpointName&) override {}
};

TEST(Receiver, TakenPortClearsKeepRunningAndGivesBothSignals) {
    // Another program holding the port on all interfaces, as a second bridge would.
    IgnoringListener ignoring;
    platform::ReceiveSocket holder(0, &ignoring);
    ASSERT_TRUE(holder.IsBound());

    ReceiverRig rig(holder.LocalPort());
    rig.link.receiverEvent.Wait();  // finished, without any break
    // The finished signal is the thread's last act: what the supervisor logs after it follows
    // every line of the thread.
    EXPECT_FALSE(rig.link.keepRunning);
    EXPECT_EQ(rig.log.sink->Texts().back(), "RecvLumoDataThread out");
    rig.thread.join();

    EXPECT_FALSE(rig.link.keepRunning);
    EXPECT_FALSE(rig.link.activeReceiveSocket.load()->IsBound());
    EXPECT_EQ(rig.log.sink->Lines(), (std::vector<fixtures::LogLine>{
                                         {spdlog::level::critical, "RecvLumoDataThread running"},
                                         {spdlog::level::err, "29765 port is occupy"},
                                         {spdlog::level::critical, "RecvLumoDataThread out"}}));
    // The socket outlives the thread, so a late break is harmless.
    rig.link.activeReceiveSocket.load()->AsynchronousBreak();
}

TEST(Receiver, BreakGivenBeforeTheLoopRunsIsNotLost) {
    UdpSink sink;
    RecordingLog log;
    LumoDataPacketListener listener({sink.Port(), sink.Port(), sink.Port(), 0, false}, log.logger);
    platform::ReceiveSocket socket(0, &listener);
    ASSERT_TRUE(socket.IsBound());
    socket.AsynchronousBreak();
    socket.Run();  // returns at once instead of waiting for a datagram
}

// A timer that counts its wakes and asks for the next one `interval` later, `wakes` times.
class CountingTimer : public platform::ReceiveTimer {
public:
    CountingTimer(std::chrono::milliseconds interval, int wakes)
        : interval_(interval), wakesAsked_(wakes) {}
    Clock::time_point OnWake(Clock::time_point now) override {
        const int woken = ++wakes;
        return woken <= wakesAsked_ ? now + interval_ : kNever;
    }
    std::atomic<int> wakes{0};

private:
    std::chrono::milliseconds interval_;
    int wakesAsked_;
};

// Runs a socket's receive loop on a thread of its own until the rig ends.
struct LoopRig {
    explicit LoopRig(platform::ReceiveTimer& timer, PacketListener& listener)
        : socket(0, &listener, platform::ReceiveSocket::Interfaces::kLoopback) {
        socket.SetTimer(&timer);
        thread = std::thread([this] { socket.Run(); });
    }
    ~LoopRig() {
        socket.AsynchronousBreak();
        thread.join();
    }
    platform::ReceiveSocket socket;
    std::thread thread;
};

TEST(ReceiveLoop, WithNoWakeAskedForAnIdleLoopIsNeverWoken) {
    IgnoringListener ignoring;
    CountingTimer timer(std::chrono::milliseconds(0), 0);
    LoopRig rig(timer, ignoring);
    ASSERT_TRUE(fixtures::WaitUntil([&] { return timer.wakes.load() == 1; }));  // the start
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(timer.wakes.load(), 1);
}

TEST(ReceiveLoop, WakesTheTimerWhenAskedWithoutAnyDatagramAndThenRestsAgain) {
    IgnoringListener ignoring;
    CountingTimer timer(std::chrono::milliseconds(30), 4);
    LoopRig rig(timer, ignoring);
    EXPECT_TRUE(fixtures::WaitUntil([&] { return timer.wakes.load() == 5; }))
        << timer.wakes.load() << " wakes";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(timer.wakes.load(), 5);
}

// A listener that asks for a wake at once for every datagram, as the monitor does when data
// starts to flow after a silence.
class WakingListener : public PacketListener {
public:
    void ProcessPacket(const char*, int, const IpEndpointName&) override {
        socket->WakeBy(platform::ReceiveTimer::Clock::now());
    }
    platform::ReceiveSocket* socket = nullptr;
};

TEST(ReceiveLoop, AWakeAskedForByTheListenerComesRightAfterTheDatagram) {
    WakingListener listener;
    CountingTimer timer(std::chrono::milliseconds(0), 0);
    LoopRig rig(timer, listener);
    listener.socket = &rig.socket;
    ASSERT_TRUE(fixtures::WaitUntil([&] { return timer.wakes.load() == 1; }));
    fixtures::SendDatagram(rig.socket.LocalPort(), DriverPacket(100));
    EXPECT_TRUE(fixtures::WaitUntil([&] { return timer.wakes.load() == 2; }));
}

TEST(ReceiveLoop, ALoopbackSocketStillHoldsItsPortAgainstOneOnAllInterfaces) {
    IgnoringListener ignoring;
    // A second bridge with allowremote=1 beside one with 0 must find the port taken.
    platform::ReceiveSocket loopback(0, &ignoring, platform::ReceiveSocket::Interfaces::kLoopback);
    ASSERT_TRUE(loopback.IsBound());
    platform::ReceiveSocket all(loopback.LocalPort(), &ignoring);
    EXPECT_FALSE(all.IsBound()) << "all interfaces were bound beside a loopback socket";
    EXPECT_TRUE(all.PortTaken()) << all.FailureReason();
}

TEST(ReceiveLoop, ALoopbackSocketFindsThePortTakenByAPlainSocketOnAllInterfaces) {
    // Another program's socket on all interfaces, bound without options, would otherwise lose
    // its loopback datagrams to the bridge.
    fixtures::UdpSink other(0, fixtures::UdpSink::Interfaces::kAll);
    IgnoringListener ignoring;
    platform::ReceiveSocket loopback(other.Port(), &ignoring,
                                     platform::ReceiveSocket::Interfaces::kLoopback);
    EXPECT_FALSE(loopback.IsBound()) << "127.0.0.1 was bound beside a socket on all interfaces";
    EXPECT_TRUE(loopback.PortTaken()) << loopback.FailureReason();
}

// The counts of every status line in `texts`, summed key by key.
std::map<std::string, std::uint64_t> SumStatusLines(const std::vector<std::string>& texts,
                                                    int& lines) {
    std::map<std::string, std::uint64_t> sums;
    lines = 0;
    static const std::regex kPair(R"((\w+)=(\d+))");
    for (const std::string& text : texts) {
        if (!text.starts_with("status ")) continue;
        ++lines;
        for (std::sregex_iterator it(text.begin(), text.end(), kPair), end; it != end; ++it) {
            sums[(*it)[1]] += std::stoull((*it)[2]);
        }
    }
    return sums;
}

TEST(Receiver, StatusLinesCountWhatArrivedWasRejectedAndWasSent) {
    ReceiverRig rig(0, /*statusInterval=*/1);
    const Datagram face = tools::MakeFacePacket(std::vector<float>(72, 0.25f), true);
    const Datagram body = tools::MakeBodyPacket(std::vector<std::int32_t>{1, 2});
    Datagram badMagic = DriverPacket(100);
    badMagic[0] = 0x14;
    Datagram shortFace = DriverPacket(500);
    shortFace[2] = wire::kFacePacket;
    const auto send = [&](const Datagram& bytes, int times) {
        for (int i = 0; i < times; ++i) fixtures::SendDatagram(rig.Port(), bytes);
    };
    send(face, 3);
    send(shortFace, 1);
    send(body, 2);
    send(DriverPacket(100), 4);
    send(DriverPacket(7000), 2);
    send(badMagic, 5);
    send(DriverPacket(16), 6);
    const std::map<std::string, std::uint64_t> expected = {{"face", 4},
                                                           {"body", 2},
                                                           {"other", 4},
                                                           {"rejected_sender", 0},
                                                           {"rejected_header", 11},
                                                           {"rejected_facelen", 1},
                                                           {"rejected_oversize", 2},
                                                           {"sent_osc", 3},
                                                           {"sent_driver", 6},
                                                           {"sent_third", 0},
                                                           {"send_errors", 0},
                                                           {"avatar_params", 0},
                                                           {"sent_avatar", 0}};
    std::map<std::string, std::uint64_t> sums;
    int lines = 0;
    EXPECT_TRUE(fixtures::WaitUntil(
        [&] {
            sums = SumStatusLines(rig.log.sink->Texts(), lines);
            return sums == expected;
        },
        std::chrono::seconds(5)))
        << ::testing::PrintToString(sums);
    EXPECT_GE(lines, 1);
}

TEST(Receiver, ErrorLinesAreKeptToTenASecondPerKindAndTheRestAreCounted) {
    ReceiverRig rig;
    Datagram badMagic = DriverPacket(100);
    badMagic[1] = 0x00;
    constexpr int kEach = 300;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kEach; ++i) {
        fixtures::SendDatagram(rig.Port(), badMagic);
        fixtures::SendDatagram(rig.Port(), DriverPacket(10));
    }
    // Every datagram is either written about or counted in a line of its own kind.
    const auto accounted = [&](const std::string& kind, int& written) {
        const std::regex countLine("^" + kind + R"(: (\d+) more in the last second, not logged$)");
        written = 0;
        int counted = 0;
        for (const std::string& text : rig.log.sink->Texts()) {
            std::smatch match;
            if (text == kind) ++written;
            if (std::regex_match(text, match, countLine)) counted += std::stoi(match[1]);
        }
        return written + counted;
    };
    int headLines = 0, lenLines = 0;
    EXPECT_TRUE(fixtures::WaitUntil(
        [&] {
            return accounted("error msg head", headLines) == kEach &&
                   accounted("error msg len", lenLines) == kEach;
        },
        std::chrono::seconds(5)));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count();
    EXPECT_GE(headLines, 10);
    EXPECT_LE(headLines, 10 * (seconds + 1));
    EXPECT_GE(lenLines, 10);
    EXPECT_LE(lenLines, 10 * (seconds + 1));
}

TEST(Receiver, ADestinationOnItsOwnPortOrOnPortZeroIsRefusedAndTheRestWork) {
    // The own port here is a sink's, so that anything sent there would be seen.
    UdpSink own, third;
    RecordingLog log(spdlog::level::info);
    LumoDataPacketListener listener({own.Port() + 65536, 65536, third.Port(), 5, false},
                                    log.logger);
    listener.OpenSenders(own.Port());
    const Datagram packet = DriverPacket(100);
    listener.ProcessPacket(packet.data(), 100, IpEndpointName(0x7F000001, 40000));

    EXPECT_EQ(third.Drain(), std::vector<Datagram>{packet});
    EXPECT_TRUE(own.Drain().empty());
    const std::string port = std::to_string(own.Port());
    EXPECT_EQ(
        log.sink->Lines(),
        (std::vector<fixtures::LogLine>{
            {spdlog::level::err, "oscport " + std::to_string(own.Port() + 65536) + " gives port " +
                                     port +
                                     ", the bridge's own receive port: nothing will be "
                                     "sent there"},
            {spdlog::level::err, "driverport 65536 gives port 0: nothing will be sent there"}}));
}

TEST(Receiver, OnlyDestinationsTheMergetypeSendsToAreSpokenOfYetNoneMayBeTheOwnPort) {
    UdpSink own, osc, driver, third;
    const std::string ownPortLine = " gives port " + std::to_string(own.Port()) +
                                    ", the bridge's own receive port: nothing will be sent there";
    struct Case {
        std::int32_t mergetype, oscport, thirdport;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {0, osc.Port(), 65536, {}},
        {3, osc.Port(), 0, {}},
        {5, 65536, third.Port(), {}},
        {6, 0, third.Port(), {}},
        {0, osc.Port(), own.Port(), {"thirdport " + std::to_string(own.Port()) + ownPortLine}},
        {6, own.Port(), third.Port(), {"oscport " + std::to_string(own.Port()) + ownPortLine}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mergetype " << c.mergetype << ", oscport "
                                          << c.oscport << ", thirdport " << c.thirdport);
        RecordingLog log(spdlog::level::info);
        LumoDataPacketListener listener({c.oscport, driver.Port(), c.thirdport, c.mergetype, false},
                                        log.logger);
        listener.OpenSenders(own.Port());
        EXPECT_EQ(log.sink->Texts(), c.lines);
    }
}

}  // namespace
}  // namespace bridge::tracking
