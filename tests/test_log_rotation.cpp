// The log file's rotation, with a small size limit so that a few lines pass it.
#include "app/rotating_log_sink.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/logger.h>

#include "support/temp_dir.h"

namespace bridge::app {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLimit = 1000;
// With the default pattern a line is about 60 bytes more than its text.
const std::string kText(100, 'x');

class LogRotation : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(directory.Path().empty()); }

    std::shared_ptr<spdlog::logger> Open(bool rotates) {
        auto sink = std::make_shared<RotatingLogSink>(LogFile(0), kLimit, 2, rotates);
        return std::make_shared<spdlog::logger>("test", std::move(sink));
    }
    fs::path LogFile(int index) const {
        return directory.Path() / (index == 0 ? std::string("bridge.log")
                                              : "bridge." + std::to_string(index) + ".log");
    }
    // The file's content; empty when it does not exist.
    std::string Read(int index) const {
        std::ifstream file(LogFile(index), std::ios::binary);
        std::ostringstream content;
        content << file.rdbuf();
        return content.str();
    }
    static int Count(const std::string& text, const std::string& line) {
        int count = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
            ++count;
        }
        return count;
    }
    // Writes numbered lines "<prefix> <n>" and flushes them.
    static void WriteLines(spdlog::logger& log, const std::string& prefix, int count) {
        for (int i = 0; i < count; ++i) log.info("{} {:03} {}", prefix, i, kText);
        log.flush();
    }
    // Every line "<prefix> <n>" for n below `count`, in any of the files, exactly once.
    void ExpectEveryLineOnce(const std::string& prefix, int count) const {
        const std::string all = Read(2) + Read(1) + Read(0);
        for (int i = 0; i < count; ++i) {
            const std::string line = prefix + " " +
                                     (i < 10    ? "00"
                                      : i < 100 ? "0"
                                                : "") +
                                     std::to_string(i) + " ";
            EXPECT_EQ(Count(all, line), 1) << line;
        }
    }

    fixtures::TempDir directory;
};

TEST_F(LogRotation, AtTheLimitTheFileMovesUpAndTwoOlderFilesAreKept) {
    auto log = Open(true);
    WriteLines(*log, "line", 40);  // about 6 KiB: several rotations
    EXPECT_LE(fs::file_size(LogFile(0)), kLimit);
    EXPECT_LE(fs::file_size(LogFile(1)), kLimit);
    EXPECT_LE(fs::file_size(LogFile(2)), kLimit);
    EXPECT_FALSE(fs::exists(LogFile(3)));
    // The newest lines in the live file, the ones before them in .1, and .1's before in .2.
    EXPECT_NE(Read(0).find("line 039 "), std::string::npos);
    const auto newestOf2 = Read(2).rfind("line ");
    const auto oldestOf1 = Read(1).find("line ");
    ASSERT_NE(newestOf2, std::string::npos);
    ASSERT_NE(oldestOf1, std::string::npos);
    EXPECT_LT(std::stoi(Read(2).substr(newestOf2 + 5, 3)),
              std::stoi(Read(1).substr(oldestOf1 + 5, 3)));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(directory.Path())) ++files;
    EXPECT_EQ(files, 3u) << "no file left aside";
}

TEST_F(LogRotation, AStartRotatesANonEmptyFileOnlyWhenAskedTo) {
    { WriteLines(*Open(true), "first", 1); }
    { WriteLines(*Open(true), "second", 1); }
    EXPECT_EQ(Count(Read(1), "first 000"), 1);
    EXPECT_EQ(Count(Read(0), "second 000"), 1);
    EXPECT_EQ(Count(Read(0), "first"), 0);
    // A second bridge's start while the first runs appends to the same file.
    { WriteLines(*Open(false), "third", 1); }
    EXPECT_EQ(Count(Read(0), "second 000"), 1);
    EXPECT_EQ(Count(Read(0), "third 000"), 1);
    EXPECT_EQ(Count(Read(1), "first 000"), 1);
}

TEST_F(LogRotation, AFileThatIsNotRotatedGrowsPastTheLimitAndKeepsEveryLine) {
    WriteLines(*Open(true), "first", 1);
    auto second = Open(false);
    WriteLines(*second, "second", 30);
    EXPECT_GT(fs::file_size(LogFile(0)), 3 * kLimit);
    EXPECT_FALSE(fs::exists(LogFile(1)));
    ExpectEveryLineOnce("first", 1);
    ExpectEveryLineOnce("second", 30);
}

// A directory where the oldest file should go makes the move of the older files fail, on any
// system; on Windows a handle without delete sharing in another process does the same.
TEST_F(LogRotation, ARotationTheSystemRefusesLosesNoLineAndIsTriedAgainLater) {
    WriteLines(*Open(true), "oldest", 1);
    WriteLines(*Open(true), "older", 1);  // "oldest" moves to .1
    fs::create_directories(LogFile(2) / "in the way");
    auto log = Open(true);  // the start's rotation is refused
    EXPECT_EQ(Count(Read(0), "older 000"), 1);
    WriteLines(*log, "line", 20);  // past the limit, twice: refused each time
    EXPECT_GT(fs::file_size(LogFile(0)), 2 * kLimit);
    EXPECT_EQ(Count(Read(1), "oldest 000"), 1);
    EXPECT_EQ(Count(Read(1), "line"), 0);
    ExpectEveryLineOnce("oldest", 1);
    ExpectEveryLineOnce("older", 1);
    ExpectEveryLineOnce("line", 20);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(directory.Path())) ++files;
    EXPECT_EQ(files, 3u) << "no file left aside";

    // Once the way is free, the next limit brings the rotation.
    fs::remove_all(LogFile(2));
    int later = 0;
    while (!fs::is_regular_file(LogFile(2)) && later < 20) {
        log->info("later {:03} {}", later++, kText);
        log->flush();
    }
    EXPECT_TRUE(fs::is_regular_file(LogFile(2)));
    EXPECT_EQ(Count(Read(2), "oldest 000"), 1);
    EXPECT_EQ(Count(Read(1), "older 000"), 1);
    ExpectEveryLineOnce("line", 20);
    ExpectEveryLineOnce("later", later);
}

}  // namespace
}  // namespace bridge::app
