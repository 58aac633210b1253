#include "avatar/oscquery.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

namespace bridge::avatar {

namespace {
constexpr std::string_view kParametersPrefix = "/avatar/parameters/";
constexpr std::string_view kChangePath = "/avatar/change";
constexpr std::string_view kFullFaceTrackingPath = "/avatar/avatarfullfacetracking";
constexpr std::string_view kOscAddressSpecials = "#*,?[]{}";

// The members of a node that anything reads; the rest are parsed and dropped.
enum class Member : std::uint8_t {
    kOther,
    kFullPath,
    kType,
    kValue,
    kContents,
    kName,
    kOscIp,
    kOscPort,
    kOscTransport
};

Member MemberOf(std::string_view key) {
    if (key == "FULL_PATH") return Member::kFullPath;
    if (key == "TYPE") return Member::kType;
    if (key == "VALUE") return Member::kValue;
    if (key == "CONTENTS") return Member::kContents;
    if (key == "NAME") return Member::kName;
    if (key == "OSC_IP") return Member::kOscIp;
    if (key == "OSC_PORT") return Member::kOscPort;
    if (key == "OSC_TRANSPORT") return Member::kOscTransport;
    return Member::kOther;
}

enum class Kind : std::uint8_t {
    kOther,
    kString,
    kTrue,
    kFalse,
    kInteger,
    kFloat,
    kObject,
    kArray
};

// What is kept of one node: the root, or an object listed in a node's CONTENTS. Strings are kept
// cut one byte beyond the longest used, so that a longer one is still told apart.
struct Node {
    std::string fullPath;
    bool hasPath = false;
    char type = 0;                  // the TYPE's one letter; 0 for any other TYPE
    std::int64_t valueCount = -1;   // VALUE's elements; -1 when VALUE is missing or no list
    Kind firstKind = Kind::kOther;  // VALUE[0]'s
    std::string firstText;          // VALUE[0] when a string
    double firstNumber = 0;         // VALUE[0] when a number
};

// The root's members of a host description.
struct HostMembers {
    std::string name, oscIp, oscTransport;
    std::int64_t oscPort = 0;
};

std::string Cut(const std::string& text, std::size_t length) {
    return text.substr(0, std::min(text.size(), length));
}

// Reads an answer as the parser streams it, keeping only the nodes and the members above: no
// document is built, each key costs one comparison with a few names whatever the object's width,
// and nesting, values and nodes are capped as they come, so that the work and the memory stay
// in proportion to the text (nodes are recorded in the order their objects open, which is the
// order the tree lists them, each node before those it contains).
class AnswerReader : public nlohmann::json_sax<nlohmann::json> {
public:
    bool Read(std::string_view body, std::string& problem) {
        const bool parsed = nlohmann::json::sax_parse(body, this);
        if (!parsed || nodes_.empty()) {
            problem = !failure_.empty() ? failure_ : "not JSON";
            return false;
        }
        return true;
    }

    const std::vector<Node>& Nodes() const { return nodes_; }
    const HostMembers& Host() const { return host_; }

    bool null() override { return Value(Kind::kOther, nullptr, 0); }
    bool boolean(bool value) override {
        return Value(value ? Kind::kTrue : Kind::kFalse, nullptr, 0);
    }
    bool number_integer(number_integer_t value) override {
        return Value(Kind::kInteger, nullptr, value);
    }
    bool number_unsigned(number_unsigned_t value) override {
        // Beyond any port: read as one that is out of range.
        return Value(Kind::kInteger, nullptr,
                     static_cast<std::int64_t>(std::min<number_unsigned_t>(value, INT64_MAX)));
    }
    bool number_float(number_float_t value, const string_t&) override {
        float_ = value;
        return Value(Kind::kFloat, nullptr, 0);
    }
    bool string(string_t& value) override { return Value(Kind::kString, &value, 0); }
    bool binary(binary_t&) override { return Value(Kind::kOther, nullptr, 0); }

