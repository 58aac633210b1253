#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <string>
#include <thread>

#include "avatar/oscquery.h"
#include "support/wait_until.h"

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
    EXPECT_FALSE(ParseHostInfo(R"({"OSC_PORT":9000})", problem));
    EXPECT_FALSE(ParseAvatarChange(R"({"VALUE":[3]})", problem));
    EXPECT_FALSE(ParseAvatarChange(R"({"VALUE":[]})", problem));
}

TEST(OscQuery, BracketsInsideStringsDoNotCountAsNesting) {
    std::string name(200, '[');
    std::string problem;
    const auto info = ParseHostInfo(R"({"NAME":")" + name + R"(\"{{"})", problem);
    ASSERT_TRUE(info) << problem;
}

// A stand-in HTTP server on an ephemeral loopback port.
class OscQueryServer : public ::testing::Test {
protected:
    void SetUp() override {
        server.Get("/avatar", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(kTree, "application/json");
        });
        server.Get("/big", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(kMaxHostInfoBody + 1, ' '), "application/json");
        });
        server.Get("/slow", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider(
                "application/json", [this](std::size_t, httplib::DataSink& sink) {
                    sink.write(" ", 1);
                    std::unique_lock lock(mutex);
                    released.wait_for(lock, 10s, [this] { return release; });
                    return false;
                });
        });
        port = server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        thread = std::thread([this] { server.listen_after_bind(); });
        ASSERT_TRUE(fixtures::WaitUntil([this] { return server.is_running(); }));
    }
    void TearDown() override {
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        released.notify_all();
        server.stop();
        if (thread.joinable()) thread.join();
    }
    httplib::Server server;
    int port = 0;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
};

TEST_F(OscQueryServer, AnAnswerWithinItsLimitIsRead) {
    OscQueryClient client(0x7F000001, static_cast<std::uint16_t>(port));
    const auto response = client.Get("/avatar", kMaxAvatarTreeBody);
    ASSERT_EQ(response.outcome, OscQueryClient::Outcome::kOk) << response.problem;
    EXPECT_EQ(response.body, kTree);
}

TEST_F(OscQueryServer, AnAnswerTooLongOrNotFoundIsABadAnswer) {
    OscQueryClient client(0x7F000001, static_cast<std::uint16_t>(port));
    const auto big = client.Get("/big", kMaxHostInfoBody);
    EXPECT_EQ(big.outcome, OscQueryClient::Outcome::kBadAnswer);
    EXPECT_NE(big.problem.find("longer than"), std::string::npos) << big.problem;
    EXPECT_TRUE(big.body.empty());
    const auto missing = client.Get("/nothing", kMaxHostInfoBody);
    EXPECT_EQ(missing.outcome, OscQueryClient::Outcome::kBadAnswer);
    EXPECT_EQ(missing.problem, "HTTP status 404");
}

TEST_F(OscQueryServer, APortWhereNothingListensGivesNoAnswer) {
    server.stop();
    thread.join();
    OscQueryClient client(0x7F000001, static_cast<std::uint16_t>(port));
    EXPECT_EQ(client.Get("/avatar", kMaxAvatarTreeBody).outcome,
              OscQueryClient::Outcome::kNoAnswer);
}

TEST_F(OscQueryServer, StopEndsARequestThatHangs) {
    OscQueryClient client(0x7F000001, static_cast<std::uint16_t>(port));
    auto request =
        std::async(std::launch::async, [&] { return client.Get("/slow", kMaxAvatarTreeBody); });
    std::this_thread::sleep_for(100ms);
    client.Stop();
    // At once on Linux; under Wine, whose shutdown does not wake a wait already blocked, at the
    // read time-out (2 s) at the latest.
    ASSERT_EQ(request.wait_for(4s), std::future_status::ready);
    EXPECT_EQ(request.get().outcome, OscQueryClient::Outcome::kStopped);
    EXPECT_EQ(client.Get("/avatar", kMaxAvatarTreeBody).outcome, OscQueryClient::Outcome::kStopped);
}

}  // namespace
}  // namespace bridge::avatar
