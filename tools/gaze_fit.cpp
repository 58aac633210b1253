#include "tools/gaze_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "face/expression_table.h"
#include "tools/tracking_packets.h"

namespace bridge::tools {
namespace {

// The FaceRecord slots of the look weights (face::kExpressionNames).
constexpr std::size_t kLookDownL = 0, kLookInL = 2, kLookInR = 11, kLookDownR = 12, kLookUpL = 31,
                      kLookUpR = 35, kLookOutL = 44, kLookOutR = 45;

float SignedLook(float toward, float away) { return std::clamp(toward - away, -1.0f, 1.0f); }

// Normal equations of a small least-squares problem, solved by elimination with partial pivoting.
template <std::size_t N>
class LeastSquares {
public:
    void Add(const std::array<double, N>& row, double target) {
        for (std::size_t i = 0; i < N; ++i) {
            for (std::size_t j = 0; j < N; ++j) matrix_[i][j] += row[i] * row[j];
            vector_[i] += row[i] * target;
        }
    }
    // Fixes unknown `i` at `value`: its column moves to the target side.
    void Fix(std::size_t i) { fixed_[i] = true; }

    // The unknowns, with the fixed ones at `values`' entries; false when the rows fix no answer.
    bool Solve(std::array<double, N>& values) const {
        auto m = matrix_;
        auto v = vector_;
        for (std::size_t i = 0; i < N; ++i) {
            if (!fixed_[i]) continue;
            for (std::size_t r = 0; r < N; ++r) v[r] -= m[r][i] * values[i];
            for (std::size_t r = 0; r < N; ++r) m[r][i] = m[i][r] = 0;
            m[i][i] = 1;
            v[i] = values[i];
        }
        for (std::size_t c = 0; c < N; ++c) {
            std::size_t pivot = c;
            for (std::size_t r = c + 1; r < N; ++r) {
                if (std::abs(m[r][c]) > std::abs(m[pivot][c])) pivot = r;
            }
            if (std::abs(m[pivot][c]) < 1e-9) return false;
            std::swap(m[c], m[pivot]);
            std::swap(v[c], v[pivot]);
            for (std::size_t r = 0; r < N; ++r) {
                if (r == c) continue;
                const double factor = m[r][c] / m[c][c];
                for (std::size_t k = c; k < N; ++k) m[r][k] -= factor * m[c][k];
                v[r] -= factor * v[c];
            }
        }
        for (std::size_t i = 0; i < N; ++i) values[i] = v[i] / m[i][i];
        return true;
    }

private:
    std::array<std::array<double, N>, N> matrix_{};
    std::array<double, N> vector_{};
    std::array<bool, N> fixed_{};
};

// One axis of both eyes, with four unknowns: two scales, the left eye's rest angle and the right
// eye's. Each eye's frame adds its signed look toward the axis's positive direction (down, or
// right), whether that direction is the first scale's (down; in for the left eye, out for the
// right), and the angle the take measured.
struct AxisFit {
    LeastSquares<4> squares;
    std::array<double, 2> reach{};  // the largest look seen in each scale's direction

