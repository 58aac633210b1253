// Feeds arbitrary DNS messages to the DNS-SD answer parser, and checks that what it accepts holds
// together: no more instances than the cap, and the one chosen as VRChat among them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "avatar/dns_sd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace bridge::avatar;
    if (size > kMaxDnsMessageSize) return 0;  // the receive buffer's size
    std::string problem;
    const auto instances =
        ParseServiceInstances(std::span(data, size), kOscQueryServiceType, problem);
    if (!instances) {
        if (problem.empty()) std::abort();
        return 0;
    }
    if (instances->size() > 16) std::abort();
    if (const ServiceInstance* vrchat = FindVrchatInstance(*instances)) {
        if (vrchat->port == 0 || !vrchat->address || vrchat->name.size() > 63) std::abort();
        (void)Ipv4Text(*vrchat->address);
    }
    return 0;
}
