// The read-back check: the verdict over the reads as a table, what the packet path records for
// it, which nodes are read when, and the whole check against a simulated game that shows each
// value some time after it took it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "avatar/avatar_layout.h"
#include "avatar/layout_builder.h"
#include "avatar/oscquery.h"
#include "avatar/sent_values.h"
#include "discovery/readback_check.h"
#include "support/avatar_trees.h"
#include "support/recording_log.h"
#include "support/udp_sink.h"

namespace bridge::discovery {
namespace {

using avatar::SentAt;
using avatar::SentRange;
using avatar::SentSource;
using avatar::SentValues;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kFloatPath[] = "/avatar/parameters/FT/v2/JawOpen";
constexpr char kBitPath[] = "/avatar/parameters/FT/v2/JawOpen4";
constexpr char kOtherPath[] = "/avatar/parameters/v2/MouthClosed";
const std::string kAgain = "VRChat takes the avatar's parameters again";

std::string NotTaken(const std::string& path, const std::string& read, const std::string& sent) {
    return "VRChat does not take the avatar's parameters: " + path + " reads " + read + " while " +
           sent + " was sent; rejoining the world or changing avatar usually mends it";
}

// One read as the verdict gets it: of node `node` (0 kFloatPath, 1 kOtherPath, 2 kThirdPath);
// `moved`: its values moved while followed; `window`: what it held before the answer (nothing:
// not known); `value`: the VALUE (nothing: a 404 or no VALUE). `restart`: another avatar just
// before it.
struct Read {
    std::size_t node;
    bool moved;
    std::optional<SentRange> window;
    std::optional<double> value;
    bool restart = false;
};
constexpr std::optional<double> k404 = std::nullopt;
constexpr std::optional<SentRange> kUnknown = std::nullopt;
constexpr char kThirdPath[] = "/avatar/parameters/v2/EyeLidLeft";

TEST(ReadBackVerdict, CallsAGameDeafOnlyWhenNoNodeShowsItTakesInput) {
    struct Case {
        const char* name;
        bool bit;
        std::vector<Read> reads;
        std::map<std::size_t, ReadBackNote> notes;  // the lines logged after each read, by index
    };
    const auto warn = [](std::string text) { return ReadBackNote{spdlog::level::warn, text}; };
    const ReadBackNote again{spdlog::level::info, kAgain};
    const SentRange jaw{0.5f, 0.9f};
    const SentRange rest{0.0f, 0.0f};
    const SentRange open{1.0f, 1.0f};
    const std::vector<Case> cases = {
        {"a frozen float, then the thaw",
         false,
         {{0, true, jaw, 0.2},
          {0, true, jaw, 0.2},
          {0, true, jaw, 0.2},
          {0, true, jaw, 0.2},
          {0, true, jaw, 0.55}},
         {{2, warn(NotTaken(kFloatPath, "0.2", "0.5..0.9"))}, {4, again}}},
        // A lagging game shows an older value of the window, or one just past it.
        {"a VALUE inside the window, or within the slack of it",
         false,
         {{0, true, SentRange{0.0f, 0.6f}, 0.0},
          {0, true, SentRange{0.0f, 0.6f}, 0.64},
          {0, true, SentRange{0.3f, 0.3f}, 0.26},
          {0, true, SentRange{0.0f, 0.6f}, 0.3}},
         {}},
        {"a frozen bit, named by the one state sent",
         true,
         {{0, true, open, 0.0}, {0, true, open, 0.0}, {0, true, open, 0.0}},
         {{2, warn(NotTaken(kFloatPath, "false", "true"))}}},
        {"a bit that had both states in the window",
         true,
         {{0, true, SentRange{0.0f, 1.0f}, 0.0},
          {0, true, SentRange{0.0f, 1.0f}, 1.0},
          {0, true, SentRange{0.0f, 1.0f}, 0.0}},
         {}},
        // A still node, or a window not known, neither counts nor ends the count.
        {"still reads and unknown windows are no witness",
         false,
         {{0, true, jaw, 0.2},
          {0, false, jaw, 0.2},
          {0, true, kUnknown, 0.2},
          {0, true, jaw, 0.2},
          {0, false, jaw, 0.6},
          {0, true, jaw, 0.2}},
         {{5, warn(NotTaken(kFloatPath, "0.2", "0.5..0.9"))}}},
        // A frozen tree shows the same VALUE read after read, which may lie in the window.
        {"a VALUE that stood agrees but ends no count",
         false,
         {{0, true, jaw, 0.2},
          {0, true, jaw, 0.2},
          {0, true, SentRange{0.1f, 0.6f}, 0.2},
          {0, true, jaw, 0.2}},
         {{3, warn(NotTaken(kFloatPath, "0.2", "0.5..0.9"))}}},
        // Where another node moves, it must speak too: a game that takes nothing freezes both.
        {"two moving nodes need contradictions from both",
         false,
         {{1, true, SentRange{0.0f, 0.4f}, 0.3},
          {0, true, jaw, 0.2},
          {0, true, jaw, 0.2},
          {0, true, jaw, 0.2},
          {1, true, SentRange{0.5f, 0.6f}, 0.3},
          {0, true, jaw, 0.2},
          {1, true, SentRange{0.5f, 0.6f}, 0.3}},
         {{6, warn(NotTaken(kOtherPath, "0.3", "0.5..0.6"))}}},
        // ... or stand still where its face moves, off the ends where a face rests.
        {"one speaking node and another whose float stands",
         false,
         {{1, true, open, 1.0},
          {0, true, jaw, 0.2},
          {0, true, SentRange{0.1f, 0.6f}, 0.2},
          {1, true, open, 1.0},
          {0, true, jaw, 0.2},
          {0, true, SentRange{0.1f, 0.6f}, 0.2},
          {0, true, SentRange{0.1f, 0.6f}, 0.2},
          {0, true, SentRange{0.1f, 0.6f}, 0.2},
          {0, true, jaw, 0.2}},
         {{8, warn(NotTaken(kFloatPath, "0.2", "0.5..0.9"))}}},
        // An animator holds one node; the other takes every value, or rests at 0.
        {"a node held by the avatar beside one that rests",
         false,
         {{1, true, rest, 0.0},
          {0, true, jaw, 1.0},
          {1, true, rest, 0.0},
          {0, true, jaw, 1.0},
          {1, true, rest, 0.0},
          {0, true, jaw, 1.0},
          {0, true, jaw, 1.0},
          {1, true, SentRange{0.0f, 0.3f}, 0.8},
          {1, true, SentRange{0.2f, 0.3f}, 0.25},
          {0, true, jaw, 1.0},
          {0, true, jaw, 1.0},
          {0, true, jaw, 1.0},
          {1, true, SentRange{0.5f, 0.6f}, 0.55}},
         {}},
        // The taking node, read between them, proves the game takes input each time.
        {"two nodes held by the avatar beside one that takes",
         false,
         {{0, true, jaw, 1.0},
          {1, true, jaw, 0.0},
          {2, true, SentRange{0.1f, 0.5f}, 0.3},
          {0, true, jaw, 1.0},
          {1, true, jaw, 0.0},
          {2, true, SentRange{0.1f, 0.5f}, 0.4},
          {0, true, jaw, 1.0},
          {1, true, jaw, 0.0},
          {2, true, SentRange{0.1f, 0.5f}, 0.2},
          {0, true, jaw, 1.0},
          {1, true, jaw, 0.0}},
         {}},
        // Read again after the other contradicted, the taking node shows it took a value since:
        // the other holds a value of its own and counts for nothing, until it proves taken.
        {"a node shown to be held counts for nothing",
         false,
         {{2, true, SentRange{0.1f, 0.5f}, 0.3},
          {0, true, jaw, 1.0},
          {2, true, SentRange{0.1f, 0.5f}, 0.3},
          {2, true, SentRange{0.1f, 0.5f}, 0.4},
          {0, true, jaw, 1.0},
          {2, true, SentRange{0.1f, 0.5f}, 0.4},
          {0, true, jaw, 1.0},
          {2, true, SentRange{0.1f, 0.5f}, 0.4},
          {0, true, jaw, 1.0},
          {2, true, SentRange{0.1f, 0.5f}, 0.4},
          {2, true, SentRange{0.1f, 0.5f}, 0.4},
          {0, true, jaw, 1.0}},
         {}},
        {"a node thought held that takes again counts again",
         false,
         {{0, true, jaw, 0.2},
          {1, true, jaw, 0.7},
          {0, true, jaw, 0.6},
          {1, true, jaw, 0.7},
          {0, true, jaw, 0.2},
          {0, true, jaw, 0.2},
          {0, true, jaw, 0.2}},
         {}},
        {"a 404 ends the count",
         false,
         {{0, true, jaw, 0.2},
          {0, true, jaw, 0.2},
          {0, true, jaw, k404},
          {0, true, jaw, 0.2},
          {0, true, jaw, 0.2},
          {0, true, jaw, 0.2}},
         {{5, warn(NotTaken(kFloatPath, "0.2", "0.5..0.9"))}}},
        {"another avatar in the middle of a count",
         false,
         {{0, true, jaw, 0.2},
          {0, true, jaw, 0.2},
          {1, true, jaw, 0.2, true},
          {1, true, jaw, 0.2},
          {1, true, jaw, 0.2}},
         {{4, warn(NotTaken(kOtherPath, "0.2", "0.5..0.9"))}}},
    };
    const std::array<const char*, 3> paths = {kFloatPath, kOtherPath, kThirdPath};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ReadBackVerdict verdict;
        verdict.Restart(paths.size());
        for (std::size_t i = 0; i < test.reads.size(); ++i) {
            const Read& read = test.reads[i];
            if (read.restart) verdict.Restart(paths.size());
            const SentValues sent =
                read.moved ? SentValues{0.0f, 1.0f, 1.0f, 10} : SentValues{0.5f, 0.5f, 0.5f, 10};
            const std::optional<ReadBackNote> note = verdict.Judge(
                read.node, {paths[read.node], test.bit, sent, read.window, read.value});
            const auto expected = test.notes.find(i);
            ASSERT_EQ(note.has_value(), expected != test.notes.end()) << "read " << i;
            if (note) {
                EXPECT_EQ(note->level, expected->second.level) << "read " << i;
                EXPECT_EQ(note->text, expected->second.text) << "read " << i;
            }
        }
    }
}

TEST(ReadBackVerdict, AParameterNodesValueIsANumberOrABoolAndNothingElse) {
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {R"({"FULL_PATH":"/avatar/parameters/v2/JawOpen","TYPE":"f","VALUE":[0.25]})", 0.25},
        {R"({"TYPE":"T","VALUE":[true]})", 1.0},
        {R"({"TYPE":"F","VALUE":[false]})", 0.0},
        {R"({"TYPE":"i","VALUE":[3]})", 3.0},
        {R"({"TYPE":"f","VALUE":[]})", std::nullopt},
        {R"({"TYPE":"f"})", std::nullopt},
        {R"({"TYPE":"s","VALUE":["0.5"]})", std::nullopt},
        {R"({"VALUE":0.5})", std::nullopt},
        {"OSC Path not found", std::nullopt},
    };
    for (const auto& [body, value] : cases) {
        std::string problem;
        EXPECT_EQ(avatar::ParseParameterValue(body, problem), value) << body;
        if (!value) {
            EXPECT_FALSE(problem.empty()) << body;
        }
    }
}

