#include "avatar/oscquery.h"

#include <httplib.h>

#include <array>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>

#include "avatar/dns_sd.h"

namespace bridge::avatar {

namespace {
// Ordered, so that the tree's nodes are walked in the order VRChat lists them, as the hub walks
// them: where two nodes fit one parameter, the first listed wins.
using Json = nlohmann::ordered_json;

constexpr std::string_view kParametersPrefix = "/avatar/parameters/";
constexpr std::string_view kChangePath = "/avatar/change";
constexpr std::string_view kFullFaceTrackingPath = "/avatar/avatarfullfacetracking";
constexpr std::chrono::seconds kConnectTimeout{1};
constexpr std::chrono::seconds kReadTimeout{2};
// However the answer trickles in, a request ends by then.
constexpr std::chrono::seconds kRequestDeadline{5};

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
    const std::string* name = StringMember(*json, "NAME");
    const auto port = json->find("OSC_PORT");
    if (name == nullptr) {
        problem = "no NAME";
        return std::nullopt;
    }
    info.name = name->substr(0, kMaxPathLength);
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

OscQueryClient::OscQueryClient(std::uint32_t address, std::uint16_t port)
    : host_(Ipv4Text(address)), port_(port) {}

OscQueryClient::Response OscQueryClient::Get(const std::string& target, std::size_t maxBody) {
    Response response;
    try {
        httplib::Client client(host_, port_);
        client.set_connection_timeout(kConnectTimeout);
        client.set_read_timeout(kReadTimeout);
        client.set_write_timeout(kConnectTimeout);
        client.set_keep_alive(false);
        client.set_follow_location(false);  // the address the records gave, and no other
        {
            std::lock_guard lock(activeMutex_);
            if (stopped_.load()) return {Outcome::kStopped, {}, {}};
            active_ = &client;
        }
        const auto deadline = std::chrono::steady_clock::now() + kRequestDeadline;
        int status = 0;
        bool tooLong = false;
        bool late = false;
        const httplib::Result result = client.Get(
            target, httplib::Headers{},
            [&](const httplib::Response& answer) {
                status = answer.status;
                return status == 200;
            },
            [&](const char* data, std::size_t size) {
                if (response.body.size() + size > maxBody) {
                    tooLong = true;
                    return false;
                }
                if (std::chrono::steady_clock::now() > deadline) {
                    late = true;
                    return false;
                }
                response.body.append(data, size);
                return true;
            });
        {
            std::lock_guard lock(activeMutex_);
            active_ = nullptr;
        }
        if (stopped_.load()) {
            response.outcome = Outcome::kStopped;
        } else if (tooLong) {
            response.outcome = Outcome::kBadAnswer;
            response.problem = "longer than " + std::to_string(maxBody) + " bytes";
        } else if (status != 0 && status != 200) {
            response.outcome = Outcome::kBadAnswer;
            response.problem = "HTTP status " + std::to_string(status);
        } else if (!result || late) {
            response.outcome = Outcome::kNoAnswer;
            response.problem =
                late ? "no whole answer within " + std::to_string(kRequestDeadline.count()) + " s"
                     : httplib::to_string(result.error());
        } else {
            response.outcome = Outcome::kOk;
            return response;
        }
    } catch (const std::exception& error) {
        std::lock_guard lock(activeMutex_);
        active_ = nullptr;
        response.outcome = Outcome::kNoAnswer;
        response.problem = error.what();
    }
    response.body.clear();
    return response;
}

void OscQueryClient::Stop() {
    std::lock_guard lock(activeMutex_);
    stopped_.store(true);
    if (active_ != nullptr) active_->stop();
}

}  // namespace bridge::avatar
