#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace bridge::platform {

// A path as UTF-8 text, whatever the system's own encoding of paths (UTF-16 on Windows): for log
// lines, messages and the JSON files of other programs.
inline std::string PathText(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A path from UTF-8 text. Throws std::system_error on Windows when `text` is not valid UTF-8.
inline std::filesystem::path PathFromText(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace bridge::platform
