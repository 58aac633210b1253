/*
 * Fetches one target over a fresh connection and reduces whatever happens to one outcome with a
 * body or a reason. Get turns an exception from Exchange into a response too. Exchange feeds
 * received bytes to the parser until the parser, the status or the connection ends the loop; the
 * order of the checks after it decides which outcome wins.
 */
#include <array>
#include <exception>

#include "discovery/dns_sd.h"
#include "discovery/http_response.h"
#include "discovery/oscquery_client.h"

namespace bridge::discovery {

namespace {
using Connection = platform::TcpConnection;

// Whole seconds read as seconds, the rest as milliseconds: 5000 gives "5 s", 1500 gives "1500 ms".
std::string DurationText(std::chrono::milliseconds duration) {
    return duration.count() % 1000 == 0 ? std::to_string(duration.count() / 1000) + " s"
                                        : std::to_string(duration.count()) + " ms";
}
}  // namespace

OscQueryClient::OscQueryClient(std::uint32_t address, std::uint16_t port,
                               std::chrono::milliseconds deadline)
    : address_(address), port_(port), deadline_(deadline) {}

OscQueryClient::Response OscQueryClient::Get(const std::string& target, std::size_t maxBody) {
    try {
        return Exchange(target, maxBody);
    } catch (const std::exception& error) {  // out of memory, the only throw left
        return {stop_.Stopped() ? Outcome::kStopped : Outcome::kNoAnswer, {}, error.what()};
    }
}

void OscQueryClient::Stop() { stop_.Stop(); }

OscQueryClient::Response OscQueryClient::Exchange(const std::string& target, std::size_t maxBody) {
    // Fixed once as a point in time, so what connecting uses up is gone for sending and receiving.
    const Connection::Clock::time_point deadline = Connection::Clock::now() + deadline_;
    Connection connection(stop_);
    std::string problem;
    Connection::Result result = connection.Connect(address_, port_, deadline, problem);
    if (result == Connection::Result::kDone) {
        // No keep-alive, no compression, no redirects: one plain answer, then the end.
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + Ipv4Text(address_) +
                                    ":" + std::to_string(port_) +
                                    "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
        result = connection.Send(request, deadline, problem);
    }
    // After a failed connect or send the loop is skipped and the parser stays at kMore with status
    // 0, so a failure other than a stop reaches the last two returns.
    HttpResponseParser answer(maxBody);
    std::array<char, 8192> buffer;
    // Ends at the status line when it is not 200: nothing after it is wanted.
    while (result == Connection::Result::kDone &&
           answer.Current() == HttpResponseParser::State::kMore &&
           (answer.Status() == 0 || answer.Status() == 200)) {
        std::size_t received = 0;
        result = connection.Receive(buffer, received, deadline, problem);
        if (result == Connection::Result::kDone) {
            answer.Feed(std::string_view(buffer.data(), received));
        } else if (result == Connection::Result::kClosed) {
            answer.Finish();
        }
    }

    // Asked again here because Stop may come after the last receive: even a whole answer is then
    // dropped.
    if (result == Connection::Result::kStopped || stop_.Stopped())
        return {Outcome::kStopped, {}, {}};
    // Comes before the switch: a 404 can leave the parser at kMore, which would come out as
    // kNoAnswer.
    if (answer.Status() != 0 && answer.Status() != 200) {
        return {Outcome::kBadAnswer, {}, "HTTP status " + std::to_string(answer.Status())};
    }
    switch (answer.Current()) {
        case HttpResponseParser::State::kDone: return {Outcome::kOk, answer.Body(), {}};
        case HttpResponseParser::State::kRefused:
            return {
                answer.CutShort() ? Outcome::kNoAnswer : Outcome::kBadAnswer, {}, answer.Problem()};
        case HttpResponseParser::State::kMore: break;
    }
    if (result == Connection::Result::kTimedOut) {
        return {Outcome::kNoAnswer, {}, "no whole answer within " + DurationText(deadline_)};
    }
    return {Outcome::kNoAnswer, {}, problem};
}

}  // namespace bridge::discovery
