#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/recording_log.h"
#include "support/wait_until.h"
#include "support/udp_sink.h"
#include "tracking/packet_listener.h"

namespace bridge::tracking {
namespace {

using fixtures::Datagram;
using fixtures::RecordingLog;
using fixtures::UdpSink;

Datagram DriverPacket(int size) {
    Datagram bytes(static_cast<std::size_t>(size), '\x42');
    bytes[0] = 0x13;
    bytes[1] = 0x33;
    bytes[2] = kDriverPacket;
    return bytes;
}

// Runs RecvLumoDataThread on `port` and waits for its ready signal.
class ReceiverRig {
public:
    explicit ReceiverRig(int port = 0) : log(spdlog::level::info) {
        config.settings = {osc.Port(), driver.Port(), third.Port(), 0, false};
        config.receivePort = port;
        link.keepRunning = true;
        thread = std::thread(RecvLumoDataThread, std::cref(config), std::ref(link),
                             std::ref(log.logger));
        link.receiverEvent.Wait();
    }
    ~ReceiverRig() {
        if (thread.joinable()) Stop();
    }

    int Port() const { return link.activeReceiveSocket.load()->LocalPort(); }

    void Stop() {
        link.activeReceiveSocket.load()->AsynchronousBreak();
        link.receiverEvent.Wait();
        thread.join();
    }

    UdpSink osc, driver, third;
    RecordingLog log;
    ReceiverConfig config;
    ReceiverLink link;
    std::thread thread;
};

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
    const bool finished = fixtures::WaitUntil([&] { return threadsEnded.load() == 2; },
                                              std::chrono::seconds(60));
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
    rig.thread.join();

    EXPECT_FALSE(rig.link.keepRunning);
    EXPECT_FALSE(rig.link.activeReceiveSocket.load()->IsBound());
    EXPECT_EQ(rig.log.sink->Lines(),
              (std::vector<fixtures::LogLine>{{spdlog::level::critical, "RecvLumoDataThread running"},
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

}  // namespace
}  // namespace bridge::tracking
