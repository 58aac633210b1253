#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/game_standin.h"

// A forger of answers to avatar discovery's queries, run as a child process; DISCOVERY_FORGER
// names the script.
namespace bridge::fixtures {

// A program on the same machine that hears the bridge's query on the group and answers it as
// tools/discovery_forger.py's `mode` says.
class Forger {
public:
    Forger(const std::filesystem::path& folder, const std::string& mode,
           const std::vector<std::string>& options = {})
        : folder_(folder) {
        std::filesystem::create_directories(folder_);
        std::vector<std::string> command = {"/usr/bin/python3", DISCOVERY_FORGER,
                                            "--mode",           mode,
                                            "--events",         (folder_ / "events.txt").string()};
        command.insert(command.end(), options.begin(), options.end());
        process_ = std::make_unique<ChildProcess>(
            command, LaunchOptions{folder_, {}, folder_ / "forger.txt"});
        const ReadyLine ready = WaitForReadyLine(folder_ / "forger.txt", std::chrono::seconds(20));
        EXPECT_TRUE(ready.port) << ready.output;
        if (ready.port) port_ = *ready.port;
    }
    ~Forger() {
        process_->Signal(SIGTERM);
        process_->Wait(std::chrono::seconds(10));
    }
    int Port() const { return port_; }
    std::vector<std::string> Events() const { return EventLines(folder_); }
    std::size_t Count(const std::string& start) const { return CountStarting(Events(), start); }
    // The ID of each of the bridge's queries it heard, in order, once each (a query goes out of
    // every interface).
    std::vector<int> QueryIds() const {
        static const std::regex kQuery(R"(^query \S+ id (\d+)$)");
        std::vector<int> ids;
        for (const std::string& line : Events()) {
            std::smatch match;
            if (std::regex_match(line, match, kQuery) &&
                (ids.empty() || ids.back() != std::stoi(match[1]))) {
                ids.push_back(std::stoi(match[1]));
            }
        }
        return ids;
    }

private:
    std::filesystem::path folder_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

}  // namespace bridge::fixtures
