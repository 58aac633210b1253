/*
 * Reads one HTTP/1.x answer from bytes that arrive in pieces of any size, keeping its status and a
 * body of at most maxBody_ bytes. Feed steps through the status line, the headers and then the
 * body, either plain or as chunks closed by trailers. TakeLine gathers each line in line_ across
 * calls, and the function for that part checks it and picks the next part. HeadersEnd decides how
 * the body's end will be known. Reading ends in kDone or, through Refuse, in kRefused, and neither
 * is left again. The caller feeds what it receives and calls Finish when the connection ends, as a
 * body without a stated length is complete only then.
 */
#include "discovery/http_response.h"

#include <algorithm>
#include <string>

namespace bridge::discovery {

namespace {
constexpr std::size_t kMaxLengthDigits = 18;  // within std::uint64_t, far above any cap
// 15 hex digits are 60 bits, so the sum in ChunkSizeLine cannot overflow std::uint64_t.
constexpr std::size_t kMaxChunkSizeDigits = 15;
// Built once, because TakeLine is handed one of these texts on every call, whether or not it
// refuses.
const std::string kLongStatusLine =
    "a status line longer than " + std::to_string(kMaxStatusLine) + " bytes";
const std::string kLongHeaders =
    "header lines longer than " + std::to_string(kMaxHeaderBytes) + " bytes in all";
const std::string kLongChunkLine =
    "a chunk size line longer than " + std::to_string(kMaxChunkLine) + " bytes";
const std::string kLongChunk = "a chunk longer than its size";

// Plain ranges, unlike std::isdigit, depend on no locale and are defined for a negative char.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 9110 section 5.6.2: the characters of a token, such as a field name.
bool IsTokenCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Visible characters, space, tab and bytes above ASCII (RFC 9110's field-vchar and obs-text): no
// control character, so no bare CR, no NUL.
bool IsTextCharacter(char c) {
    // Where char is signed, bytes above ASCII would be negative and fail the test against 0x20.
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
}

bool AllText(std::string_view text) {
    return std::all_of(text.begin(), text.end(), IsTextCharacter);
}

std::string_view TrimSpace(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Only `text` is folded, so `lowerCase` must already be in lower case.
bool EqualsIgnoringCase(std::string_view text, std::string_view lowerCase) {
    return text.size() == lowerCase.size() &&
           std::equal(text.begin(), text.end(), lowerCase.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

int HexValue(char c) {
    if (IsDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The line without its end: LF, or CR LF (RFC 9112 section 2.2 lets a recipient take a bare LF).
std::string_view Content(const std::string& line) {
    // The line must still end in its LF, as TakeLine leaves it. The result is a view into `line`,
    // good only until that string changes.
    std::string_view content(line);
    content.remove_suffix(1);
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    return content;
}
}  // namespace

HttpResponseParser::HttpResponseParser(std::size_t maxBody) : maxBody_(maxBody) {}

// Bytes left in `data` once the answer is done or refused are dropped without notice.
HttpResponseParser::State HttpResponseParser::Feed(std::string_view data) {
    while (state_ == State::kMore && !data.empty()) {
        switch (part_) {
            case Part::kStatusLine:
                if (TakeLine(data, kMaxStatusLine, kLongStatusLine) &&
                    !StatusLine(Content(line_))) {
                    return state_;
                }
                break;
            case Part::kHeaders:
            case Part::kTrailers:
                // Trailers draw on the same budget as headers. headerBytes_ counts whole lines
                // that fitted, so the subtraction cannot wrap.
                if (TakeLine(data, kMaxHeaderBytes - headerBytes_, kLongHeaders)) {
                    headerBytes_ += line_.size();
                    if (!HeaderLine(Content(line_))) return state_;
                }
                break;
            case Part::kBody: {
                std::string_view piece = data;
                if (framing_ == Framing::kLength) {
                    // The smaller value is taken in 64 bits first; it is at most data.size(), so
                    // the cast loses nothing.
                    piece = data.substr(0, static_cast<std::size_t>(
                                               std::min<std::uint64_t>(remaining_, data.size())));
                    remaining_ -= piece.size();
                }
                data.remove_prefix(piece.size());
                if (!AppendBody(piece)) return state_;
                if (framing_ == Framing::kLength && remaining_ == 0) state_ = State::kDone;
                break;
            }
            case Part::kChunkSize:
                if (TakeLine(data, kMaxChunkLine, kLongChunkLine) &&
                    !ChunkSizeLine(Content(line_))) {
                    return state_;
                }
                break;
            case Part::kChunkData: {
                const std::string_view piece = data.substr(
                    0, static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size())));
                remaining_ -= piece.size();
                data.remove_prefix(piece.size());
                if (!AppendBody(piece)) return state_;
                // The size is used up, but the line end after the data must be read before the
                // next chunk size.
                if (remaining_ == 0) part_ = Part::kChunkEnd;
                break;
            }
            case Part::kChunkEnd:
                // Nothing but the line end that closes the chunk's data.
                if (TakeLine(data, 2, kLongChunk)) {
                    // Two bytes have room for CR LF or LF alone; "x" and LF also fit, so the
                    // content is checked too.
                    if (!Content(line_).empty()) return Refuse(kLongChunk);
                    part_ = Part::kChunkSize;
                }
                break;
        }
        // A whole line has been used and makes way for the next; one without its LF stays, to be
        // continued by the next Feed.
        if (state_ == State::kMore && !line_.empty() && line_.back() == '\n') line_.clear();
    }
    return state_;
}

HttpResponseParser::State HttpResponseParser::Finish() {
    if (state_ != State::kMore) return state_;
    if (part_ == Part::kBody && framing_ == Framing::kUntilClose) {
        state_ = State::kDone;
        return state_;
    }
    // Tells an answer that broke off apart from one refused for what it said.
    cutShort_ = true;
    // An accepted status is at least 100, so 0 means that no status line was read.
    return Refuse(status_ == 0 ? "the connection ended before a whole status line"
                               : "the connection ended before the whole answer");
}

// True once line_ holds a whole line, LF included. False means either that more bytes are needed
// or that the line was refused; state_ tells which.
bool HttpResponseParser::TakeLine(std::string_view& data, std::size_t room,
                                  const std::string& tooLong) {
    const std::size_t end = data.find('\n');
    const std::size_t size = end == std::string_view::npos ? data.size() : end + 1;
    // Checked before appending, so line_ never grows past `room` even if no LF ever comes.
    if (line_.size() + size > room) {
        Refuse(tooLong);
        return false;
    }
    line_.append(data.substr(0, size));
    data.remove_prefix(size);
    return end != std::string_view::npos;
}

bool HttpResponseParser::StatusLine(std::string_view line) {
    // HTTP-version SP 3DIGIT SP [reason-phrase] (RFC 9112 section 4); the space before an empty
    // reason is sometimes left out, and is not needed here.
    constexpr std::string_view kVersion = "HTTP/1.";
    // The shortest line taken, "HTTP/1.1 200", has 7 + 5 = 12 characters. The size test comes
    // first so that indexes 7 to 11 exist.
    if (!line.starts_with(kVersion) || line.size() < kVersion.size() + 5 ||
        (line[7] != '0' && line[7] != '1') || line[8] != ' ' || !IsDigit(line[9]) ||
        !IsDigit(line[10]) || !IsDigit(line[11]) || (line.size() > 12 && line[12] != ' ') ||
        !AllText(line)) {
        Refuse("not an HTTP/1.x status line");
        return false;
    }
    const int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    // RFC 9110 section 15: codes outside 100 to 599 are invalid.
    if (status < 100 || status > 599) {
        Refuse("a status code outside 100 to 599");
        return false;
    }
    status_ = status;
    part_ = Part::kHeaders;
    return true;
}

bool HttpResponseParser::HeaderLine(std::string_view line) {
    if (line.empty() && part_ == Part::kHeaders) return HeadersEnd();
    if (line.empty()) {
        state_ = State::kDone;  // the trailers' end
        return true;
    }
    // Trailer lines count towards the same limit.
    if (++headerLines_ > kMaxHeaderLines) {
        Refuse("more than " + std::to_string(kMaxHeaderLines) + " header lines");
        return false;
    }
    const std::size_t colon = line.find(':');
    if (line.front() == ' ' || line.front() == '\t') {
        Refuse("a folded header line");
        return false;
    }
    // A space is no token character, so "Content-Length : 5" is refused here rather than passed
    // over as an unknown name.
    if (colon == std::string_view::npos || colon == 0 ||
        !std::all_of(line.begin(), line.begin() + static_cast<long>(colon), IsTokenCharacter) ||
        !AllText(line.substr(colon + 1))) {
        Refuse("a malformed header line");
        return false;
    }
    if (part_ == Part::kTrailers) return true;  // nothing in a trailer changes the answer
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    if (EqualsIgnoringCase(name, "content-length")) {
        // A second Content-Length is refused even when it repeats the first, and so is a list such
        // as "5, 5".
        if (lengthGiven_ || value.empty() || value.size() > kMaxLengthDigits ||
            !std::all_of(value.begin(), value.end(), IsDigit)) {
            Refuse("a Content-Length that is not one number");
            return false;
        }
        lengthGiven_ = true;
        remaining_ = 0;
        for (const char digit : value)
            remaining_ = remaining_ * 10 + static_cast<unsigned>(digit - '0');
    } else if (EqualsIgnoringCase(name, "transfer-encoding")) {
        // Nothing but chunked was asked for (no TE, no Accept-Encoding).
        if (chunked_ || !EqualsIgnoringCase(value, "chunked")) {
            Refuse("a transfer coding other than chunked");
            return false;
        }
        chunked_ = true;
    }
    return true;
}

bool HttpResponseParser::HeadersEnd() {
    // RFC 9112 section 6.3: these answers never have a body; 1xx are interim, and as nothing here
    // asks for one, such an answer ends the reading like any other that is not 200.
    if (status_ < 200 || status_ == 204 || status_ == 304) {
        state_ = State::kDone;
        return true;
    }
    // Both at once is how a message is smuggled past a reader that takes the other (section 6.1).
    if (chunked_ && lengthGiven_) {
        Refuse("both Content-Length and Transfer-Encoding");
        return false;
    }
    if (chunked_) {
        framing_ = Framing::kChunked;
        part_ = Part::kChunkSize;
        return true;
    }
    if (lengthGiven_) {
        // Refused on the announced length, before any of the body is read; this also bounds the
        // reserve below.
        if (remaining_ > maxBody_) {
            tooLong_ = true;
            Refuse("longer than " + std::to_string(maxBody_) + " bytes");
            return false;
        }
        framing_ = Framing::kLength;
        body_.reserve(static_cast<std::size_t>(remaining_));
        // An empty body must end here: Feed does nothing without further bytes, and Finish would
        // take the answer for one cut short.
        if (remaining_ == 0) {
            state_ = State::kDone;
            return true;
        }
    }
    // With no length given, the body runs on until Finish, and AppendBody alone limits it.
    part_ = Part::kBody;
    return true;
}

bool HttpResponseParser::ChunkSizeLine(std::string_view line) {
    // chunk-size [chunk-ext] (RFC 9112 section 7.1); extensions are read past, unused.
    std::size_t digits = 0;
    std::uint64_t size = 0;
    while (digits < line.size() && HexValue(line[digits]) >= 0) {
        if (digits == kMaxChunkSizeDigits) {
            Refuse("a chunk size too large");
            return false;
        }
        // For "1a;x", size goes from 1 to 1 * 16 + 10 = 26, and the loop stops at ';'.
        size = size * 16 + static_cast<unsigned>(HexValue(line[digits]));
        ++digits;
    }
    const std::string_view rest = TrimSpace(line.substr(digits));
    if (digits == 0 || (!rest.empty() && rest.front() != ';') || !AllText(rest)) {
        Refuse("a malformed chunk size line");
        return false;
    }
    // A chunk of size 0 is the last; the empty line after any trailers then completes the answer.
    if (size == 0) {
        part_ = Part::kTrailers;
        return true;
    }
    // Compares with the room left, which cannot wrap as body_ never exceeds maxBody_. With a limit
    // of 100 and 90 bytes held, a chunk of 16 is refused before its data is read.
    if (size > maxBody_ - body_.size()) {
        tooLong_ = true;
        Refuse("longer than " + std::to_string(maxBody_) + " bytes");
        return false;
    }
    remaining_ = size;
    part_ = Part::kChunkData;
    return true;
}

bool HttpResponseParser::AppendBody(std::string_view data) {
    if (data.size() > maxBody_ - body_.size()) {
        tooLong_ = true;
        Refuse("longer than " + std::to_string(maxBody_) + " bytes");
        return false;
    }
    body_.append(data);
    return true;
}

HttpResponseParser::State HttpResponseParser::Refuse(std::string problem) {
    state_ = State::kRefused;
    problem_ = std::move(problem);
    // No part of a refused answer's body is kept. Views into line_ are stale after this, so
    // callers return at once.
    body_.clear();
    line_.clear();
    return state_;
}

}  // namespace bridge::discovery
