#include "platform/ini_reader.h"

#include <string>

#include "platform/win32/windows_include.h"

namespace bridge::platform {

namespace {
// Section and key names are ASCII, so widening them byte by byte is exact.
std::wstring Widen(const char* ascii) {
    std::wstring wide;
    for (; *ascii != '\0'; ++ascii) wide.push_back(static_cast<wchar_t>(*ascii));
    return wide;
}
}  // namespace

std::uint32_t ReadProfileInt(const char* section, const char* key, std::uint32_t defaultValue,
                             const std::filesystem::path& file) {
    // The default travels as INT and comes back as UINT; the bits are kept either way.
    return ::GetPrivateProfileIntW(Widen(section).c_str(), Widen(key).c_str(),
                                   static_cast<INT>(defaultValue), file.c_str());
}

}  // namespace bridge::platform
