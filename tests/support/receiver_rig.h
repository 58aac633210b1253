#pragma once

#include <cstdint>
#include <functional>
#include <thread>

#include "support/recording_log.h"
#include "support/udp_sink.h"
#include "tracking/packet_listener.h"
#include "tracking/receiver_thread.h"

namespace bridge::fixtures {

// Runs RecvLumoDataThread on `port` (0: an ephemeral one) with a sink for each destination, and
// waits for its ready signal. `avatarLink`, when given, must outlive the rig.
class ReceiverRig {
public:
    explicit ReceiverRig(int port = 0, std::int32_t statusInterval = 60,
                         avatar::AvatarLink* avatarLink = nullptr, std::int32_t runMode = -1)
        : log(spdlog::level::info) {
        config.settings = {osc.Port(), driver.Port(), third.Port(), 0,
                           false,      false,         false,        statusInterval};
        config.settings.viveInFaceBundle = runMode == tracking::kRunModeLumoToVrc;
        config.receivePort = port;
        config.avatarLink = avatarLink;
        link.keepRunning = true;
        thread = std::thread(tracking::RecvLumoDataThread, std::cref(config), std::ref(link),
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
    tracking::ReceiverConfig config;
    tracking::ReceiverLink link;
    std::thread thread;
};

}  // namespace bridge::fixtures