using fixtures::Tree;

// A layout that sends to a loopback sink, and the recorder that notes each packet's sends, as the
// receiver thread's output does. The face bundle's slots carry the ARKit weights given by name.
struct SendRig {
    explicit SendRig(const avatar::AvatarTree& tree, const avatar::OutputSettings& settings = {})
        : unified(settings.unifiedExpressions) {
        avatar::LayoutSummary summary;
        layout = avatar::BuildAvatarLayout(tree, settings, summary);
        EXPECT_TRUE(sender.Open(static_cast<std::uint16_t>(sink.Port())));
        for (std::size_t i = 0; i < face::kExpressionNames.size(); ++i) {
            faceSlots[i] = {face::kExpressionNames[i], 0.0f, false, face::kFloatValue, i < 52};
        }
    }
    void Send(const std::map<std::string, float>& named, Clock::time_point time = Clock::now()) {
        std::array<float, face::kDerivedParameterCount> values{};
        for (const auto& [name, value] : named) {
            // JawOpen, say, is both.
            if (const auto slot = face::FaceBundleSlotOf(name, false)) {
                faceSlots[*slot].floatValue = value;
            }
            for (std::size_t i = 0; i < face::kDerivedParameterCount; ++i) {
                if (name == face::DerivedParameter(i).name) values[i] = value;
            }
        }
        const std::array<float, face::kViveFloatCount> vive{};
        const bool sent = layout->Send(values, vive, sender, log.logger) > 0;
        recorder.Record({*layout, sent,
                         unified
                             ? std::span<const float>(values).first(face::kUnifiedParameterCount)
                             : std::span<const float>(),
                         faceSlots, time});
    }
    SentAt At(const std::string& path) const {
        for (const avatar::DrivenNode& node : layout->DrivenNodes()) {
            if (node.fullPath == path) return node.at;
        }
        ADD_FAILURE() << "no driven node " << path;
        return {};
    }
    bool unified;
    fixtures::UdpSink sink;
    platform::UdpSender sender;
    fixtures::RecordingLog log;
    std::unique_ptr<avatar::AvatarLayout> layout;
    std::array<face::ExpressionSlot, face::kWeightSlotCount> faceSlots{};
    avatar::SentValueRecorder recorder;
};

