/*
 * Checks how OscQueryClient turns a server's answers into outcomes, and that HttpResponseParser
 * reads the same bytes alike however they are split. One table of answers serves both: the client
 * test plays each entry through a real server, and the parser test feeds those sent whole straight
 * in, without a socket. The remaining tests cover the exact request text, a closed port, and Stop
 * called while Get runs on another thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "avatar/oscquery.h"
#include "discovery/http_response.h"
#include "discovery/oscquery_client.h"
#include "support/http_server.h"
#include "support/wait_until.h"

namespace bridge::discovery {
namespace {

using namespace std::chrono_literals;

// What the client makes of each answer a server may give, well-formed or hostile. Each runs
// against a real loopback server, with a short deadline so that the stalling answers end soon.
struct AnswerCase {
    const char* what;
    fixtures::HttpAnswer answer;
    OscQueryClient::Outcome outcome;
    std::string problemOrBody;  // the body of a kOk, else the problem
};

// The expected problem texts spell this out as "1 s", so a change here needs them changed too.
constexpr auto kShortDeadline = 1s;
// The expected problem texts carry this as 65536. The over-the-cap cases with a known length
// exceed it by a single byte.
constexpr std::size_t kCap = 64 * 1024;  // the host description's cap

// Gives each line its own name and CRLF but no blank line, so the caller adds the one that ends
// the headers. Headers(65) is one line past the 64 allowed.
std::string Headers(std::size_t count) {
    std::string lines;
    for (std::size_t i = 0; i < count; ++i) lines += "X-Header-" + std::to_string(i) + ": 1\r\n";
    return lines;
}

// An answer sent whole; one sent whole and then `piece` every `every` until the client goes; none.
fixtures::HttpAnswer Whole(std::string head) { return {std::move(head), {}, 0, 0ms, false}; }
fixtures::HttpAnswer Endless(std::string head, std::string piece, std::chrono::milliseconds every) {
    return {std::move(head), std::move(piece), fixtures::HttpAnswer::kUntilTheClientGoes, every,
            false};
}
fixtures::HttpAnswer Silence() { return {{}, {}, 0, 0ms, true}; }

std::vector<AnswerCase> AnswerCases() {
    using Outcome = OscQueryClient::Outcome;
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // Chunk sizes are hexadecimal: 3 + 4 gives the seven bytes of {"a":1}, and 0x8000 + 0x8001 is
    // 65537, one over the cap. The Content-Length over the cap comes without a body, so it must be
    // refused from the header alone. The trickling headers bring about ten lines within 1 s, well
    // under 64, so the deadline has to end them; a timeout restarted by each read would never
    // fire.
    return {
        {"a body of Content-Length",
         Whole(ok + "Content-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}"), Outcome::kOk,
         "{\"a\":1}"},
        {"a chunked body, with an extension and a trailer",
         Whole(ok + "Transfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n4;name=value\r\n\":1}\r\n"
                    "0\r\nX-Trailer: 1\r\n\r\n"),
         Outcome::kOk, "{\"a\":1}"},
        {"a body that runs to the connection's end",
         Whole("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{}"), Outcome::kOk, "{}"},
        {"a body of Content-Length over the cap",
         Whole(ok + "Content-Length: " + std::to_string(kCap + 1) + "\r\n\r\n"),
         Outcome::kBadAnswer, "longer than 65536 bytes"},
        {"a chunked body over the cap",
         Whole(ok + "Transfer-Encoding: chunked\r\n\r\n8000\r\n" + std::string(0x8000, ' ') +
               "\r\n8001\r\n" + std::string(0x8001, ' ') + "\r\n0\r\n\r\n"),
         Outcome::kBadAnswer, "longer than 65536 bytes"},
        {"a body over the cap that runs to the connection's end",
         Endless(ok + "\r\n", std::string(1024, ' '), 0ms), Outcome::kBadAnswer,
         "longer than 65536 bytes"},
        {"not found", Whole("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"),
         Outcome::kBadAnswer, "HTTP status 404"},
        {"a redirect, not followed",
         Whole("HTTP/1.1 301 Moved Permanently\r\nLocation: http://127.0.0.1:1/avatar\r\n\r\n"),
         Outcome::kBadAnswer, "HTTP status 301"},
        {"a status line of 300,000 characters",
         Whole("HTTP/1.1 200 " + std::string(300000, 'A') + "\r\n\r\n{}"), Outcome::kBadAnswer,
         "a status line longer than 1024 bytes"},
        {"a header line without end", Endless(ok + "X-Endless: ", std::string(64 * 1024, 'a'), 0ms),
         Outcome::kBadAnswer, "header lines longer than 16384 bytes in all"},
        {"too many header lines", Whole(ok + Headers(65) + "\r\n{}"), Outcome::kBadAnswer,
         "more than 64 header lines"},
        {"a status code outside 100 to 599", Whole("HTTP/1.1 000 OK\r\n\r\n{}"),
         Outcome::kBadAnswer, "a status code outside 100 to 599"},
        {"not HTTP/1.x", Whole("HTTP/2 200\r\n\r\n{}"), Outcome::kBadAnswer,
         "not an HTTP/1.x status line"},
        {"a header line folded onto the next", Whole(ok + "X-Folded: a\r\n b\r\n\r\n{}"),
         Outcome::kBadAnswer, "a folded header line"},
        {"both Content-Length and chunked",
         Whole(ok + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}"),
         Outcome::kBadAnswer, "both Content-Length and Transfer-Encoding"},
        {"headers that trickle in, one every 100 ms", Endless(ok, "X-Trickle: 1\r\n", 100ms),
         Outcome::kNoAnswer, "no whole answer within 1 s"},
        {"accepted and never answered", Silence(), Outcome::kNoAnswer,
         "no whole answer within 1 s"},
        {"a body cut short", Whole(ok + "Content-Length: 10\r\n\r\n{}"), Outcome::kNoAnswer,
         "the connection ended before the whole answer"},
    };
}

TEST(OscQueryClient, EachAnswerEndsWithinTheDeadlineAsItDeserves) {
    for (const AnswerCase& answerCase : AnswerCases()) {
        SCOPED_TRACE(answerCase.what);
        fixtures::HttpServer server(answerCase.answer);
        OscQueryClient client(0x7F000001, static_cast<std::uint16_t>(server.Port()),
                              kShortDeadline);
        const auto started = std::chrono::steady_clock::now();
        const OscQueryClient::Response response = client.Get("/?HOST_INFO", kCap);
        // A generous bound: what matters is that no answer holds the request past its deadline.
        EXPECT_LT(std::chrono::steady_clock::now() - started, kShortDeadline + 2s);
        EXPECT_EQ(response.outcome, answerCase.outcome) << response.problem;
        if (answerCase.outcome == OscQueryClient::Outcome::kOk) {
            EXPECT_EQ(response.body, answerCase.problemOrBody);
        } else {
            EXPECT_EQ(response.problem, answerCase.problemOrBody);
            // Bytes that did arrive are not handed on: the answer cut short delivers {} of its 10
            // bytes, yet the body must come back empty.
            EXPECT_TRUE(response.body.empty());
        }
    }
}

TEST(OscQueryClient, TheRequestIsOnePlainGetThatClosesTheConnection) {
    fixtures::HttpServer server(Whole("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"));
    OscQueryClient client(0x7F000001, static_cast<std::uint16_t>(server.Port()));
    ASSERT_EQ(client.Get("/avatar/change", kCap).outcome, OscQueryClient::Outcome::kOk);
    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Compared as one string, so an added, missing or reordered header fails. The recorded text
    // stops before the blank line that ends the request.
    EXPECT_EQ(requests[0],
              "GET /avatar/change HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
                  "\r\nAccept: application/json\r\nConnection: close\r\n");
}

TEST(OscQueryClient, APortWhereNothingListensGivesNoAnswer) {
    int port = 0;
    {
        // The server supplies a port number and is destroyed at the end of this block, which
        // leaves a port where nothing should be listening.
        fixtures::HttpServer closed(Silence());
        port = closed.Port();
    }
    OscQueryClient client(0x7F000001, static_cast<std::uint16_t>(port));
    const auto response = client.Get("/avatar", avatar::kMaxAvatarTreeBody);
    EXPECT_EQ(response.outcome, OscQueryClient::Outcome::kNoAnswer);
    EXPECT_FALSE(response.problem.empty());
}

// The product's own deadline (5 s): only the stop can end these requests soon.
TEST(OscQueryClient, StopEndsARequestThatHangsAtOnceAndEveryLaterOne) {
    fixtures::HttpServer server(Silence());
    OscQueryClient client(0x7F000001, static_cast<std::uint16_t>(server.Port()));
    // The future is declared after the client and so destroyed first, and the destructor of a
    // std::async future waits for its task. Get therefore cannot outlive the client, even when an
    // ASSERT returns early.
    auto request = std::async(std::launch::async,
                              [&] { return client.Get("/avatar", avatar::kMaxAvatarTreeBody); });
    // The request must have reached the server before Stop is called, or this would test a stop
    // before the request and not one that interrupts the wait for an answer.
    ASSERT_TRUE(fixtures::WaitUntil([&] { return server.Requests().size() == 1; }));
    client.Stop();
    ASSERT_EQ(request.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(request.get().outcome, OscQueryClient::Outcome::kStopped);
    EXPECT_EQ(client.Get("/avatar", avatar::kMaxAvatarTreeBody).outcome,
              OscQueryClient::Outcome::kStopped);
    // Still one: the Get after Stop returned without the server seeing a second request.
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(OscQueryClient, AStopThatComesAsTheRequestStartsIsNotLost) {
    fixtures::HttpServer server(Silence());
    for (int round = 0; round < 20; ++round) {
        // Each round needs a new client because Stop is lasting: a reused one would give kStopped
        // whatever the timing.
        OscQueryClient client(0x7F000001, static_cast<std::uint16_t>(server.Port()));
        auto request = std::async(
            std::launch::async, [&] { return client.Get("/avatar", avatar::kMaxAvatarTreeBody); });
        // Odd rounds give the other thread a chance to run first, so that over the rounds Stop can
        // fall at different points of Get's start.
        if (round % 2 == 1) std::this_thread::yield();
        client.Stop();
        ASSERT_EQ(request.wait_for(2s), std::future_status::ready) << "round " << round;
        EXPECT_EQ(request.get().outcome, OscQueryClient::Outcome::kStopped);
    }
}

TEST(HttpResponse, AnAnswerReadsTheSameHoweverItIsCutIntoPieces) {
    for (const AnswerCase& answerCase : AnswerCases()) {
        if (answerCase.answer.repeats != 0 || answerCase.answer.hold) continue;
        SCOPED_TRACE(answerCase.what);
        const std::string& bytes = answerCase.answer.head;
        HttpResponseParser whole(kCap);
        whole.Feed(bytes);
        // Tells the parser that the connection ended, which the bytes alone cannot show: a body
        // without a length is complete only now, and one shorter than its Content-Length is now
        // known to be cut short.
        whole.Finish();
        HttpResponseParser byByte(kCap);
        // The view covers the loop's own copy of one character, gone by the next Feed, so the
        // parser has to copy whatever it needs later. Single bytes also split each CRLF and the
        // four-digit chunk sizes.
        for (const char byte : bytes) byByte.Feed(std::string_view(&byte, 1));
        byByte.Finish();
        EXPECT_EQ(byByte.Current(), whole.Current());
        EXPECT_EQ(byByte.Status(), whole.Status());
        EXPECT_EQ(byByte.Body(), whole.Body());
        EXPECT_EQ(byByte.Problem(), whole.Problem());
    }
}

}  // namespace
}  // namespace bridge::discovery
