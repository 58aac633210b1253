#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "avatar/avatar_link.h"

// The little of DNS-SD over multicast DNS that finding the game takes: one PTR question for a
// service type, and the PTR, SRV, TXT and A records of the answer. Answers come from other
// programs, and anyone on the link may send one: every name, count and length in them is checked
// before it is used, and an answer counts only for the query it repeats.
namespace bridge::discovery {

using avatar::SocialPlatform;

// The games' OSCQuery service, and the start of the instance name each game gives it: VRChat's
// "VRChat-Client-XXXXXX"; ChilloutVR's is its --osc-query-prefix ("ChilloutVR" unless changed at
// launch) and "-XXXXXX", seen as "ChilloutVR-GameClient-XXXXXX".
inline constexpr std::string_view kOscQueryServiceType = "_oscjson._tcp.local";
inline constexpr std::string_view kVrchatInstancePrefix = "VRChat-Client";
inline constexpr std::string_view kChilloutVrInstancePrefix = "ChilloutVR-";

// The largest DNS message read (multicast DNS allows 9000 bytes).
inline constexpr std::size_t kMaxDnsMessageSize = 9000;

// One instance of the service, as far as the answer tells of it.
struct ServiceInstance {
    std::string name;    // the instance label, e.g. "VRChat-Client-1A2B3C"
    std::string target;  // the SRV record's host name, dotted; empty without one
    std::uint16_t port = 0;
    std::optional<std::uint32_t> address;  // the target's IPv4 address, host byte order
    std::vector<std::string> text;         // the TXT strings, capped in count and length
};

// A standard query (id `id`, recursion not desired) with one PTR question for `serviceType`
// ("_oscjson._tcp.local"), asking for a unicast answer as a query from a port other than 5353
// gets anyway. Returns an empty message for a name that is not a valid DNS name.
std::vector<std::uint8_t> BuildPtrQuery(std::uint16_t id, std::string_view serviceType);

// What a response says of the service's instances.
struct ServiceAnswer {
    // Those its PTR records name with a time to live above 0, with what its SRV, TXT and A
    // records (also live) tell of each.
    std::vector<ServiceInstance> instances;
    // The instance labels whose PTR or SRV record has a time to live of 0: a goodbye, the
    // instance is gone.
    std::vector<std::string> withdrawn;
};

// Why a message was not taken as the answer: the kind says what it was, the detail says why, for
// the log.
struct AnswerProblem {
    enum class Kind {
        kNone,         // the message was taken
        kNotForQuery,  // well formed so far, but another ID or another question: not ours
        kMalformed,    // not a well-formed response
    };
    Kind kind = Kind::kNone;
    std::string detail;
};

// The answer to the query with ID `queryId` for `serviceType`'s PTR records. Returns nothing, with
// `problem` set, for a message that is not a well-formed response (kMalformed), or that carries
// another ID or whose question section asks anything else (kNotForQuery). A legacy unicast answer
// repeats the query's ID and question (RFC 6762, section 6.7), as VRChat's responder does; one
// without a question section is taken on its ID alone. Records of other types and names are
// skipped.
std::optional<ServiceAnswer> ParseServiceAnswer(std::span<const std::uint8_t> message,
                                                std::uint16_t queryId, std::string_view serviceType,
                                                AnswerProblem& problem);

// The game whose instance this is, by the start of its name (letter case aside); nothing for
// another program's instance.
std::optional<SocialPlatform> GameOf(const ServiceInstance& instance);

// "VRChat" or "ChilloutVR", as the log names them.
std::string_view GameName(SocialPlatform platform);

// "a.b.c.d" for an address in host byte order.
std::string Ipv4Text(std::uint32_t address);

}  // namespace bridge::discovery
