#include "avatar/oscquery.h"

#include <array>

#include <nlohmann/json.hpp>

namespace bridge::avatar {

namespace {
// Ordered, so that the tree's nodes are walked in the order VRChat lists them, as the hub walks
// them: where two nodes fit one parameter, the first listed wins.
using Json = nlohmann::ordered_json;

constexpr std::string_view kParametersPrefix = "/avatar/parameters/";
constexpr std::string_view kChangePath = "/avatar/change";
constexpr std::string_view kFullFaceTrackingPath = "/avatar/avatarfullfacetracking";

// Checks the nesting and the width of every object before the parser builds anything, so that
// no deep structure is ever built or torn down, and no object so wide that the ordered map's
// linear look-ups make its parsing slow. Commas count members, a bound from above.
const char* ShapeProblem(std::string_view text) {
    struct Level {
        bool object;
        std::size_t members;
    };
    std::array<Level, kMaxTreeDepth> levels{};
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (depth == kMaxTreeDepth) return "nested too deep";
            levels[static_cast<std::size_t>(depth++)] = {c == '{', 1};
        } else if (c == '}' || c == ']') {
            if (depth > 0) --depth;
        } else if (c == ',' && depth > 0) {
            Level& level = levels[static_cast<std::size_t>(depth - 1)];
            if (level.object && ++level.members > kMaxObjectMembers) return "too wide";
        }
    }
    return nullptr;
}

std::optional<Json> ParseJson(std::string_view body, std::string& problem) {
    if (const char* shape = ShapeProblem(body)) {
        problem = std::string_view(shape) == "too wide"
                      ? "an object of more than " + std::to_string(kMaxObjectMembers) + " members"
                      : "nested deeper than " + std::to_string(kMaxTreeDepth) + " levels";
        return std::nullopt;
    }
    Json json = Json::parse(body, nullptr, false);
    if (json.is_discarded()) {
        problem = "not JSON";
        return std::nullopt;
    }
    if (!json.is_object()) {
        problem = "not a JSON object";
        return std::nullopt;
    }
    return json;
}

const std::string* StringMember(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>()
                                                       : nullptr;
}

// VALUE[0] when it is a string.
const std::string* FirstStringValue(const Json& node) {
    const auto value = node.find("VALUE");
    if (value == node.end() || !value->is_array() || value->empty() || !(*value)[0].is_string()) {
        return nullptr;
    }
    return (*value)[0].get_ptr<const std::string*>();
}

class TreeWalker {
public:
    explicit TreeWalker(AvatarTree& tree) : tree_(tree) {}

    // Depth is bounded by the nesting check before parsing.
    bool Walk(const Json& node, std::string& problem) {
        if (++nodes_ > kMaxTreeNodes) {
            problem = "more than " + std::to_string(kMaxTreeNodes) + " nodes";
            return false;
        }
        if (const std::string* path = StringMember(node, "FULL_PATH")) {
            if (*path == kChangePath) {
                if (const std::string* id = FirstStringValue(node)) tree_.avatarId = *id;
            } else if (*path == kFullFaceTrackingPath) {
                // A VALUE that is not one bool counts as false, as a missing node does.
                const auto value = node.find("VALUE");
                tree_.fullFaceTracking = value != node.end() && value->is_array() &&
                                         value->size() == 1 && (*value)[0].is_boolean() &&
                                         (*value)[0].get<bool>();
            } else if (path->size() > kParametersPrefix.size() && path->size() <= kMaxPathLength &&
                       path->starts_with(kParametersPrefix)) {
                const std::string* type = StringMember(node, "TYPE");
                if (type != nullptr && type->size() == 1) {
                    // A bool's TYPE says its value: "T" or "F". Both are a bool node.
                    const char kind = (*type)[0] == 'F' ? 'T' : (*type)[0];
                    tree_.parameters.push_back({*path, kind});
                }
            }
        }
        const auto contents = node.find("CONTENTS");
        if (contents == node.end() || !contents->is_object()) return true;
        for (const Json& child : *contents) {
            if (child.is_object() && !Walk(child, problem)) return false;
        }
        return true;
    }

private:
    AvatarTree& tree_;
    std::size_t nodes_ = 0;
};
}  // namespace

std::optional<HostInfo> ParseHostInfo(std::string_view body, std::string& problem) {
    const std::optional<Json> json = ParseJson(body, problem);
    if (!json) return std::nullopt;
    HostInfo info;
    // Nothing here needs the name: a description without one is still VRChat's.
    if (const std::string* name = StringMember(*json, "NAME")) {
        info.name = name->substr(0, kMaxPathLength);
    }
    const auto port = json->find("OSC_PORT");
    if (const std::string* ip = StringMember(*json, "OSC_IP")) info.oscIp = ip->substr(0, 64);
    if (const std::string* transport = StringMember(*json, "OSC_TRANSPORT")) {
        info.oscTransport = transport->substr(0, 16);
    }
    if (port != json->end() && port->is_number_integer()) {
        const auto value = port->get<std::int64_t>();
        if (value > 0 && value <= 65535) info.oscPort = static_cast<int>(value);
    }
    return info;
}

std::optional<AvatarTree> ParseAvatarTree(std::string_view body, std::string& problem) {
    const std::optional<Json> json = ParseJson(body, problem);
    if (!json) return std::nullopt;
    AvatarTree tree;
    TreeWalker walker(tree);
    if (!walker.Walk(*json, problem)) return std::nullopt;
    return tree;
}

std::optional<std::string> ParseAvatarChange(std::string_view body, std::string& problem) {
    const std::optional<Json> json = ParseJson(body, problem);
    if (!json) return std::nullopt;
    const std::string* id = FirstStringValue(*json);
    if (id == nullptr) {
        problem = "no avatar id in /avatar/change";
        return std::nullopt;
    }
    return id->substr(0, kMaxPathLength);
}

std::optional<double> ParseParameterValue(std::string_view body, std::string& problem) {
    const std::optional<Json> json = ParseJson(body, problem);
    if (!json) return std::nullopt;
    const auto value = json->find("VALUE");
    if (value != json->end() && value->is_array() && !value->empty()) {
        const Json& first = (*value)[0];
        if (first.is_boolean()) return first.get<bool>() ? 1.0 : 0.0;
        if (first.is_number()) return first.get<double>();
    }
    problem = "no VALUE that is a number or a bool";
    return std::nullopt;
}

}  // namespace bridge::avatar
