#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "avatar/oscquery.h"

namespace bridge::avatar {
namespace {

using namespace std::chrono_literals;

// A tree in the form VRChat serves: a '/' in a parameter name nests containers.
constexpr char kTree[] = R"({
  "DESCRIPTION": "", "FULL_PATH": "/avatar", "ACCESS": 0,
  "CONTENTS": {
    "change": {"FULL_PATH": "/avatar/change", "ACCESS": 3, "TYPE": "s",
               "VALUE": ["avtr_1234"]},
    "parameters": {"FULL_PATH": "/avatar/parameters", "ACCESS": 0, "CONTENTS": {
      "VelocityX": {"FULL_PATH": "/avatar/parameters/VelocityX", "TYPE": "f", "VALUE": [0.0]},
      "FT": {"FULL_PATH": "/avatar/parameters/FT", "CONTENTS": {
        "v2": {"FULL_PATH": "/avatar/parameters/FT/v2", "CONTENTS": {
          "JawOpen1": {"FULL_PATH": "/avatar/parameters/FT/v2/JawOpen1", "TYPE": "T",
                       "VALUE": [false]},
          "JawOpen": {"FULL_PATH": "/avatar/parameters/FT/v2/JawOpen", "TYPE": "f"},
          "Odd": {"FULL_PATH": "/avatar/parameters/FT/v2/Odd", "TYPE": 5},
          "Broken": "not a node"
        }}
      }},
      "Gesture": {"FULL_PATH": "/avatar/parameters/Gesture", "TYPE": "i", "VALUE": [0]}
    }}
  }
})";

TEST(OscQuery, TheTreeGivesEveryParameterNodeWithItsTypeAndTheAvatarId) {
    std::string problem;
    const auto tree = ParseAvatarTree(kTree, problem);
    ASSERT_TRUE(tree) << problem;
    EXPECT_EQ(tree->avatarId, "avtr_1234");
    std::vector<std::pair<std::string, char>> nodes;
    for (const ParameterNode& node : tree->parameters) nodes.emplace_back(node.fullPath, node.type);
    const std::vector<std::pair<std::string, char>> expected = {
        {"/avatar/parameters/VelocityX", 'f'},
        {"/avatar/parameters/FT/v2/JawOpen1", 'T'},
        {"/avatar/parameters/FT/v2/JawOpen", 'f'},
        {"/avatar/parameters/Gesture", 'i'}};
    // In the order the tree lists them, as the hub takes them.
    EXPECT_EQ(nodes, expected);
    EXPECT_FALSE(tree->fullFaceTracking);  // no such node
}

// Two nodes fit JawOpen: the one listed first takes it, whichever its prefix. A bool typed "F"
// (its value) is a bool as one typed "T" is. /avatar/avatarfullfacetracking's VALUE is read with
// the tree: one bool, else false.
TEST(OscQuery, TheTreeKeepsVrchatsOrderTakesBoolsOfEitherValueAndReadsNativeFaceTracking) {
    const std::string plain = R"("v2": {"FULL_PATH": "/avatar/parameters/v2", "CONTENTS": {
        "JawOpen": {"FULL_PATH": "/avatar/parameters/v2/JawOpen", "TYPE": "f"}}})";
    const std::string prefixed = R"("FT": {"FULL_PATH": "/avatar/parameters/FT", "CONTENTS": {
        "v2": {"FULL_PATH": "/avatar/parameters/FT/v2", "CONTENTS": {
        "JawOpen": {"FULL_PATH": "/avatar/parameters/FT/v2/JawOpen", "TYPE": "f"},
        "JawX1": {"FULL_PATH": "/avatar/parameters/FT/v2/JawX1", "TYPE": "F",
                  "VALUE": [false]}}}}})";
    struct Case {
        bool plainFirst;
        std::string native;  // the avatarfullfacetracking node's VALUE; empty: no node
        bool fullFaceTracking;
    };
    const Case cases[] = {{true, "[true]", true},
                          {false, "[false]", false},
                          {true, "", false},
                          {false, "[1]", false},
                          {true, "[true, true]", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.plainFirst << " " << c.native);
        std::string body = R"({"FULL_PATH": "/avatar", "CONTENTS": {)";
        if (!c.native.empty()) {
            body += R"("avatarfullfacetracking": {"FULL_PATH": "/avatar/avatarfullfacetracking",
                       "TYPE": "T", "VALUE": )" +
                    c.native + "},";
        }
        body += R"("parameters": {"FULL_PATH": "/avatar/parameters", "CONTENTS": {)" +
                (c.plainFirst ? plain + "," + prefixed : prefixed + "," + plain) + "}}}}";
        std::string problem;
        const auto tree = ParseAvatarTree(body, problem);
        ASSERT_TRUE(tree) << problem;
        EXPECT_EQ(tree->fullFaceTracking, c.fullFaceTracking);
        ASSERT_EQ(tree->parameters.size(), 3u);
        EXPECT_EQ(tree->parameters[0].fullPath, c.plainFirst ? "/avatar/parameters/v2/JawOpen"
                                                             : "/avatar/parameters/FT/v2/JawOpen");
        for (const ParameterNode& node : tree->parameters) {
            if (node.fullPath.ends_with("JawX1")) {
                EXPECT_EQ(node.type, 'T');
            }
        }
    }
}

