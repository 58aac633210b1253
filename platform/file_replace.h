#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace bridge::platform {

// Renames file `from` to `to`, replacing a file named `to`, in one step. False when the system
// refuses: for example on Windows while another process holds `from` or `to` open without
// delete sharing, or when `to` is a directory. Never throws.
bool MoveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Replaces the content of `file` with `content` so that a reader sees either the old file or the
// new one whole: writes a temporary file of its own beside it (a new name each time, so that runs
// at once never share one), flushes it to the disk and moves it over `file` (which need not
// exist). An existing file's permissions are kept; a `file` that is no regular file (a FIFO, a
// device, a folder; Windows folders hold only the last) is refused. On failure `file` is unchanged,
// the temporary file is removed, and `error` says what failed. Never throws.
bool ReplaceFileContent(const std::filesystem::path& file, std::string_view content,
                        std::string& error);

}  // namespace bridge::platform
