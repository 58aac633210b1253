// Feeds arbitrary parameter trees, as VRChat's OSCQuery answer could give them, to
// BuildAvatarLayout, and sends each layout it makes with values of every kind (NaN and infinities
// included). Whatever the names, the layout must fit its bundles and never throw.
//
// Input: one node per line, its type byte first ('f', 'T', 'i' or any other), then its full path.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string_view>

#include <spdlog/sinks/null_sink.h>

#include "avatar/avatar_layout.h"
#include "avatar/layout_builder.h"

namespace {

using namespace bridge;

constexpr std::array<float, 10> kValues = {0.0f,
                                           0.6f,
                                           -0.6f,
                                           1.0f,
                                           -1.0f,
                                           0.99999f,
                                           1e-8f,
                                           std::numeric_limits<float>::quiet_NaN(),
                                           std::numeric_limits<float>::infinity(),
                                           -std::numeric_limits<float>::infinity()};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static spdlog::logger log("fuzz", std::make_shared<spdlog::sinks::null_sink_st>());
    static platform::UdpSender unopened;  // sends nothing; the bundles are still written

    avatar::AvatarTree tree;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        const std::size_t end = std::min(input.find('\n'), input.size());
        const std::string_view line = input.substr(0, end);
        input.remove_prefix(std::min(end + 1, input.size()));
        if (line.empty()) continue;
        tree.parameters.push_back({std::string(line.substr(1)), line.front()});
    }
    // The input's length picks the game, the native flag and the settings, so that every plan
    // meets every tree.
    tree.platform =
        size % 2 == 0 ? avatar::SocialPlatform::kVrchat : avatar::SocialPlatform::kChilloutVr;
    tree.fullFaceTracking = (size & 2) != 0;
    const avatar::OutputSettings settings{static_cast<std::int32_t>(size % 3), (size & 4) != 0,
                                          (size & 8) != 0};
    avatar::LayoutSummary summary;
    const auto layout = avatar::BuildAvatarLayout(tree, settings, summary);
    if (!layout || layout->ParameterCount() != summary.parameters) std::abort();
    std::array<float, face::kDerivedParameterCount> values{};
    std::array<float, face::kViveFloatCount> viveValues{};
    for (std::size_t round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = kValues[(i + round + size) % kValues.size()];
        }
        for (std::size_t i = 0; i < viveValues.size(); ++i) {
            viveValues[i] = kValues[(i + round) % kValues.size()];
        }
        layout->Send(values, viveValues, unopened, log);
        layout->SendStatusOff(unopened, log);
    }
    return 0;
}
