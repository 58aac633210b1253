/*
 * Parses a face recording in CSV form into frames and a frame rate, stopping at the first problem
 * with a text that says why. ReadTake checks the size, loads the file and hands the text to
 * ParseTake, which has FindColumns map the header to column indexes and then reads the rows
 * through that map. Cells are views into the caller's text, which must stay alive during the
 * parse; the finished Take holds its own values. Rows are also tallied by second of timecode along
 * the way, and the rate comes from that tally at the end.
 */
#include "tools/live_link_take.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <system_error>

#include "face/expression_table.h"

namespace bridge::tools {
namespace {

constexpr std::string_view kTimecode = "Timecode";
constexpr std::string_view kBlendShapeCount = "BlendShapeCount";
constexpr std::array<std::string_view, 4> kAngleColumns = {"LeftEyePitch", "LeftEyeYaw",
                                                           "RightEyePitch", "RightEyeYaw"};
// The largest size_t, which no accepted header reaches as an index. 0 would not do as the mark,
// being the first column.
constexpr std::size_t kNoColumn = static_cast<std::size_t>(-1);

// The next line of `text` from `pos`, without its LF or CR LF; moves `pos` past it.
std::string_view NextLine(std::string_view text, std::size_t& pos) {
    // Without a final LF, find gives npos and min turns it into the end of the text. `pos` then
    // lands one past the size, so a caller must test it before the next call: substr throws beyond
    // the end.
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// The cells of a line, at most kMaxTakeColumns + 1 of them (one more shows there are too many).
std::vector<std::string_view> Cells(std::string_view line) {
    std::vector<std::string_view> cells;
    // An empty line still gives one empty cell, and "a,b," gives three, the last one empty.
    for (;;) {
        const std::size_t comma = line.find(',');
        cells.push_back(line.substr(0, comma));
        if (comma == std::string_view::npos || cells.size() > kMaxTakeColumns) return cells;
        line.remove_prefix(comma + 1);
    }
}

// The whole cell has to be the number: an empty cell, a leading space or plus sign, trailing text
// and a value outside float's range all fail. from_chars accepts "inf" and "nan", hence the
// isfinite test.
std::optional<float> FiniteNumber(std::string_view cell) {
    float value = 0;
    const char* end = cell.data() + cell.size();
    const auto [stop, error] = std::from_chars(cell.data(), end, value);
    if (error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Where each needed column is.
struct Columns {
    std::size_t count = 0;
    std::size_t timecode = kNoColumn;
    std::size_t blendShapeCount = kNoColumn;
    std::array<std::size_t, kTakeWeightCount> weights{};
    std::array<std::size_t, 4> angles{};
};

// Goes through the header once, then checks that no needed column is left unclaimed. Columns that
// match nothing are ignored, yet they stay in `count`, because rows must have a cell for them too.
bool FindColumns(const std::vector<std::string_view>& header, Columns& columns,
                 std::string& error) {
    columns.count = header.size();
    columns.weights.fill(kNoColumn);
    columns.angles.fill(kNoColumn);
    // A slot can be claimed once, so a repeated name is an error instead of the last one winning.
    auto claim = [&](std::size_t& slot, std::size_t index, std::string_view name) {
        if (slot != kNoColumn) {
            error = "the column " + std::string(name) + " appears twice";
            return false;
        }
        slot = index;
        return true;
    };
    for (std::size_t i = 0; i < header.size(); ++i) {
        const std::string_view name = header[i];
        bool claimed = true;
        if (name == kTimecode) {
            claimed = claim(columns.timecode, i, name);
        } else if (name == kBlendShapeCount) {
            claimed = claim(columns.blendShapeCount, i, name);
        } else if (const auto angle = std::ranges::find(kAngleColumns, name);
                   angle != kAngleColumns.end()) {
            claimed = claim(columns.angles[static_cast<std::size_t>(angle - kAngleColumns.begin())],
                            i, name);
        } else if (const std::string slotName = SlotNameOfColumn(name); !slotName.empty()) {
            const auto* const names = face::kExpressionNames.data();
            const auto* const slot = std::find(names, names + kTakeWeightCount, slotName);
            // The offset is used unchecked, so a name that SlotNameOfColumn returns must be among
            // the first kTakeWeightCount slots.
            claimed = claim(columns.weights[static_cast<std::size_t>(slot - names)], i, name);
        }
        if (!claimed) return false;
    }
    auto missing = [&](std::size_t slot, std::string_view name) {
        if (slot == kNoColumn) error = "no column " + std::string(name);
        return slot == kNoColumn;
    };
    if (missing(columns.timecode, kTimecode) ||
        missing(columns.blendShapeCount, kBlendShapeCount)) {
        return false;
    }
    for (std::size_t i = 0; i < kTakeWeightCount; ++i) {
        // The error gives the record's name, EyeBlink_L, where the file would have EyeBlinkLeft.
        if (missing(columns.weights[i], face::kExpressionNames[i])) return false;
    }
    for (std::size_t i = 0; i < kAngleColumns.size(); ++i) {
        if (missing(columns.angles[i], kAngleColumns[i])) return false;
    }
    return true;
}

// The whole seconds of a timecode, HH:MM:SS, that tell the take's rate.
std::optional<std::string_view> WholeSeconds(std::string_view timecode) {
    // `i` ends one past the third colon, so i - 1 drops that colon and the frames: "01:02:03:04.5"
    // stops at i = 9 and gives "01:02:03". Only the colons are checked, not the digits.
    std::size_t colons = 0, i = 0;
    for (; i < timecode.size() && colons < 3; ++i) colons += timecode[i] == ':';
    if (colons < 3) return std::nullopt;
    return timecode.substr(0, i - 1);
}

}  // namespace

std::string SlotNameOfColumn(std::string_view column) {
    // These must come before the suffix rule, which would turn "JawLeft" into "Jaw_L".
    if (column == "JawLeft" || column == "JawRight" || column == "MouthLeft" ||
        column == "MouthRight") {
        return std::string(column);
    }
    // The take's names have no underscore; the record's sides do.
    if (column.find('_') != std::string_view::npos) return {};
    std::string name(column);
    if (column.ends_with("Left")) {
        name = std::string(column.substr(0, column.size() - 4)) + "_L";
    } else if (column.ends_with("Right")) {
        name = std::string(column.substr(0, column.size() - 5)) + "_R";
    }
    // The search ends at the take's 52 slots, so a name found only further down the table counts
    // as no weight.
    const auto* const names = face::kExpressionNames.data();
    return std::find(names, names + kTakeWeightCount, name) != names + kTakeWeightCount
               ? name
               : std::string();
}

std::optional<Take> ParseTake(std::string_view text, std::string& error) {
    if (text.size() > kMaxTakeBytes) {
        error = "larger than " + std::to_string(kMaxTakeBytes >> 20) + " MiB";
        return std::nullopt;
    }
    std::size_t pos = 0;
    const std::vector<std::string_view> header = Cells(NextLine(text, pos));
    if (header.size() > kMaxTakeColumns) {
        error = "more than " + std::to_string(kMaxTakeColumns) + " columns";
        return std::nullopt;
    }
    Columns columns;
    if (!FindColumns(header, columns, error)) return std::nullopt;

    Take take;
    // Rows per whole second of timecode, in the order the seconds come.
    std::vector<std::pair<std::string, std::size_t>> seconds;
    for (std::size_t lineNumber = 2; pos < text.size(); ++lineNumber) {
        const std::string_view line = NextLine(text, pos);
        if (line.empty()) continue;
        const std::string where = "line " + std::to_string(lineNumber) + ": ";
        if (take.frames.size() == kMaxTakeFrames) {
            error = where + "more than " + std::to_string(kMaxTakeFrames) + " frames";
            return std::nullopt;
        }
        const std::vector<std::string_view> cells = Cells(line);
        // Cells stops at 257, more than any accepted header has, so an overlong row fails here
        // too.
        if (cells.size() != columns.count) {
            error = where + std::to_string(cells.size()) + " cells where the header has " +
                    std::to_string(columns.count);
            return std::nullopt;
        }
        for (const std::string_view cell : cells) {
            if (cell.size() > kMaxTakeCellChars) {
                error = where + "a cell of more than " + std::to_string(kMaxTakeCellChars) +
                        " characters";
                return std::nullopt;
            }
        }
        const std::optional<std::string_view> second = WholeSeconds(cells[columns.timecode]);
        if (!second) {
            error = where + "the timecode is not HH:MM:SS:FF";
            return std::nullopt;
        }
        // Only the latest second is compared: a second that comes back later starts a new entry.
        if (seconds.empty() || seconds.back().first != *second) {
            seconds.emplace_back(std::string(*second), 0);
        }
        ++seconds.back().second;

        TakeFrame frame;
        const std::string_view count = cells[columns.blendShapeCount];
        int blendShapes = 0;
        const auto [stop, failed] =
            std::from_chars(count.data(), count.data() + count.size(), blendShapes);
        // "52.0" fails, as parsing stops at the point. A negative count passes and means
        // untracked.
        if (failed != std::errc() || stop != count.data() + count.size()) {
            error = where + "BlendShapeCount is not a whole number";
            return std::nullopt;
        }
        frame.tracked = blendShapes > 0;
        // Untracked rows need valid numbers as well; they are kept as frames and count towards the
        // rate.
        for (std::size_t i = 0; i < kTakeWeightCount; ++i) {
            const std::optional<float> weight = FiniteNumber(cells[columns.weights[i]]);
            if (!weight) {
                error = where + std::string(header[columns.weights[i]]) + " is not a finite number";
                return std::nullopt;
            }
            frame.weights[i] = *weight;
        }
        std::array<float, 4> angles{};
        for (std::size_t i = 0; i < angles.size(); ++i) {
            const std::optional<float> radians = FiniteNumber(cells[columns.angles[i]]);
            // A finite number of radians may still be too large as a float of degrees.
            const float degrees =
                radians ? static_cast<float>(*radians * 180.0 / std::numbers::pi) : 0.0f;
            if (!radians || !std::isfinite(degrees)) {
                error = where + std::string(kAngleColumns[i]) + " is not a finite number";
                return std::nullopt;
            }
            angles[i] = degrees;
        }
        // The order follows kAngleColumns, so the two must change together.
        frame.leftPitch = angles[0];
        frame.leftYaw = angles[1];
        frame.rightPitch = angles[2];
        frame.rightYaw = angles[3];
        take.frames.push_back(frame);
    }
    // The first and last seconds are cut short by the take's start and end.
    if (seconds.size() < 3) {
        error = "the take spans no whole second of timecode, which tells its rate";
        return std::nullopt;
    }
    std::size_t inner = 0;
    // Rows per second of 12, 30, 29 and 7 give inner = 59 over 2 seconds, a rate of 29.5.
    for (std::size_t i = 1; i + 1 < seconds.size(); ++i) inner += seconds[i].second;
    take.rate = static_cast<double>(inner) / static_cast<double>(seconds.size() - 2);
    return take;
}

std::optional<Take> ReadTake(const std::filesystem::path& file, std::string& error) {
    std::error_code failure;
    const std::uintmax_t size = std::filesystem::file_size(file, failure);
    if (failure) {
        error = "cannot read the file: " + failure.message();
        return std::nullopt;
    }
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (size > kMaxTakeBytes) {
        error = "larger than " + std::to_string(kMaxTakeBytes >> 20) + " MiB";
        return std::nullopt;
    }
    // Binary mode keeps the bytes read in step with file_size; NextLine deals with CR LF.
    std::ifstream stream(file, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    // If the file has shrunk since it was measured, the short read sets the stream's fail state
    // and is reported below.
    stream.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (!stream) {
        error = "cannot read the file";
        return std::nullopt;
    }
    return ParseTake(text, error);
}

}  // namespace bridge::tools