const avatar::AvatarTree kMixedTree = Tree({{"/avatar/parameters/FT/v2/JawOpen1", 'T'},
                                            {"/avatar/parameters/FT/v2/JawOpen2", 'T'},
                                            {"/avatar/parameters/v2/MouthClosed", 'f'},
                                            {"/avatar/parameters/v2/JawOpen", 'f'},
                                            {"/avatar/parameters/FT/EyeTrackingActive", 'T'}});

TEST(SentValueRecorder, EachLookHoldsWhatWasSentToTheWatchedNodeSinceTheLastOne) {
    SendRig rig(kMixedTree);
    rig.recorder.Watch(0, rig.layout->Serial(), rig.At("/avatar/parameters/v2/JawOpen"));
    rig.recorder.Watch(1, rig.layout->Serial(), rig.At("/avatar/parameters/FT/v2/JawOpen2"));
    for (const float jaw : {0.2f, 0.8f, 0.5f}) rig.Send({{"JawOpen", jaw}});
    auto jaw = rig.recorder.Take(0);
    ASSERT_TRUE(jaw);
    EXPECT_EQ(jaw->low, 0.2f);
    EXPECT_EQ(jaw->high, 0.8f);
    EXPECT_EQ(jaw->last, 0.5f);
    EXPECT_EQ(jaw->sends, 3u);
    // JawOpen 0.5 of 4 steps is 2: bit 2 set; 0.8 is 3: set as well; 0.2 is 0.
    auto bit = rig.recorder.Take(1);
    ASSERT_TRUE(bit);
    EXPECT_EQ(bit->low, 0.0f);
    EXPECT_EQ(bit->high, 1.0f);
    EXPECT_EQ(bit->last, 1.0f);

    // Nothing sent since: nothing to say.
    jaw = rig.recorder.Take(0);
    ASSERT_TRUE(jaw);
    EXPECT_EQ(jaw->sends, 0u);
    // The next look starts from the value that stood.
    rig.Send({{"JawOpen", 0.6f}});
    jaw = rig.recorder.Take(0);
    ASSERT_TRUE(jaw);
    EXPECT_EQ(jaw->low, 0.5f);
    EXPECT_EQ(jaw->high, 0.6f);
    EXPECT_EQ(jaw->sends, 1u);

    // Another layout's sends are not this watch's, nor a node no longer watched.
    SendRig other(kMixedTree);
    rig.recorder.Watch(0, other.layout->Serial(), rig.At("/avatar/parameters/v2/JawOpen"));
    rig.recorder.Watch(1, rig.layout->Serial(), std::nullopt);
    rig.Send({{"JawOpen", 0.9f}});
    EXPECT_EQ(rig.recorder.Take(0)->sends, 0u);
    EXPECT_EQ(rig.recorder.Take(1)->sends, 0u);
}

