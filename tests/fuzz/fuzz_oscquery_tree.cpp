// Feeds arbitrary HTTP bodies to the OSCQuery parsers (the avatar tree, /avatar/change, a
// parameter node's VALUE and HOST_INFO), read as the parser streams them with every cap counted on
// the way, and checks that every parameter node they accept is one under /avatar/parameters with a
// one-letter type (a bool's being 'T') and a bounded path that is a plain OSC address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "avatar/oscquery.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace bridge::avatar;
    if (size > kMaxAvatarTreeBody) return 0;  // longer bodies are never read
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    std::string problem;
    if (const auto tree = ParseAvatarTree(body, problem)) {
        if (tree->parameters.size() > kMaxTreeNodes) std::abort();
        for (const ParameterNode& node : tree->parameters) {
            // A bool node is 'T' whatever its value: "F" never comes through as a type.
            if (!node.fullPath.starts_with("/avatar/parameters/") ||
                node.fullPath.size() > kMaxPathLength || node.type == 'F' ||
                !IsPlainOscAddress(node.fullPath)) {
                std::abort();
            }
        }
    } else if (problem.empty()) {
        std::abort();
    }
    (void)ParseAvatarChange(body, problem);
    (void)ParseParameterValue(body, problem);
    if (const auto info = ParseHostInfo(body, problem)) {
        if (info->oscPort < 0 || info->oscPort > 65535) std::abort();
    }
    return 0;
}
