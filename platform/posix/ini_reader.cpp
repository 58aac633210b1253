#include "platform/ini_reader.h"

namespace bridge::platform {

std::uint32_t ReadProfileInt(const char*, const char*, std::uint32_t defaultValue,
                             const std::filesystem::path&) {
    return defaultValue;
}

}  // namespace bridge::platform
