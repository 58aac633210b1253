#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The answer to an HTTP/1.1 GET, read as it arrives. The answer comes from another program: no
// buffer grows past the limits below, whatever it sends, and anything that is not a well-formed
// answer ends the reading with a reason, never an exception.
namespace bridge::discovery {

// The status line, its line end included.
inline constexpr std::size_t kMaxStatusLine = 1024;
// All header lines together, line ends and the empty line included, and how many there may be.
// Trailer lines after a chunked body count towards the same limits.
inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
inline constexpr std::size_t kMaxHeaderLines = 64;
// A chunk's size line, its extensions included.
inline constexpr std::size_t kMaxChunkLine = 1024;

class HttpResponseParser {
public:
    enum class State {
        kMore,     // a whole answer needs more bytes
        kDone,     // the whole answer is read; what followed it is ignored
        kRefused,  // the answer breaks the rules or a limit: `Problem` says how
    };

    // Bodies longer than `maxBody` are refused as soon as that is known: from Content-Length
    // before the body, or once the body passes it.
    explicit HttpResponseParser(std::size_t maxBody);

    // Reads the next bytes of the answer.
    State Feed(std::string_view data);
    // The connection ended in order: the end of a body that runs to the end of the connection,
    // or an answer cut short (kRefused, with CutShort true).
    State Finish();

    State Current() const { return state_; }
    // 0 until the status line is read.
    int Status() const { return status_; }
    const std::string& Body() const { return body_; }
    const std::string& Problem() const { return problem_; }
    // Whether the refusal was a body over `maxBody`.
    bool TooLong() const { return tooLong_; }
    // Whether the refusal was an answer the connection's end cut short.
    bool CutShort() const { return cutShort_; }

private:
    enum class Part { kStatusLine, kHeaders, kBody, kChunkSize, kChunkData, kChunkEnd, kTrailers };
    enum class Framing { kLength, kChunked, kUntilClose };

    // Takes bytes up to and including a line end into line_; returns whether a whole line is
    // there. A line that would pass `room` bytes refuses the answer with `tooLong`.
    bool TakeLine(std::string_view& data, std::size_t room, const std::string& tooLong);
    bool StatusLine(std::string_view line);
    bool HeaderLine(std::string_view line);
    bool HeadersEnd();
    bool ChunkSizeLine(std::string_view line);
    bool AppendBody(std::string_view data);
    State Refuse(std::string problem);

    const std::size_t maxBody_;
    State state_ = State::kMore;
    Part part_ = Part::kStatusLine;
    Framing framing_ = Framing::kUntilClose;
    std::string line_;
    std::size_t headerBytes_ = 0;
    std::size_t headerLines_ = 0;
    bool chunked_ = false;
    bool lengthGiven_ = false;
    std::uint64_t remaining_ = 0;  // of the body (kLength) or of the chunk (kChunkData)
    int status_ = 0;
    std::string body_;
    std::string problem_;
    bool tooLong_ = false;
    bool cutShort_ = false;
};

}  // namespace bridge::discovery
