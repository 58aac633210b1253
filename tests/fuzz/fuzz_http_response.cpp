// Feeds arbitrary bytes to the HTTP answer parser, as one piece and again cut into pieces whose
// sizes the first byte chooses, and checks that both readings agree and keep the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "discovery/http_response.h"

namespace {
using bridge::discovery::HttpResponseParser;

constexpr std::size_t kMaxBody = 4096;  // small, so that fuzzing reaches the cap

HttpResponseParser Read(std::string_view answer, std::size_t piece, bool finish) {
    HttpResponseParser parser(kMaxBody);
    while (!answer.empty()) {
        const std::string_view part = answer.substr(0, piece);
        answer.remove_prefix(part.size());
        parser.Feed(part);
    }
    if (finish) parser.Finish();
    return parser;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = data[0] % 17 + 1;
    const bool finish = (data[0] & 0x80) != 0;
    const std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);
    const HttpResponseParser whole = Read(answer, answer.size() + 1, finish);
    const HttpResponseParser pieces = Read(answer, piece, finish);
    if (whole.Current() != pieces.Current() || whole.Status() != pieces.Status() ||
        whole.Body() != pieces.Body() || whole.Problem() != pieces.Problem()) {
        std::abort();
    }
    if (whole.Body().size() > kMaxBody) std::abort();
    if (whole.Current() == HttpResponseParser::State::kRefused &&
        (whole.Problem().empty() || !whole.Body().empty())) {
        std::abort();
    }
    if (whole.Current() == HttpResponseParser::State::kDone && whole.Status() == 0) std::abort();
    return 0;
}
