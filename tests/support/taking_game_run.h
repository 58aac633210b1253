#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge_run.h"
#include "support/face_bundles.h"
#include "support/udp_sink.h"
#include "support/wait_until.h"

namespace bridge::fixtures {

// The bridge sending OSC to the stand-in game itself, whose tree then shows the values it took,
// and a face whose JawOpen moves all the time.
class TakingGameRun {
public:
    TakingGameRun() : oscPort_(FreeUdpPort()) {
        run_.WriteIni("[Function]\noscport=" + std::to_string(oscPort_) +
                      "\ndriverport=" + std::to_string(driver_.Port()) + "\n");
        run_.StartSteamVr();
        run_.Start({"-lumo"});
    }
    ~TakingGameRun() {
        run_.StopSteamVr();
        EXPECT_EQ(run_.Wait(), 0);
    }
    // The stand-in's arguments that make it take OSC where the bridge sends.
    std::vector<std::string> GameOptions() const {
        return {"--osc-listen", std::to_string(oscPort_), "--osc-port", std::to_string(oscPort_)};
    }
    // A face as a function of the time in seconds: weights by name.
    using Face = std::map<std::string, float> (*)(double);
    // A jaw that swings slowly, and a mouth that closes more slowly still.
    static std::map<std::string, float> Swinging(double t) {
        return {
            {"JawOpen", static_cast<float>(0.5 + 0.4 * std::sin(t * 2.0 * std::numbers::pi / 3.7))},
            {"MouthClose",
             static_cast<float>(0.5 + 0.4 * std::sin(t * 2.0 * std::numbers::pi / 7.1))}};
    }
    // Speech: bursts of a quickly moving jaw, at exactly 0 between them, and the slow mouth.
    static std::map<std::string, float> Speaking(double t) {
        const double jaw =
            std::fmod(t, 2.1) > 1.2 ? 0.0 : std::sin(2 * std::numbers::pi * t / 0.37);
        std::map<std::string, float> face = Swinging(t);
        face["JawOpen"] = static_cast<float>(std::max(0.0, 0.9 * jaw));
        return face;
    }
    // Sends `face` every 20 ms until `condition` holds or `timeout` passes.
    template <typename Condition>
    bool FacesUntil(Condition condition, std::chrono::milliseconds timeout, Face face = &Swinging) {
        return WaitUntil(
            [&] {
                const double t = std::chrono::duration<double>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
                SendDatagram(29765, FaceByName(face(t)));
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
                return condition();
            },
            timeout);
    }
    std::string OscPort() const { return std::to_string(oscPort_); }
    std::vector<LogLine> Lines(const std::string& start) const {
        std::vector<LogLine> lines;
        for (const LogLine& line : run_.Log()) {
            if (line.text.starts_with(start)) lines.push_back(line);
        }
        return lines;
    }
    BridgeRun& Run() { return run_; }

private:
    BridgeRun run_;
    UdpSink driver_;
    int oscPort_;
};

}  // namespace bridge::fixtures