TEST(OscQuery, HostInfoAndTheAvatarChangeNodeAreRead) {
    std::string problem;
    const auto info = ParseHostInfo(
        R"({"NAME":"VRChat-Client-1A2B3C","OSC_IP":"127.0.0.1","OSC_PORT":9000,
            "OSC_TRANSPORT":"UDP","EXTENSIONS":{"ACCESS":true}})",
        problem);
    ASSERT_TRUE(info) << problem;
    EXPECT_EQ(info->name, "VRChat-Client-1A2B3C");
    EXPECT_EQ(info->oscIp, "127.0.0.1");
    EXPECT_EQ(info->oscPort, 9000);
    EXPECT_EQ(info->oscTransport, "UDP");
    // Nothing needs the name, and an answer without one is read all the same.
    const auto nameless = ParseHostInfo(R"({"OSC_PORT":9001})", problem);
    ASSERT_TRUE(nameless) << problem;
    EXPECT_EQ(nameless->name, "");
    EXPECT_EQ(nameless->oscPort, 9001);
    const auto id = ParseAvatarChange(
        R"({"FULL_PATH":"/avatar/change","TYPE":"s","VALUE":["avtr_9"]})", problem);
    ASSERT_TRUE(id) << problem;
    EXPECT_EQ(*id, "avtr_9");
}

TEST(OscQuery, MalformedAnswersAreRefusedWithAReason) {
    std::string deep;
    for (int i = 0; i < 100; ++i) deep += R"({"CONTENTS":{"a":)";
    deep += "{}";
    for (int i = 0; i < 100; ++i) deep += "}}";
    std::string wide = R"({"CONTENTS":{)";
    for (std::size_t i = 0; i <= kMaxTreeNodes; ++i) {
        wide += (i ? "," : "") + std::string("\"n") + std::to_string(i) + "\":{}";
    }
    wide += "}}";
    // As many nodes, in containers narrow enough to be parsed.
    std::string many = R"({"CONTENTS":{)";
    for (std::size_t c = 0; c * kMaxObjectMembers <= kMaxTreeNodes; ++c) {
        many += (c ? ",\"c" : "\"c") + std::to_string(c) + R"(":{"CONTENTS":{)";
        for (std::size_t i = 0; i < kMaxObjectMembers; ++i) {
            many += (i ? "," : "") + std::string("\"n") + std::to_string(i) + "\":{}";
        }
        many += "}}";
    }
    many += "}}";
    for (const std::string& body : {std::string("<html>"), std::string("[1,2]"),
                                    std::string(R"({"CONTENTS":{"a":{)"), deep, wide, many}) {
        std::string problem;
        EXPECT_FALSE(ParseAvatarTree(body, problem)) << body.substr(0, 40);
        EXPECT_FALSE(problem.empty());
    }
    std::string problem;
    EXPECT_FALSE(ParseHostInfo("[]", problem));
    EXPECT_FALSE(ParseAvatarChange(R"({"VALUE":[3]})", problem));
    EXPECT_FALSE(ParseAvatarChange(R"({"VALUE":[]})", problem));
}

TEST(OscQuery, BracketsInsideStringsDoNotCountAsNesting) {
    std::string name(200, '[');
    std::string problem;
    const auto info = ParseHostInfo(R"({"NAME":")" + name + R"(\"{{"})", problem);
    ASSERT_TRUE(info) << problem;
}

}  // namespace
}  // namespace bridge::avatar