    bool start_object(std::size_t) override {
        if (!Value(Kind::kObject, nullptr, 0) || !Deeper()) return false;
        Level level{Frame::kOther};
        if (levels_.empty() || levels_.back().frame == Frame::kContents) {
            if (nodes_.size() == kMaxTreeNodes) {
                return Fail("more than " + std::to_string(kMaxTreeNodes) + " nodes");
            }
            level = {Frame::kNode, Member::kOther, static_cast<std::uint32_t>(nodes_.size())};
            nodes_.emplace_back();
        } else if (Within(Member::kContents)) {
            level.frame = Frame::kContents;
        }
        levels_.push_back(level);
        return true;
    }
    bool key(string_t& key) override {
        if (levels_.back().frame == Frame::kNode) levels_.back().member = MemberOf(key);
        return true;
    }
    bool end_object() override {
        levels_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (!Value(Kind::kArray, nullptr, 0) || !Deeper()) return false;
        Level level{Frame::kOther};
        if (Within(Member::kValue))
            level = {Frame::kValueList, Member::kOther, levels_.back().node};
        levels_.push_back(level);
        return true;
    }
    bool end_array() override {
        levels_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    enum class Frame : std::uint8_t { kOther, kNode, kContents, kValueList };
    struct Level {
        Frame frame;
        Member member = Member::kOther;  // in a node: the member whose value comes next
        std::uint32_t node = 0;          // in a node or its VALUE list: which
    };

    bool Fail(std::string problem) {
        failure_ = std::move(problem);
        return false;
    }

    bool Deeper() {
        if (levels_.size() < static_cast<std::size_t>(kMaxTreeDepth)) return true;
        return Fail("nested deeper than " + std::to_string(kMaxTreeDepth) + " levels");
    }

    // Whether the value that comes next is the node member `member` of the innermost node.
    bool Within(Member member) const {
        return !levels_.empty() && levels_.back().frame == Frame::kNode &&
               levels_.back().member == member;
    }

    // Every value, containers included, as it begins.
    bool Value(Kind kind, const std::string* text, std::int64_t integer) {
        if (++values_ > kMaxTreeValues) {
            return Fail("more than " + std::to_string(kMaxTreeValues) + " values");
        }
        if (levels_.empty()) return kind == Kind::kObject || Fail("not a JSON object");
        const Level& level = levels_.back();
        if (level.frame == Frame::kValueList) {
            Node& node = nodes_[level.node];
            if (node.valueCount++ == 0) {
                node.firstKind = kind;
                if (text != nullptr) node.firstText = Cut(*text, kMaxPathLength);
                if (kind == Kind::kFloat) node.firstNumber = float_;
                if (kind == Kind::kInteger) node.firstNumber = static_cast<double>(integer);
            }
            return true;
        }
        if (level.frame != Frame::kNode) return true;
        Node& node = nodes_[level.node];
        switch (level.member) {
            case Member::kFullPath:
                node.hasPath = text != nullptr;
                node.fullPath = text != nullptr ? Cut(*text, kMaxPathLength + 1) : std::string();
                break;
            case Member::kType:
                node.type = text != nullptr && text->size() == 1 ? (*text)[0] : 0;
                break;
            case Member::kValue:
                node.valueCount = kind == Kind::kArray ? 0 : -1;
                node.firstKind = Kind::kOther;
                node.firstText.clear();
                break;
            case Member::kName:
            case Member::kOscIp:
            case Member::kOscTransport:
                if (level.node == 0) {
                    std::string& member = level.member == Member::kName    ? host_.name
                                          : level.member == Member::kOscIp ? host_.oscIp
                                                                           : host_.oscTransport;
                    member = text != nullptr ? Cut(*text, kMaxPathLength) : std::string();
                }
                break;
            case Member::kOscPort:
                if (level.node == 0) host_.oscPort = kind == Kind::kInteger ? integer : 0;
                break;
            case Member::kContents:
            case Member::kOther: break;
        }
        return true;
    }

    std::vector<Node> nodes_;
    std::vector<Level> levels_;
    HostMembers host_;
    std::size_t values_ = 0;
    double float_ = 0;  // the number a number_float call hands to Value
    std::string failure_;
};

const std::string* FirstString(const Node& node) {
    return node.valueCount > 0 && node.firstKind == Kind::kString ? &node.firstText : nullptr;
}
}  // namespace

bool IsPlainOscAddress(std::string_view path) {
    return std::all_of(path.begin(), path.end(), [](char c) {
        return c > ' ' && c < '\x7F' && kOscAddressSpecials.find(c) == std::string_view::npos;
    });
}

std::optional<HostInfo> ParseHostInfo(std::string_view body, std::string& problem) {
    AnswerReader reader;
    if (!reader.Read(body, problem)) return std::nullopt;
    const HostMembers& host = reader.Host();
    HostInfo info;
    // Nothing here needs the name: a description without one is still VRChat's.
    info.name = host.name;
    info.oscIp = Cut(host.oscIp, 64);
    info.oscTransport = Cut(host.oscTransport, 16);
    if (host.oscPort > 0 && host.oscPort <= 65535) info.oscPort = static_cast<int>(host.oscPort);
    return info;
}

std::optional<AvatarTree> ParseAvatarTree(std::string_view body, std::string& problem) {
    AnswerReader reader;
    if (!reader.Read(body, problem)) return std::nullopt;
    AvatarTree tree;
    for (const Node& node : reader.Nodes()) {
        if (!node.hasPath) continue;
        const std::string& path = node.fullPath;
        if (path == kChangePath) {
            if (const std::string* id = FirstString(node)) tree.avatarId = *id;
        } else if (path == kFullFaceTrackingPath) {
            // A VALUE that is not one bool counts as false, as a missing node does.
            tree.fullFaceTracking = node.valueCount == 1 && node.firstKind == Kind::kTrue;
        } else if (node.type != 0 && path.size() > kParametersPrefix.size() &&
                   path.starts_with(kParametersPrefix)) {
            // Only a plain OSC address is sent to: a NUL or a control character would cut or
            // change the address on its way out, and patterns are not addresses.
            if (path.size() > kMaxPathLength || !IsPlainOscAddress(path)) {
                ++tree.skippedPaths;
            } else {
                // A bool's TYPE says its value: "T" or "F". Both are a bool node.
                tree.parameters.push_back({path, node.type == 'F' ? 'T' : node.type});
            }
        }
    }
    return tree;
}

std::optional<std::string> ParseAvatarChange(std::string_view body, std::string& problem) {
    AnswerReader reader;
    if (!reader.Read(body, problem)) return std::nullopt;
    const std::string* id = FirstString(reader.Nodes().front());
    if (id == nullptr) {
        problem = "no avatar id in /avatar/change";
        return std::nullopt;
    }
    return *id;
}

std::optional<double> ParseParameterValue(std::string_view body, std::string& problem) {
    AnswerReader reader;
    if (!reader.Read(body, problem)) return std::nullopt;
    const Node& node = reader.Nodes().front();
    if (node.valueCount > 0) {
        switch (node.firstKind) {
            case Kind::kTrue: return 1.0;
            case Kind::kFalse: return 0.0;
            case Kind::kInteger:
            case Kind::kFloat: return node.firstNumber;
            default: break;
        }
    }
    problem = "no VALUE that is a number or a bool";
    return std::nullopt;
}

}  // namespace bridge::avatar