// Every output's nodes can be followed: the layout's own, the 108 floats' and the face bundle's.
TEST(SentValueRecorder, FollowsANodeOfEveryOutput) {
    const avatar::AvatarTree tree = Tree({{"/avatar/parameters/v2/JawOpen", 'f'},
                                          {"/avatar/parameters/v2/EyeOpenLeft", 'f'},
                                          {"/avatar/parameters/MouthSmile_L", 'f'}});
    SendRig rig(tree, {0, true, false});
    std::vector<std::pair<std::string, SentSource>> driven;
    for (const avatar::DrivenNode& node : rig.layout->DrivenNodes()) {
        driven.emplace_back(node.fullPath, node.at.source);
    }
    // v2/EyeOpenLeft is derived beyond the 108 floats: the layout sends it.
    EXPECT_EQ(driven, (std::vector<std::pair<std::string, SentSource>>{
                          {"/avatar/parameters/v2/EyeOpenLeft", SentSource::kLayout},
                          {"/avatar/parameters/v2/JawOpen", SentSource::kUnifiedFloats},
                          {"/avatar/parameters/MouthSmile_L", SentSource::kFaceBundle}}));
    for (std::size_t track = 0; track < driven.size(); ++track) {
        rig.recorder.Watch(track, rig.layout->Serial(), rig.At(driven[track].first));
    }
    for (const float v : {0.25f, 0.75f}) {
        rig.Send({{"JawOpen", v}, {"EyeOpenLeft", v / 2}, {"MouthSmile_L", 1 - v}});
    }
    const std::array<std::pair<float, float>, 3> expected = {
        {{0.125f, 0.375f}, {0.25f, 0.75f}, {0.25f, 0.75f}}};
    for (std::size_t track = 0; track < driven.size(); ++track) {
        SCOPED_TRACE(driven[track].first);
        const std::optional<SentValues> look = rig.recorder.Take(track);
        ASSERT_TRUE(look);
        EXPECT_EQ(look->sends, 2u);
        EXPECT_EQ(look->low, expected[track].first);
        EXPECT_EQ(look->high, expected[track].second);
    }
}

