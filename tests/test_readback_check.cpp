// The read-back check: the verdict over a node's reads as a table, what the packet path records
// for it, and which node is read when.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "avatar/avatar_layout.h"
#include "avatar/oscquery.h"
#include "avatar/sent_values.h"
#include "discovery/readback_check.h"
#include "support/avatar_trees.h"
#include "support/recording_log.h"
#include "support/udp_sink.h"

namespace bridge::discovery {
namespace {

using avatar::SentValues;
using namespace std::chrono_literals;

constexpr char kFloatPath[] = "/avatar/parameters/FT/v2/JawOpen";
constexpr char kBitPath[] = "/avatar/parameters/FT/v2/JawOpen4";
constexpr char kOtherPath[] = "/avatar/parameters/v2/MouthClosed";
const std::string kAgain = "VRChat takes the avatar's parameters again";

std::string NotTaken(const std::string& path, const std::string& read, const std::string& sent) {
    return "VRChat does not take the avatar's parameters: " + path + " reads " + read + " while " +
           sent + " was sent; rejoining the world or changing avatar usually mends it";
}

// One read: what was sent since the one before (low, high, last; no sends when low > high) and
// the VALUE read (nothing: a 404 or no VALUE). `follow`: a new avatar's node just before it.
struct Read {
    float low, high, last;
    std::optional<double> value;
    const char* follow = nullptr;
};
constexpr std::optional<double> k404 = std::nullopt;

TEST(ReadBackVerdict, WarnsOnceWhenTheValueStandsWhileWhatIsSentMovesAndSaysWhenItFollowsAgain) {
    struct Case {
        const char* name;
        bool bit;
        std::vector<Read> reads;
        // The lines logged after each read, by its index.
        std::map<std::size_t, ReadBackNote> notes;
    };
    const auto warn = [](std::string text) { return ReadBackNote{spdlog::level::warn, text}; };
    const ReadBackNote again{spdlog::level::info, kAgain};
    const std::vector<Case> cases = {
        // Nothing to compare: VALUE reads 0 until the parameter changes once, and nothing moved.
        {"still face",
         false,
         {{0.3f, 0.3f, 0.3f, 0.0},
          {0.3f, 0.3f, 0.3f, 0.0},
          {0.3f, 0.3f, 0.3f, 0.0},
          {0.3f, 0.32f, 0.31f, 0.0},
          {0.31f, 0.31f, 0.31f, 0.0}},
         {}},
        {"a frozen float, then the thaw",
         false,
         {{0.1f, 0.9f, 0.7f, 0.2},
          {0.1f, 0.9f, 0.8f, 0.2},
          {0.1f, 0.9f, 0.6f, 0.2},
          {0.1f, 0.9f, 0.7f, 0.2},
          {0.1f, 0.9f, 0.5f, 0.55},
          {0.1f, 0.9f, 0.4f, 0.45}},
         {{2, warn(NotTaken(kFloatPath, "0.2", "0.6"))}, {4, again}}},
        {"a frozen bit",
         true,
         {{0.0f, 1.0f, 1.0f, 0.0},
          {0.0f, 1.0f, 1.0f, 0.0},
          {0.0f, 1.0f, 1.0f, 0.0},
          {0.0f, 1.0f, 0.0f, 0.0}},
         {{2, warn(NotTaken(kBitPath, "false", "true"))}}},
        // What was sent a read ago is what the node reads: a tree one read late, not a frozen one.
        {"a VALUE that lags one read",
         false,
         {{0.0f, 0.2f, 0.2f, 0.0},
          {0.2f, 0.6f, 0.6f, 0.2},
          {0.6f, 0.9f, 0.6f, 0.6},
          {0.6f, 0.9f, 0.6f, 0.6},
          {0.3f, 0.6f, 0.3f, 0.6},
          {0.3f, 0.9f, 0.9f, 0.3}},
         {}},
        // A 404 (or an answer without VALUE) says nothing, and the count starts again after it.
        {"404",
         false,
         {{0.1f, 0.9f, 0.7f, 0.2},
          {0.1f, 0.9f, 0.8f, 0.2},
          {0.1f, 0.9f, 0.6f, k404},
          {0.1f, 0.9f, 0.7f, 0.2},
          {0.1f, 0.9f, 0.8f, 0.2},
          {0.1f, 0.9f, 0.7f, 0.2}},
         {{5, warn(NotTaken(kFloatPath, "0.2", "0.7"))}}},
        {"an avatar change mid-count",
         false,
         {{0.1f, 0.9f, 0.7f, 0.2},
          {0.1f, 0.9f, 0.8f, 0.2},
          {0.1f, 0.9f, 0.6f, 0.2, kOtherPath},
          {0.1f, 0.9f, 0.7f, 0.2},
          {0.1f, 0.9f, 0.8f, 0.2}},
         {{4, warn(NotTaken(kOtherPath, "0.2", "0.8"))}}},
        // Faces paused for a read: the reads around it still compare.
        {"nothing sent between two reads",
         false,
         {{0.1f, 0.9f, 0.7f, 0.2},
          {1.0f, 0.0f, 0.0f, 0.2},
          {0.1f, 0.9f, 0.8f, 0.2},
          {0.1f, 0.9f, 0.8f, 0.2}},
         {{3, warn(NotTaken(kFloatPath, "0.2", "0.8"))}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ReadBackVerdict verdict;
        verdict.Follow(test.bit ? kBitPath : kFloatPath, test.bit);
        for (std::size_t i = 0; i < test.reads.size(); ++i) {
            const Read& read = test.reads[i];
            if (read.follow != nullptr) verdict.Follow(read.follow, test.bit);
            const SentValues sent = read.low > read.high
                                        ? SentValues{}
                                        : SentValues{read.low, read.high, read.last, 10};
            const std::optional<ReadBackNote> note = verdict.Judge({sent, read.value});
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

using fixtures::ParameterIndex;
using fixtures::Tree;

// A layout that sends to a loopback sink, and the recorder that notes its sends, as the receiver
// thread's output does.
struct SendRig {
    explicit SendRig(const avatar::AvatarTree& tree) {
        avatar::LayoutSummary summary;
        layout = avatar::BuildAvatarLayout(tree, {}, summary);
        EXPECT_TRUE(sender.Open(static_cast<std::uint16_t>(sink.Port())));
    }
    void Send(const std::map<std::string, float>& named) {
        std::array<float, face::kDerivedParameterCount> values{};
        for (const auto& [name, value] : named) values[ParameterIndex(name)] = value;
        const std::array<float, face::kViveFloatCount> vive{};
        if (layout->Send(values, vive, sender, 0, log.logger) > 0) recorder.Record(*layout);
    }
    std::uint32_t SlotOf(const std::string& path) const {
        for (const avatar::DrivenNode& node : layout->DrivenNodes()) {
            if (node.fullPath == path) return node.slot;
        }
        ADD_FAILURE() << "no driven node " << path;
        return 0;
    }
    fixtures::UdpSink sink;
    platform::UdpSender sender;
    fixtures::RecordingLog log;
    std::unique_ptr<avatar::AvatarLayout> layout;
    avatar::SentValueRecorder recorder;
};

const avatar::AvatarTree kMixedTree = Tree({{"/avatar/parameters/FT/v2/JawOpen1", 'T'},
                                            {"/avatar/parameters/FT/v2/JawOpen2", 'T'},
                                            {"/avatar/parameters/v2/MouthClosed", 'f'},
                                            {"/avatar/parameters/v2/JawOpen", 'f'},
                                            {"/avatar/parameters/FT/EyeTrackingActive", 'T'}});

TEST(SentValueRecorder, EachLookHoldsWhatWasSentToTheWatchedNodeSinceTheLastOne) {
    SendRig rig(kMixedTree);
    // Floats first, then bits; the status bool follows no face value.
    std::vector<std::string> paths;
    for (const avatar::DrivenNode& node : rig.layout->DrivenNodes()) {
        paths.push_back(node.fullPath + (node.bit ? " bit" : " float"));
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/avatar/parameters/v2/JawOpen float",
                                               "/avatar/parameters/v2/MouthClosed float",
                                               "/avatar/parameters/FT/v2/JawOpen1 bit",
                                               "/avatar/parameters/FT/v2/JawOpen2 bit"}));

    rig.recorder.Watch(0, rig.layout->Serial(), rig.SlotOf("/avatar/parameters/v2/JawOpen"));
    rig.recorder.Watch(1, rig.layout->Serial(), rig.SlotOf("/avatar/parameters/FT/v2/JawOpen2"));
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
    rig.recorder.Watch(0, other.layout->Serial(), rig.SlotOf("/avatar/parameters/v2/JawOpen"));
    rig.recorder.Watch(1, rig.layout->Serial(), avatar::SentValueRecorder::kNoSlot);
    rig.Send({{"JawOpen", 0.9f}});
    EXPECT_EQ(rig.recorder.Take(0)->sends, 0u);
    EXPECT_EQ(rig.recorder.Take(1)->sends, 0u);
}

// The receiver records while discovery looks: every look is whole (its last between its low and
// high, all of them values that were sent), and no send is counted twice.
TEST(SentValueRecorder, LooksTakenWhileTheReceiverRecordsAreWhole) {
    SendRig rig(kMixedTree);
    rig.recorder.Watch(0, rig.layout->Serial(), rig.SlotOf("/avatar/parameters/v2/JawOpen"));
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

TEST(ReadBackCheck, ReadsAFloatAtMostEveryFiveSecondsAndGivesWayToOneThatMoves) {
    SendRig rig(kMixedTree);
    ReadBackCheck check(rig.recorder);
    fixtures::RecordingLog log;
    const auto start = ReadBackCheck::Clock::now();
    check.Follow(rig.layout.get(), true);
    EXPECT_EQ(check.Due(start), "/avatar/parameters/v2/JawOpen");
    EXPECT_EQ(check.Due(start + 4s), std::nullopt);
    // JawOpen stands still while MouthClosed, the other float, moves: MouthClosed is read next.
    for (const float mouth : {0.1f, 0.5f, 0.9f})
        rig.Send({{"JawOpen", 0.3f}, {"MouthClosed", mouth}});
    check.Judge({OscQueryClient::Outcome::kOk, R"({"VALUE":[0.3]})", {}}, log.logger);
    EXPECT_EQ(check.Due(start + 5s), "/avatar/parameters/v2/MouthClosed");
    // A frozen MouthClosed: the warning names it, once.
    for (int read = 0; read < 4; ++read) {
        for (const float mouth : {0.1f, 0.5f, 0.9f, 0.7f}) rig.Send({{"MouthClosed", mouth}});
        check.Judge({OscQueryClient::Outcome::kOk, R"({"VALUE":[0.3]})", {}}, log.logger);
    }
    EXPECT_EQ(log.sink->Texts(), (std::vector<std::string>{NotTaken(kOtherPath, "0.3", "0.7")}));
    // A 404 and a refused read say nothing.
    check.Judge({OscQueryClient::Outcome::kBadAnswer, {}, "HTTP status 404"}, log.logger);
    check.Judge({OscQueryClient::Outcome::kNoAnswer, {}, "refused"}, log.logger);
    EXPECT_EQ(log.sink->Texts().size(), 1u);
}

// Where the avatar has no float, a bit; names go percent-encoded; a name with a control
// character (which the layout never holds), or a game whose tree is not known to show values,
// is not read.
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
        EXPECT_EQ(check.Due(ReadBackCheck::Clock::now()), test.target);
    }
    SendRig rig(kMixedTree);
    ReadBackCheck check(rig.recorder);
    check.Follow(rig.layout.get(), true);
    check.Follow(nullptr, true);
    EXPECT_EQ(check.Due(ReadBackCheck::Clock::now()), std::nullopt);
}

}  // namespace
}  // namespace bridge::discovery
