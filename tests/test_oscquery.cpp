#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "avatar/oscquery.h"
#include "support/hostile_trees.h"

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

// Each cap holds as the text is read: nothing deeper, wider or longer is built first.
TEST(OscQuery, MalformedAnswersAreRefusedWithAReason) {
    std::string deep;
    for (int i = 0; i < 100; ++i) deep += R"({"CONTENTS":{"a":)";
    deep += "{}";
    for (int i = 0; i < 100; ++i) deep += "}}";
    std::string manyNodes = R"({"CONTENTS":{)";
    for (std::size_t i = 0; i <= kMaxTreeNodes; ++i) {
        manyNodes += (i ? "," : "") + std::string("\"n") + std::to_string(i) + "\":{}";
    }
    manyNodes += "}}";
    struct Case {
        std::string body;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"<html>", "not JSON"},
        {"[1,2]", "not a JSON object"},
        {"\"avtr\"", "not a JSON object"},
        {R"({"CONTENTS":{"a":{)", "not JSON"},
        {R"({"a":1} {"b":2})", "not JSON"},
        {deep, "nested deeper than 64 levels"},
        {manyNodes, "more than 20000 nodes"},
        {fixtures::EmptyLists(), "more than 320000 values"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 40));
        std::string problem;
        EXPECT_FALSE(ParseAvatarTree(c.body, problem));
        EXPECT_EQ(problem, c.problem);
        problem.clear();
        EXPECT_FALSE(ParseHostInfo(c.body, problem));
        EXPECT_EQ(problem, c.problem);
    }
    std::string problem;
    EXPECT_FALSE(ParseHostInfo("[]", problem));
    EXPECT_FALSE(ParseAvatarChange(R"({"VALUE":[3]})", problem));
    EXPECT_FALSE(ParseAvatarChange(R"({"VALUE":[]})", problem));
}

// The widest objects read before: every member costs the same whatever the object's width, and
// nodes come out in the order listed however wide their containers.
TEST(OscQuery, WideObjectsAreReadAndKeepTheirOrder) {
    const std::string body = fixtures::WideTree();
    ASSERT_LE(body.size(), kMaxAvatarTreeBody);
    std::string problem;
    const auto tree = ParseAvatarTree(body, problem);
    ASSERT_TRUE(tree) << problem;
    ASSERT_EQ(tree->parameters.size(), 64u);
    for (std::size_t o = 0; o < 64; ++o) {
        EXPECT_EQ(tree->parameters[o].fullPath, "/avatar/parameters/o" + std::to_string(o));
    }
}

// A parameter is sent to its path as it is, so the path must be a plain OSC address: anything
// that would cut it (a NUL), break it (controls, a space) or make it a pattern is skipped and
// counted, and the nodes around it are kept.
TEST(OscQuery, ParameterPathsThatAreNoPlainOscAddressAreSkippedAndCounted) {
    const std::vector<std::string> refused = {
        "/avatar/parameters/Foo\\u0000/v2/JawOpen",
        "/avatar/parameters/Foo\\u0001\\u001b[2J/v2/JawOpen",
        "/avatar/parameters/Foo\\n/v2/JawOpen",
        "/avatar/parameters/Foo\\u007f",
        "/avatar/parameters/Foo Bar",
        "/avatar/parameters/Foo#1",
        "/avatar/parameters/Foo*",
        "/avatar/parameters/Foo,Bar",
        "/avatar/parameters/Foo?",
        "/avatar/parameters/Foo[1]",
        "/avatar/parameters/Foo{a,b}",
        "/avatar/parameters/Caf\\u00e9",
        "/avatar/parameters/Foo\\u2028",
        "/avatar/parameters/" + std::string(kMaxPathLength, 'x'),
    };
    for (const std::string& path : refused) {
        SCOPED_TRACE(path);
        const std::string body =
            R"({"CONTENTS":{"a":{"FULL_PATH":"/avatar/parameters/v2/JawOpen","TYPE":"f"},)"
            R"("b":{"FULL_PATH":")" +
            path +
            R"(","TYPE":"f"},"c":{"FULL_PATH":"/avatar/parameters/Foo/v2/MouthX","TYPE":"f"}}})";
        std::string problem;
        const auto tree = ParseAvatarTree(body, problem);
        ASSERT_TRUE(tree) << problem;
        EXPECT_EQ(tree->skippedPaths, 1u);
        ASSERT_EQ(tree->parameters.size(), 2u);
        EXPECT_EQ(tree->parameters[0].fullPath, "/avatar/parameters/v2/JawOpen");
        EXPECT_EQ(tree->parameters[1].fullPath, "/avatar/parameters/Foo/v2/MouthX");
    }
    EXPECT_TRUE(IsPlainOscAddress("/avatar/parameters/FT/v2/Jaw_Open-1.5~!\"$%&'()+-.:;<=>@^`|"));
}

TEST(OscQuery, BracketsInsideStringsDoNotCountAsNesting) {
    std::string name(200, '[');
    std::string problem;
    const auto info = ParseHostInfo(R"({"NAME":")" + name + R"(\"{{"})", problem);
    ASSERT_TRUE(info) << problem;
}

}  // namespace
}  // namespace bridge::avatar
