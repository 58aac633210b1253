#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// What an OSC receiver such as VRChat has been told: the latest value of every parameter.
namespace bridge::tools {

inline constexpr char kAvatarParameterPrefix[] = "/avatar/parameters/";

// The latest value of one parameter, as the first argument of its last message carried it. A
// message of several floats, such as VRChat's eye tracking (four angles in degrees), keeps them
// all.
struct Parameter {
    std::string name;  // the OSC address without the avatar-parameter prefix
    char typeTag = 0;  // 0 when the message had no argument
    float floatValue = 0;
    std::int32_t intValue = 0;
    std::vector<float> floats{};  // every argument, when there are several and all are floats

    // Where the value lies on a 0..1 scale, for a bar; nothing for a value without one, or for
    // several floats.
    std::optional<double> Level() const;
    // The value exactly: a float in its shortest form that reads back to the same number,
    // "true"/"false", an integer, a blob's size, or the type in brackets. Several floats are given
    // each in its shortest form, separated by blanks.
    std::string Exact() const;
    // The value with three decimals, for a live view; several floats (angles) with none, separated
    // by blanks; other than floats as Exact.
    std::string Short() const;
};

// Takes in OSC datagrams (bundles, nested bundles or single messages) whole or not at all: a
// malformed one changes nothing but the malformed count. Never throws for any input bytes.
class ParameterBoard {
public:
    void Take(const char* data, int size);

    // Keeps only the parameters whose name starts with `prefix` (for example "v2/" for the
    // Unified Expressions, "/tracking/" for VRChat's native inputs), and counts only the bundles
    // that carry one. Call before the first Take.
    void SetFilter(std::string prefix) { filter_ = std::move(prefix); }

    // In the order in which they first arrived.
    const std::vector<Parameter>& Parameters() const { return parameters_; }
    std::uint64_t Bundles() const { return bundles_; }
    int LastBundleSize() const { return lastBundleSize_; }
    std::uint64_t Malformed() const { return malformed_; }

private:
    void Apply(const Parameter& update);

    std::vector<Parameter> parameters_;
    std::unordered_map<std::string, std::size_t> indexByName_;
    std::vector<Parameter> staged_;  // the datagram being read, applied once all of it is good
    std::uint64_t bundles_ = 0;
    int lastBundleSize_ = 0;
    std::uint64_t malformed_ = 0;
    std::string filter_;
};

}  // namespace bridge::tools
