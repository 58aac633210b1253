#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "support/bridge_run.h"
#include "support/child_process.h"
#include "support/osc_dump.h"
#include "support/udp_sink.h"
#include "support/wait_until.h"

namespace bridge::fixtures {

// A bridge started with `ini` (plus the ports below) in -lumo mode beside the stand-in SteamVR,
// with liblo's oscdump listening where the bridge sends OSC.
class OscdumpRun {
public:
    // `mode`: the bridge's command line mode.
    explicit OscdumpRun(const std::string& ini, const std::string& mode = "-lumo")
        : oscPort_(FreeUdpPort()),
          oscdump_({"oscdump", "-L", std::to_string(oscPort_)},
                   {run_.Root(), {}, run_.Root() / "oscdump.txt"}) {
        run_.WriteIni("[Function]\noscport=" + std::to_string(oscPort_) +
                      "\ndriverport=" + std::to_string(driver_.Port()) + "\n" + ini);
        run_.StartSteamVr();
        run_.Start({mode});
    }
    ~OscdumpRun() { Stop(); }

    // Ends SteamVR's stand-in and waits for the bridge to follow; later calls do nothing.
    void Stop() {
        if (stopped_) return;
        stopped_ = true;
        run_.StopSteamVr();
        EXPECT_EQ(run_.Wait(), 0);
    }

    // Sends `face` until oscdump has written at least `count` messages (oscdump and the bridge
    // start in parallel); what it has written by then.
    std::vector<DumpedMessage> DumpAfterSending(const Datagram& face, std::size_t count) {
        std::vector<DumpedMessage> messages;
        WaitUntil(
            [&] {
                SendDatagram(29765, face);
                messages = Dumped();
                return messages.size() >= count;
            },
            std::chrono::seconds(10));
        return messages;
    }
    // What oscdump has written so far.
    std::vector<DumpedMessage> Dumped() const {
        return ParseDump(ReadFile(run_.Root() / "oscdump.txt"));
    }

    BridgeRun& Run() { return run_; }
    const BridgeRun& Run() const { return run_; }
    int OscPort() const { return oscPort_; }
    int DriverPort() const { return driver_.Port(); }

private:
    BridgeRun run_;
    UdpSink driver_;
    int oscPort_;
    ChildProcess oscdump_;
    bool stopped_ = false;
};

}  // namespace bridge::fixtures
