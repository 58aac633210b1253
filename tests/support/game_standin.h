#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/wait_until.h"

// The stand-in game of the avatar discovery tests, run as a child process; GAME_STANDIN names
// the script.
namespace bridge::fixtures {

// The lines of the events file a stand-in writes in `folder`.
inline std::vector<std::string> EventLines(const std::filesystem::path& folder) {
    std::vector<std::string> lines;
    std::istringstream content(ReadFile(folder / "events.txt"));
    for (std::string line; std::getline(content, line);) lines.push_back(line);
    return lines;
}

inline std::size_t CountStarting(const std::vector<std::string>& lines, const std::string& start) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& e) { return e.starts_with(start); }));
}

// What a stand-in script printed to `output` by the time it said "ready PORT", or by `limit`.
struct ReadyLine {
    std::optional<int> port;  // none when it never said so
    std::string output;
};
inline ReadyLine WaitForReadyLine(const std::filesystem::path& output,
                                  std::chrono::milliseconds limit) {
    static const std::regex kReady(R"(ready (\d+))");
    ReadyLine ready;
    std::smatch match;
    if (WaitUntil(
            [&] {
                ready.output = ReadFile(output);
                return std::regex_search(ready.output, match, kReady);
            },
            limit)) {
        ready.port = std::stoi(match[1]);
    }
    return ready;
}

// tools/game_standin.py, the stand-in game (VRChat or ChilloutVR: `--game` among `options`, which
// are more of its arguments), answering as its control file says. Started in the constructor,
// ended by Stop() or with the object.
class GameStandin {
public:
    GameStandin(const std::filesystem::path& folder, const std::string& avatar,
                const std::string& mode = "normal", std::vector<std::string> options = {})
        : folder_(folder), options_(std::move(options)) {
        WriteWhole(folder_ / "avatar.json", avatar);
        WriteWhole(folder_ / "control", mode);
        Start();
    }
    void Start() {
        std::filesystem::remove(folder_ / "standin.txt");
        std::vector<std::string> command = {"/usr/bin/python3", GAME_STANDIN,
                                            "--avatar",         (folder_ / "avatar.json").string(),
                                            "--control",        (folder_ / "control").string(),
                                            "--events",         (folder_ / "events.txt").string()};
        command.insert(command.end(), options_.begin(), options_.end());
        process_ = std::make_unique<ChildProcess>(
            command, LaunchOptions{folder_, {}, folder_ / "standin.txt"});
        const ReadyLine ready = WaitForReadyLine(folder_ / "standin.txt", std::chrono::seconds(15));
        ASSERT_TRUE(ready.port) << ready.output;
        port_ = *ready.port;
    }
    void Stop() {
        process_->Signal(SIGTERM);
        EXPECT_TRUE(process_->Wait(std::chrono::seconds(10)).has_value());
    }
    void Answer(const std::string& mode) { WriteWhole(folder_ / "control", mode); }
    void Wear(const std::string& avatar) { WriteWhole(folder_ / "avatar.json", avatar); }
    int Port() const { return port_; }
    // The query ID of each question heard, in order.
    std::vector<int> QueryIds() const {
        static const std::regex kQuestion(R"(^mdns \S+ id (\d+)$)");
        std::vector<int> ids;
        for (const std::string& line : Events()) {
            std::smatch match;
            if (std::regex_match(line, match, kQuestion)) ids.push_back(std::stoi(match[1]));
        }
        return ids;
    }
    // What it heard: "mdns <source> id <query id>" and "http <path>" lines.
    std::vector<std::string> Events() const { return EventLines(folder_); }
    std::size_t Count(const std::string& start) const { return CountStarting(Events(), start); }

private:
    static void WriteWhole(const std::filesystem::path& file, const std::string& content) {
        // Replaced whole, so that the stand-in never reads half a file.
        const std::filesystem::path part = file.string() + ".part";
        std::ofstream(part, std::ios::binary) << content;
        std::filesystem::rename(part, file);
    }

    std::filesystem::path folder_;
    std::vector<std::string> options_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

}  // namespace bridge::fixtures
