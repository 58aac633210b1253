#pragma once

#include <filesystem>
#include <memory>

#include <spdlog/logger.h>

namespace bridge::app {

inline constexpr char kLogFileName[] = "lumo_et_ft_bt_bridge.log";

// The process-wide logger, set once by SetUpLogging before any other thread exists.
extern std::shared_ptr<spdlog::logger> plog;

// The "Vantaro" folder under the user's local application-data folder, created if missing.
// Empty, so that the log lands in the working directory, when the system has no such folder.
std::filesystem::path GetLogDirectory();

// Creates `plog` on a rotating log file in `directory` (4 MiB, two older files) at level trace.
// The file is rotated at start, and at the limit, when `rotateAtStart`; otherwise lines are only
// ever appended, as they must be while another process of the bridge writes to the same file. A
// rotation the system refuses loses no line (RotatingLogSink). When the file cannot be opened the
// reason goes to standard error and the process goes on without a file log.
void SetUpLogging(const std::filesystem::path& directory, bool rotateAtStart);

}  // namespace bridge::app
