#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/tcp_connection.h"

namespace bridge::discovery {

// Plain HTTP/1.1 GETs to one address and port (discovery/oscquery_client.cpp), one connection each,
// closed after the answer; redirects are not followed. The answer is read with the limits of
// discovery/http_response.h from its first byte, and one deadline holds for the whole request, from
// connect to the last byte. One thread asks; Stop may come from any thread, ends a request in
// progress at once, and every later Get returns kStopped without connecting. Never throws.
class OscQueryClient {
public:
    static constexpr std::chrono::milliseconds kRequestDeadline{5000};

    enum class Outcome {
        kOk,         // a 200 answer within the limits, in `body`
        kNoAnswer,   // refused, timed out or cut off: nothing answers there
        kBadAnswer,  // an answer, but not a 200, malformed or over a limit; `problem` says which
        kStopped,    // Stop was called
    };
    struct Response {
        Outcome outcome = Outcome::kNoAnswer;
        std::string body;
        std::string problem;
    };

    // `address` in host byte order. `deadline` only differs from kRequestDeadline in tests.
    OscQueryClient(std::uint32_t address, std::uint16_t port,
                   std::chrono::milliseconds deadline = kRequestDeadline);

    Response Get(const std::string& target, std::size_t maxBody);
    void Stop();

private:
    Response Exchange(const std::string& target, std::size_t maxBody);

    const std::uint32_t address_;
    const std::uint16_t port_;
    const std::chrono::milliseconds deadline_;
    platform::TcpStop stop_;
};

}  // namespace bridge::discovery
