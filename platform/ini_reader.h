#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace bridge::platform {

// Reads `key` of `section` in the INI file `file` as an integer, as Windows'
// GetPrivateProfileInt does: `defaultValue` when the file, the section, the key or its value is
// missing. Letter case of section and key names does not count. Never throws.
std::uint32_t ReadProfileInt(const char* section, const char* key, std::uint32_t defaultValue,
                             const std::filesystem::path& file);

// Reads `key` of `section` as text, in UTF-8, as Windows' GetPrivateProfileString does into a
// buffer of 30 characters (the one GetPrivateProfileInt reads into): blanks around it trimmed,
// one pair of enclosing quotes removed, at most 29 UTF-16 units. Empty when the file, the section,
// the key or its value is missing, and when the file cannot be read whole. Never throws.
std::string ReadProfileText(const char* section, const char* key,
                            const std::filesystem::path& file);

}  // namespace bridge::platform