    void Add(float look, bool firstScale, bool leftEye, float angle) {
        const double toward = std::max(look, 0.0f), away = std::min(look, 0.0f);
        std::array<double, 4> row{firstScale ? toward : away, firstScale ? away : toward,
                                  leftEye ? 1.0 : 0.0, leftEye ? 0.0 : 1.0};
        reach[0] = std::max(reach[0], std::abs(row[0]));
        reach[1] = std::max(reach[1], std::abs(row[1]));
        squares.Add(row, angle);
    }
};

}  // namespace

void GazeErrorTally::Add(const TakeFrame& frame, const GazeAngles& angles) {
    const GazeAngles truth = {frame.leftPitch, frame.leftYaw, frame.rightPitch, frame.rightYaw};
    for (std::size_t i = 0; i < angles.size(); ++i) {
        const double error = static_cast<double>(angles[i]) - static_cast<double>(truth[i]);
        squares_[i] += error * error;
        largest_[i] = std::max(largest_[i], std::abs(error));
    }
    ++frames_;
}

std::array<AngleError, 4> GazeErrorTally::Errors() const {
    std::array<AngleError, 4> errors{};
    if (frames_ == 0) return errors;
    for (std::size_t i = 0; i < errors.size(); ++i) {
        errors[i] = {std::sqrt(squares_[i] / static_cast<double>(frames_)), largest_[i]};
    }
    return errors;
}

GazeAngles MappedAngles(const face::GazeMapping& mapping, const TakeFrame& frame) {
    std::array<char, wire::kFacePacketSize> packet{};
    WriteFacePacket(packet, frame.weights, false);
    face::ExpressionTable table(mapping);
    std::mutex unshared;
    table.DecodeFaceRecord(packet.data(), unshared);
    table.DeriveNativeEyes();
    const auto& values = table.NativeEyeMessages()[0].values;
    return {values[0], values[1], values[2], values[3]};
}

GazeErrorTally MappingErrors(const face::GazeMapping& mapping, const Take& take) {
    GazeErrorTally tally;
    for (const TakeFrame& frame : take.frames) {
        if (frame.tracked) tally.Add(frame, MappedAngles(mapping, frame));
    }
    return tally;
}

GazeFit FitGaze(std::span<const Take> takes, const face::GazeMapping& start, float minLook) {
    // Pitch: down, up; yaw: in, out. A left eye looks right by looking in, a right eye by out.
    AxisFit pitch, yaw;
    std::size_t frames = 0;
    for (const Take& take : takes) {
        for (const TakeFrame& f : take.frames) {
            if (!f.tracked) continue;
            ++frames;
            const auto& w = f.weights;
            pitch.Add(SignedLook(w[kLookDownL], w[kLookUpL]), true, true, f.leftPitch);
            pitch.Add(SignedLook(w[kLookDownR], w[kLookUpR]), true, false, f.rightPitch);
            yaw.Add(SignedLook(w[kLookInL], w[kLookOutL]), true, true, f.leftYaw);
            yaw.Add(SignedLook(w[kLookOutR], w[kLookInR]), false, false, f.rightYaw);
        }
    }
    GazeFit fit{start, {}, false};
    if (frames < 10) return fit;
    face::GazeMapping& m = fit.mapping;
    struct Axis {
        AxisFit& data;
        std::array<float*, 4> fields;
        std::array<const char*, 2> keys;
    };
    const Axis axes[] = {
        {pitch, {&m.down, &m.up, &m.leftPitch, &m.rightPitch}, {"gazedown", "gazeup"}},
        {yaw, {&m.in, &m.out, &m.leftYaw, &m.rightYaw}, {"gazein", "gazeout"}},
    };
    for (const Axis& axis : axes) {
        std::array<double, 4> values{};
        for (std::size_t i = 0; i < 4; ++i) values[i] = *axis.fields[i];
        for (std::size_t i = 0; i < 2; ++i) {
            if (axis.data.reach[i] < minLook || axis.data.reach[i] == 0) {
                axis.data.squares.Fix(i);
                fit.kept.emplace_back(axis.keys[i]);
            }
        }
        if (!axis.data.squares.Solve(values)) return {start, {}, false};
        for (std::size_t i = 0; i < 4; ++i) *axis.fields[i] = static_cast<float>(values[i]);
    }
    fit.fitted = true;
    return fit;
}

std::string GazeIniLines(const face::GazeMapping& m) {
    const std::pair<const char*, float> lines[] = {{"gazein", m.in},
                                                   {"gazeout", m.out},
                                                   {"gazeup", m.up},
                                                   {"gazedown", m.down},
                                                   {"gazeleftyaw", m.leftYaw},
                                                   {"gazeleftpitch", m.leftPitch},
                                                   {"gazerightyaw", m.rightYaw},
                                                   {"gazerightpitch", m.rightPitch}};
    std::string text;
    for (const auto& [key, value] : lines) {
        char line[64];
        std::snprintf(line, sizeof line, "%s=%.2f\n", key, static_cast<double>(value));
        text += line;
    }
    return text;
}

}  // namespace bridge::tools
