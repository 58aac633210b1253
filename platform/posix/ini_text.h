#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bridge::platform {

// The integer that Windows' GetPrivateProfileIntW (as Wine 8.0 implements it) reads for `key` of
// `section` from an INI file whose raw content is `fileBytes`; an empty content is an empty file.
// `section` and `key` are UTF-8 and end at their first NUL. Accepts any bytes; never throws.
std::uint32_t ProfileIntFromBytes(std::string_view fileBytes, std::string_view section,
                                  std::string_view key, std::uint32_t defaultValue) noexcept;

// The text, in UTF-8, that GetPrivateProfileStringW (as Wine 8.0 implements it) reads for `key`
// of `section` into a buffer of 30 units, the one GetPrivateProfileIntW reads into; empty when
// there is none. A lone surrogate becomes U+FFFD. Accepts any bytes; never throws beyond
// std::bad_alloc.
std::string ProfileTextFromBytes(std::string_view fileBytes, std::string_view section,
                                 std::string_view key);

}  // namespace bridge::platform
