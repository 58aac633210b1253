#include "app/log_setup.h"

#include <cstdio>

#include <spdlog/spdlog.h>

#include "app/rotating_log_sink.h"
#include "platform/app_data_folder.h"

namespace bridge::app {

std::shared_ptr<spdlog::logger> plog;

namespace {
constexpr std::size_t kLargestLogFile = 4 * 1024 * 1024;
constexpr std::size_t kRotatedFilesKept = 2;
}  // namespace

std::filesystem::path GetLogDirectory() {
    const std::filesystem::path appData = platform::LocalAppDataFolder();
    if (appData.empty()) return {};
    std::filesystem::path directory = appData / "Vantaro";
    platform::CreateDirectoryQuietly(directory);
    return directory;
}

void SetUpLogging(const std::filesystem::path& directory, bool rotateAtStart) {
    const std::filesystem::path logFilePath = directory / kLogFileName;
    try {
        auto sink = std::make_shared<RotatingLogSink>(logFilePath, kLargestLogFile,
                                                      kRotatedFilesKept, rotateAtStart);
        plog = std::make_shared<spdlog::logger>("plog", std::move(sink));
        // Registered under its name with the registry's defaults, as spdlog's factories do.
        spdlog::initialize_logger(plog);
    } catch (const spdlog::spdlog_ex& error) {
        std::fprintf(stderr, "cannot open log file %s: %s\n", logFilePath.string().c_str(),
                     error.what());
        plog = std::make_shared<spdlog::logger>("plog");
    }
    // Start-up, setting and exit lines must survive a killed process; trace lines are not
    // flushed one by one, so the per-packet path does not pay for a write each.
    plog->flush_on(spdlog::level::info);
    plog->set_level(spdlog::level::trace);
}

}  // namespace bridge::app
