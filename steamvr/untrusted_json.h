#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bridge::steamvr {

// Keys and entries keep the order the file had, so that a rewritten file differs only where it
// was changed.
using Json = nlohmann::ordered_json;

// The largest file of SteamVR's or another program's that is read; SteamVR's own are a few KiB.
inline constexpr std::size_t kMaxFileSize = 1024 * 1024;
// Deeper nesting than any of these files has is refused before parsing, so that neither the
// parser nor a later dump recurses without bound.
inline constexpr int kMaxNesting = 64;

// A JSON text from another program: the value, or why there is none. Never throws.
struct ParsedJson {
    std::optional<Json> value;
    std::string problem;
};
ParsedJson ParseUntrustedJson(std::string_view text);

}  // namespace bridge::steamvr