TEST(SentValueRecorder, ASpanHoldsTheValuesSentInItAndTheOneThatStoodAsItBegan) {
    SendRig rig(kMixedTree);
    const Clock::time_point start = Clock::now();
    rig.recorder.Watch(0, rig.layout->Serial(), rig.At("/avatar/parameters/v2/JawOpen"));
    // 0.1 until 1 s, 0.9 until 1.2 s, then 0; one send every 10 ms.
    for (int ms = 0; ms < 3000; ms += 10) {
        const float jaw = ms < 1000 ? 0.1f : ms < 1200 ? 0.9f : 0.0f;
        rig.Send({{"JawOpen", jaw}}, start + std::chrono::milliseconds(ms));
    }
    struct Case {
        int from, to;  // ms after the start
        std::optional<std::pair<float, float>> range;
    };
    const std::vector<Case> cases = {
        {400, 800, std::pair{0.1f, 0.1f}},
        {500, 1100, std::pair{0.1f, 0.9f}},
        {1500, 2900, std::pair{0.0f, 0.0f}},
        // Before the first send (and its bucket) nothing is known of what stood.
        {-500, 800, std::nullopt},
        {0, 800, std::nullopt},
        // Longer than the buckets reach.
        {0, 3000 + 100 * static_cast<int>(avatar::SentValueRecorder::kBuckets), std::nullopt},
        // Nothing sent in the span.
        {3500, 3800, std::nullopt},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::to_string(test.from) + " to " + std::to_string(test.to) + " ms");
        const std::optional<SentRange> range =
            rig.recorder.Range(0, start + std::chrono::milliseconds(test.from),
                               start + std::chrono::milliseconds(test.to));
        ASSERT_EQ(range.has_value(), test.range.has_value());
        if (!range) continue;
        // A bucket's values count for the whole bucket: the span may reach 100 ms further.
        EXPECT_LE(range->low, test.range->first + 1e-4f);
        EXPECT_GE(range->high, test.range->second - 1e-4f);
    }
    // The value that stood as the span began counts; what followed it does not.
    const std::optional<SentRange> burst = rig.recorder.Range(0, start + 1150ms, start + 1300ms);
    ASSERT_TRUE(burst);
    EXPECT_EQ(burst->high, 0.9f);
    EXPECT_EQ(burst->low, 0.0f);
    const std::optional<SentRange> rest = rig.recorder.Range(0, start + 300ms, start + 850ms);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->low, 0.1f);
    EXPECT_EQ(rest->high, 0.1f);
}

