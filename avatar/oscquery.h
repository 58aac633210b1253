#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "avatar/avatar_link.h"
#include "platform/tcp_connection.h"

// VRChat's OSCQuery HTTP service: what its answers say, and the client that asks. The answers
// come from another program: sizes, nesting and node counts are capped, and a malformed answer
// gives a reason, never an exception.
namespace bridge::avatar {

// The largest bodies read: a host description, and an avatar tree (thousands of parameters).
inline constexpr std::size_t kMaxHostInfoBody = 64 * 1024;
inline constexpr std::size_t kMaxAvatarTreeBody = 2 * 1024 * 1024;
// Deeper nesting or more nodes than any avatar's tree has make the answer malformed.
inline constexpr int kMaxTreeDepth = 64;
inline constexpr std::size_t kMaxTreeNodes = 20000;
inline constexpr std::size_t kMaxPathLength = 512;
// No container of VRChat's lists more children than this; the parser's ordered objects look
// their keys up one by one, so a wider object would make parsing quadratic.
inline constexpr std::size_t kMaxObjectMembers = 4096;

// `?HOST_INFO`: how VRChat describes itself.
struct HostInfo {
    std::string name;  // empty when not given
    std::string oscIp;
    int oscPort = 0;  // 0 when not given
    std::string oscTransport;
};

// Each returns nothing, with `problem` set, for a body that is not what VRChat sends.
std::optional<HostInfo> ParseHostInfo(std::string_view body, std::string& problem);
// The `/avatar` node: its parameter nodes under /avatar/parameters in the order the tree lists
// them, /avatar/change's value and /avatar/avatarfullfacetracking's.
std::optional<AvatarTree> ParseAvatarTree(std::string_view body, std::string& problem);
// The `/avatar/change` node alone: its VALUE[0], the avatar's id.
std::optional<std::string> ParseAvatarChange(std::string_view body, std::string& problem);

// Plain HTTP/1.1 GETs to one address and port (avatar/oscquery_client.cpp), one connection each,
// closed after the answer; redirects are not followed. The answer is read with the limits of
// avatar/http_response.h from its first byte, and one deadline holds for the whole request, from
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

}  // namespace bridge::avatar
