// Feeds arbitrary DNS messages to the DNS-SD answer parser, and checks that what it accepts holds
// together: no more instances than the cap, none of them also withdrawn, and the game named; and
// that a round's candidates made of them stay within their bound and asking order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "discovery/candidates.h"
#include "discovery/dns_sd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace bridge::discovery;
    if (size > kMaxDnsMessageSize) return 0;  // the receive buffer's size
    AnswerProblem problem;
    // The ID of the query in flight is the message's own half the time, so that the rest is read.
    const std::uint16_t id = size >= 2 && (data[size - 1] & 1) != 0
                                 ? static_cast<std::uint16_t>(data[0] << 8 | data[1])
                                 : 0x1234;
    const auto answer =
        ParseServiceAnswer(std::span(data, size), id, kOscQueryServiceType, problem);
    if (!answer) {
        if (problem.detail.empty()) std::abort();
        return 0;
    }
    if (answer->instances.size() > 16 || answer->withdrawn.size() > 16) std::abort();
    for (const ServiceInstance& instance : answer->instances) {
        if (instance.name.empty() || instance.name.size() > 63) std::abort();
        for (const std::string& gone : answer->withdrawn) {
            if (gone == instance.name) std::abort();
        }
        if (GameOf(instance) && instance.address) (void)Ipv4Text(*instance.address);
    }
    // Each instance many times over, at ports around its own, some of them failed before and one
    // held by the oscport holder, so that the book fills and gives way.
    FailedPorts failed;
    CandidateBook book(failed);
    for (const ServiceInstance& instance : answer->instances) {
        const std::optional<SocialPlatform> game = GameOf(instance);
        if (!game || !instance.address) continue;
        if (book.WantsOwners(Candidate{*game, instance.name, *instance.address, instance.port})) {
            book.KnowOscPortListeners({{*instance.address, instance.port}});
        }
        for (unsigned step = 0; step < 40; ++step) {
            const auto port = static_cast<std::uint16_t>(instance.port + step * 7);
            if (port % 3 == 0) failed.Add(*instance.address, port);
            book.Add(Candidate{*game, instance.name, *instance.address, port});
        }
    }
    const std::vector<Candidate> asked = book.InAskingOrder();
    if (asked.size() > CandidateBook::kMaxCandidates) std::abort();
    for (std::size_t i = 1; i < asked.size(); ++i) {
        const auto rank = [](const Candidate& c) {
            return c.holdsOscPort ? 0 : c.failedBefore ? 2 : 1;
        };
        if (rank(asked[i]) < rank(asked[i - 1])) std::abort();
    }
    return 0;
}