// The receiver records while discovery looks: every look is whole (its last between its low and
// high, all of them values that were sent), and no send is counted twice.
TEST(SentValueRecorder, LooksTakenWhileTheReceiverRecordsAreWhole) {
    SendRig rig(kMixedTree);
    rig.recorder.Watch(0, rig.layout->Serial(), rig.At("/avatar/parameters/v2/JawOpen"));
    constexpr std::uint32_t kSends = 5000;
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        for (std::uint32_t i = 0; i < kSends; ++i) {
            rig.Send({{"JawOpen", static_cast<float>(i % 100) / 100.0f}});
        }
        done = true;
    });
    std::uint64_t seen = 0;
    bool finished = false;
    while (!finished) {
        finished = done.load();
        const std::optional<SentValues> look = rig.recorder.Take(0);
        const std::optional<SentRange> span =
            rig.recorder.Range(0, Clock::now() - 1s, Clock::now());
        if (span) {
            EXPECT_LE(span->low, span->high);
            EXPECT_GE(span->low, 0.0f);
            EXPECT_LE(span->high, 0.99f);
        }
        if (!look || look->sends == 0) continue;
        seen += look->sends;
        EXPECT_LE(look->low, look->last);
        EXPECT_LE(look->last, look->high);
        EXPECT_GE(look->low, 0.0f);
        EXPECT_LE(look->high, 0.99f);
    }
    receiver.join();
    EXPECT_GT(seen, 0u);
    EXPECT_LE(seen, kSends);
}

OscQueryClient::Response Value(double value) {
    return {OscQueryClient::Outcome::kOk, "{\"VALUE\":[" + std::to_string(value) + "]}", {}};
}

TEST(ReadBackCheck, ReadsAtMostEveryFiveSecondsAndEveryDrivenNodeInTurn) {
    SendRig rig(kMixedTree);
    ReadBackCheck check(rig.recorder);
    fixtures::RecordingLog log;
    Clock::time_point now = Clock::now();
    check.Follow(rig.layout.get(), true);
    std::optional<std::string> target = check.Due(now);
    EXPECT_EQ(target, "/avatar/parameters/v2/JawOpen");
    EXPECT_EQ(check.Due(now + 4s), std::nullopt);
    // Every node moves: each is read in turn, a 404 and a refused read among them.
    std::set<std::string> read;
    for (int round = 0; round < 12; ++round) {
        read.insert(*target);
        for (int i = 0; i < 50; ++i) {
            now += 20ms;
            const float v = static_cast<float>((i + round) % 4) / 4.0f;
            rig.Send({{"JawOpen", v}, {"MouthClosed", 1.0f - v}}, now);
        }
        if (round == 5) {
            check.Judge({OscQueryClient::Outcome::kBadAnswer, {}, "HTTP status 404"}, now,
                        log.logger);
        } else if (round == 6) {
            check.Judge({OscQueryClient::Outcome::kNoAnswer, {}, "refused"}, now, log.logger);
        } else {
            check.Judge(Value(0.3 + 0.01 * round), now + 10ms, log.logger);
        }
        now += 4s;
        target = check.Due(now);
        ASSERT_TRUE(target);
    }
    EXPECT_EQ(read, (std::set<std::string>{
                        "/avatar/parameters/v2/JawOpen", "/avatar/parameters/v2/MouthClosed",
                        "/avatar/parameters/FT/v2/JawOpen1", "/avatar/parameters/FT/v2/JawOpen2"}));
    for (const std::string& text : log.sink->Texts()) {
        EXPECT_FALSE(text.starts_with("VRChat does not take")) << text;
    }
}

