#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The little of DNS-SD over multicast DNS that finding VRChat takes: one PTR question for a
// service type, and the PTR, SRV, TXT and A records of the answer. Answers come from other
// programs: every name, count and length in them is checked before it is used.
namespace bridge::avatar {

// VRChat's OSCQuery service and the start of the instance name VRChat gives it.
inline constexpr std::string_view kOscQueryServiceType = "_oscjson._tcp.local";
inline constexpr std::string_view kVrchatInstancePrefix = "VRChat-Client";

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

// The instances of `serviceType` that a response names in its PTR records, with what its SRV, TXT
// and A records tell of each. Returns nothing, with `problem` set, for a message that is not a
// well-formed response; records of other types and names are skipped.
std::optional<std::vector<ServiceInstance>> ParseServiceInstances(
    std::span<const std::uint8_t> message, std::string_view serviceType, std::string& problem);

// The first instance whose name begins with "VRChat-Client" and whose port and address are known;
// null when there is none.
const ServiceInstance* FindVrchatInstance(const std::vector<ServiceInstance>& instances);

// "a.b.c.d" for an address in host byte order.
std::string Ipv4Text(std::uint32_t address);

}  // namespace bridge::avatar
