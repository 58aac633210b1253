#pragma once

#include <cstdint>
#include <filesystem>

namespace bridge::platform {

// Reads `key` of `section` in the INI file `file` as an integer, as Windows'
// GetPrivateProfileInt does: `defaultValue` when the file, the section, the key or its value is
// missing. Letter case of section and key names does not count. Never throws.
std::uint32_t ReadProfileInt(const char* section, const char* key, std::uint32_t defaultValue,
                             const std::filesystem::path& file);

}  // namespace bridge::platform