// Names go percent-encoded; a name with a control character (which the layout never holds), or a
// game whose tree is not known to show values, is not read.
TEST(ReadBackCheck, ChoosesTheNodeToReadAndWritesItsTargetSafely) {
    struct Case {
        std::vector<std::pair<std::string, char>> nodes;
        bool readable;
        std::optional<std::string> target;
    };
    const std::vector<Case> cases = {
        {{{"/avatar/parameters/FT/v2/JawOpen1", 'T'}, {"/avatar/parameters/FT/v2/JawOpen2", 'T'}},
         true,
         "/avatar/parameters/FT/v2/JawOpen1"},
        {{{"/avatar/parameters/My\"FT%/v2/JawOpen", 'f'}},
         true,
         "/avatar/parameters/My%22FT%25/v2/JawOpen"},
        {{{"/avatar/parameters/A\r\nB/v2/JawOpen", 'f'}}, true, std::nullopt},
        {{{"/avatar/parameters/v2/JawOpen", 'f'}}, false, std::nullopt},
        {{{"/avatar/parameters/Gesture", 'i'}}, true, std::nullopt},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.nodes.front().first);
        SendRig rig(Tree(test.nodes));
        ReadBackCheck check(rig.recorder);
        check.Follow(rig.layout.get(), test.readable);
        EXPECT_EQ(check.Due(Clock::now()), test.target);
    }
    SendRig rig(kMixedTree);
    ReadBackCheck check(rig.recorder);
    check.Follow(rig.layout.get(), true);
    check.Follow(nullptr, true);
    EXPECT_EQ(check.Due(Clock::now()), std::nullopt);
}

// The face at time t (seconds): derived parameter or ARKit weight values by name.
using Face = std::function<std::map<std::string, float>(double)>;

// Speech: bursts of a quickly moving jaw, with the jaw at exactly 0 between them.
float Speech(double t) {
    if (std::fmod(t, 2.1) > 1.2) return 0.0f;
    return static_cast<float>(std::max(0.0, 0.9 * std::sin(2 * std::numbers::pi * t / 0.37)));
}
float Slow(double t) {
    return static_cast<float>(0.5 + 0.45 * std::sin(2 * std::numbers::pi * t / 12));
}

// A game as the check meets it: it takes every value at once, but its tree shows each `lag` after
// it took it, until `frozen` from which its OSC port takes nothing; `held` nodes hold a value of
// the avatar's own. The bridge sends at 90 Hz; the check reads as discovery has it, and the game
// answers 10 ms after the request. Returns the lines logged over `seconds`.
struct Game {
    std::chrono::milliseconds lag{0};
    std::optional<double> frozen;  // s
    std::map<std::string, double> held;
};
Game Taking(std::chrono::milliseconds lag) { return {lag, std::nullopt, {}}; }
Game FrozenAt(std::chrono::milliseconds lag, double seconds) { return {lag, seconds, {}}; }
std::vector<fixtures::LogLine> Play(const avatar::AvatarTree& tree,
                                    const avatar::OutputSettings& settings, const Face& face,
                                    const Game& game, double seconds) {
    SendRig rig(tree, settings);
    ReadBackCheck check(rig.recorder);
    fixtures::RecordingLog log;
    check.Follow(rig.layout.get(), true);
    const std::vector<avatar::DrivenNode> nodes = rig.layout->DrivenNodes();
    // What went to each node, as (time, value), to play the game's tree from.
    std::map<std::string, std::vector<std::pair<double, float>>> sent;
    const auto sentValue = [&](const avatar::DrivenNode& node,
                               const std::map<std::string, float>& named) {
        switch (node.at.source) {
            case SentSource::kLayout: return rig.layout->SentValue(node.at.index);
            case SentSource::kUnifiedFloats:
                return named.contains(face::DerivedParameter(node.at.index).name)
                           ? named.at(face::DerivedParameter(node.at.index).name)
                           : 0.0f;
            case SentSource::kFaceBundle: return rig.faceSlots[node.at.index].floatValue;
        }
        return 0.0f;
    };
    const Clock::time_point start = Clock::now();
    const auto at = [&](double t) {
        return start +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
    };
    std::optional<std::string> asked;
    double askedAt = 0;
    for (double t = 0; t < seconds; t += 1.0 / 90) {
        const std::map<std::string, float> named = face(t);
        rig.Send(named, at(t));
        for (const avatar::DrivenNode& node : nodes) {
            sent[node.fullPath].emplace_back(t, sentValue(node, named));
        }
        if (asked && t >= askedAt + 0.01) {
            // The game shows what it took `lag` before this moment, or before it froze.
            double shown = askedAt + 0.01 - std::chrono::duration<double>(game.lag).count();
            if (game.frozen) shown = std::min(shown, *game.frozen);
            double value = 0;
            for (const auto& [when, v] : sent[*asked]) {
                if (when <= shown) value = v;
            }
            if (game.held.contains(*asked)) value = game.held.at(*asked);
            check.Judge(Value(value), at(t), log.logger);
            asked.reset();
        }
        if (!asked) {
            asked = check.Due(at(t));
            askedAt = t;
        }
    }
    return log.sink->Lines();
}

