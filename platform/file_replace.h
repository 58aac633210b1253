#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace bridge::platform {

// Replaces the content of `file` with `content` so that a reader sees either the old file or the
// new one whole: writes a temporary file beside it, flushes it to the disk and renames it over
// `file` (which need not exist). An existing file's permissions are kept. On failure `file` is
// unchanged, the temporary file is removed, and `error` says what failed. Never throws.
bool ReplaceFileContent(const std::filesystem::path& file, std::string_view content,
                        std::string& error);

}  // namespace bridge::platform
