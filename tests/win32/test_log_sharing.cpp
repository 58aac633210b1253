// The log's rotation beside a process that holds the file open as Windows programs often do.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/logger.h>

#include "app/rotating_log_sink.h"
#include "platform/win32/windows_include.h"
#include "support/temp_dir.h"

namespace bridge::app {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

// A log viewer's or another bridge's handle: reading and writing shared, deleting (and so
// renaming) not ("CreateFileW function", dwShareMode).
class HeldWithoutDeleteSharing {
public:
    explicit HeldWithoutDeleteSharing(const fs::path& file)
        : handle_(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~HeldWithoutDeleteSharing() {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    HeldWithoutDeleteSharing(const HeldWithoutDeleteSharing&) = delete;
    HeldWithoutDeleteSharing& operator=(const HeldWithoutDeleteSharing&) = delete;
    bool Held() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

TEST(LogSharing, ALogHeldOpenWithoutDeleteSharingKeepsEveryLineAndRotatesOnceReleased) {
    fixtures::TempDir directory;
    ASSERT_FALSE(directory.Path().empty());
    const fs::path file = directory.Path() / "bridge.log";
    const std::string text(100, 'x');
    constexpr std::size_t kLimit = 1000;
    auto log = std::make_shared<spdlog::logger>(
        "test", std::make_shared<RotatingLogSink>(file, kLimit, 2, true));
    log->info("first");
    log->flush();
    {
        HeldWithoutDeleteSharing viewer(file);
        ASSERT_TRUE(viewer.Held());
        for (int i = 0; i < 30; ++i) log->info("held {:02} {}", i, text);
        log->flush();
        EXPECT_GT(fs::file_size(file), 3 * kLimit);
        EXPECT_FALSE(fs::exists(directory.Path() / "bridge.1.log"));
    }
    const std::string held = Read(file);
    EXPECT_NE(held.find("first"), std::string::npos);
    for (int i = 0; i < 30; ++i) {
        EXPECT_NE(held.find("held " + std::string(i < 10 ? "0" : "") + std::to_string(i)),
                  std::string::npos)
            << i;
    }
    // Released: the next limit rotates, and the held lines move up whole.
    for (int i = 0; i < 20 && !fs::exists(directory.Path() / "bridge.1.log"); ++i) {
        log->info("released {:02} {}", i, text);
        log->flush();
    }
    EXPECT_EQ(Read(directory.Path() / "bridge.1.log").substr(0, held.size()), held);
}

}  // namespace
}  // namespace bridge::app