TEST(ReadBackCheck, AGameThatShowsValuesLateIsNotCalledDeafAndOneThatFrozeIs) {
    const avatar::AvatarTree floats =
        Tree({{"/avatar/parameters/v2/JawOpen", 'f'}, {"/avatar/parameters/v2/JawX", 'f'}});
    const avatar::AvatarTree bits = Tree({{"/avatar/parameters/FT/v2/JawOpen1", 'T'},
                                          {"/avatar/parameters/FT/v2/JawOpen2", 'T'},
                                          {"/avatar/parameters/FT/v2/JawOpen4", 'T'}});
    const avatar::AvatarTree twoFloats =
        Tree({{"/avatar/parameters/v2/JawOpen", 'f'}, {"/avatar/parameters/v2/MouthClosed", 'f'}});
    const avatar::AvatarTree unified = Tree({{"/avatar/parameters/v2/JawOpen", 'f'},
                                             {"/avatar/parameters/v2/MouthClosed", 'f'},
                                             {"/avatar/parameters/v2/EyeOpenLeft", 'f'}});
    const Face speech = [](double t) {
        return std::map<std::string, float>{{"JawOpen", Speech(t)}};
    };
    const Face slow = [](double t) { return std::map<std::string, float>{{"JawOpen", Slow(t)}}; };
    const Face still = [](double) { return std::map<std::string, float>{{"JawOpen", 0.3f}}; };
    const Face mouthToo = [](double t) {
        return std::map<std::string, float>{{"JawOpen", Speech(t)}, {"MouthClosed", Slow(t * 1.7)}};
    };
    struct Case {
        const char* name;
        const avatar::AvatarTree& tree;
        bool unifiedExpressions;
        Face face;
        Game game;
        bool warns;
    };
    const std::vector<Case> cases = {
        {"a float, lag 0", floats, false, speech, Taking(0ms), false},
        {"a float, lag 60 ms", floats, false, speech, Taking(60ms), false},
        {"a float resting at 0, lag 150 ms", floats, false, speech, Taking(150ms), false},
        {"a float, lag 400 ms", floats, false, speech, Taking(400ms), false},
        {"a slow float, lag 150 ms", floats, false, slow, Taking(150ms), false},
        {"bits, lag 60 ms", bits, false, speech, Taking(60ms), false},
        {"bits, lag 150 ms", bits, false, speech, Taking(150ms), false},
        {"slow bits, lag 400 ms", bits, false, slow, Taking(400ms), false},
        {"a still face, frozen", floats, false, still, FrozenAt(150ms, 20.0), false},
        {"a float, frozen", floats, false, speech, FrozenAt(150ms, 20.0), true},
        {"slow bits, frozen", bits, false, slow, FrozenAt(60ms, 20.0), true},
        {"one of two moving nodes held by the avatar",
         twoFloats,
         false,
         mouthToo,
         {150ms, std::nullopt, {{"/avatar/parameters/v2/MouthClosed", 1.0}}},
         false},
        {"two moving nodes, frozen", twoFloats, false, mouthToo, FrozenAt(150ms, 20.0), true},
        {"the 108 floats and the layout, lag 150 ms", unified, true, mouthToo, Taking(150ms),
         false},
        {"the 108 floats and the layout, frozen", unified, true, mouthToo, FrozenAt(150ms, 20.0),
         true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::vector<fixtures::LogLine> lines =
            Play(test.tree, {0, test.unifiedExpressions, false}, test.face, test.game, 120);
        std::size_t warnings = 0;
        for (const fixtures::LogLine& line : lines) {
            EXPECT_NE(line.text, kAgain);
            if (line.level == spdlog::level::warn) ++warnings;
        }
        EXPECT_EQ(warnings, test.warns ? 1u : 0u) << ::testing::PrintToString(lines);
    }
}

}  // namespace
}  // namespace bridge::discovery
