#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge_run.h"
#include "support/face_bundles.h"
#include "support/oscdump_run.h"
#include "support/udp_sink.h"
#include "support/wait_until.h"

namespace bridge::fixtures {

// The bridge with oscdump where it sends OSC, and a face stream that the test drives.
class DiscoveryRun {
public:
    // The face it sends. JawOpen 0.6 with bits 1, 2, 4: k = floor(0.6 * 8) = 4.
    // JawX = JawRight - JawLeft = -0.5: k = 4 and Negative. EyeLeftX = EyeLookIn_L - EyeLookOut_L
    // = 0.25.
    inline static const std::map<std::string, float> kFaceWeights = {
        {"JawOpen", 0.6f}, {"JawLeft", 0.5f}, {"EyeLookIn_L", 0.25f}};

    explicit DiscoveryRun(const std::string& ini = "", const std::string& mode = "-lumo")
        : bridge_(ini, mode) {}
    ~DiscoveryRun() {
        bridge_.Stop();
        const std::vector<LogLine> log = Run().Log();
        // Discovery ends before the exit lines: none of its lines follows them.
        const auto exit = std::find_if(
            log.begin(), log.end(), [](const LogLine& line) { return line.text == "etft exit"; });
        if (exit == log.end()) {
            std::string lines;
            for (const LogLine& line : log) lines += line.level + " " + line.text + "\n";
            ADD_FAILURE() << "no exit line in the log:\n" << lines;
        }
        for (auto line = exit; line != log.end(); ++line) {
            EXPECT_FALSE(line->text.find("VRChat") != std::string::npos ||
                         line->text.starts_with("avatar "))
                << line->text;
        }
    }

    // Sends a face every 20 ms until `condition` holds or `timeout` passes.
    template <typename Condition>
    bool FacesUntil(Condition condition, std::chrono::milliseconds timeout) {
        const Datagram face = FaceByName(kFaceWeights);
        return WaitUntil(
            [&] {
                SendDatagram(29765, face);
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
                return condition();
            },
            timeout);
    }
    // The last message to `address` that oscdump has written.
    std::optional<DumpedMessage> Last(const std::string& address) const {
        const auto messages = bridge_.Dumped();
        for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
            if (message->address == address) return *message;
        }
        return std::nullopt;
    }
    bool Dumped(const std::string& address) const { return Last(address).has_value(); }
    bool DumpedUnder(const std::string& prefix) const {
        const auto messages = bridge_.Dumped();
        return std::any_of(messages.begin(), messages.end(), [&](const DumpedMessage& message) {
            return message.address.starts_with(prefix);
        });
    }
    std::size_t LogCount(const std::string& start) const {
        const auto log = Run().Log();
        return static_cast<std::size_t>(std::count_if(
            log.begin(), log.end(), [&](const LogLine& l) { return l.text.starts_with(start); }));
    }
    BridgeRun& Run() { return bridge_.Run(); }
    const BridgeRun& Run() const { return bridge_.Run(); }
    // Whether any log line holds `text`.
    bool LogMentions(const std::string& text) const {
        const auto log = Run().Log();
        return std::any_of(log.begin(), log.end(), [&](const LogLine& line) {
            return line.text.find(text) != std::string::npos;
        });
    }
    void ClearDump() { std::ofstream(Run().Root() / "oscdump.txt", std::ios::trunc); }
    std::size_t DumpSize() const { return bridge_.Dumped().size(); }
    // The messages to `address` that oscdump has written.
    std::size_t DumpCount(const std::string& address) const {
        const auto messages = bridge_.Dumped();
        return static_cast<std::size_t>(std::count_if(
            messages.begin(), messages.end(),
            [&](const DumpedMessage& message) { return message.address == address; }));
    }

private:
    OscdumpRun bridge_;
};

}  // namespace bridge::fixtures
