// Avatar discovery with the real program and a stand-in game (tools/game_standin.py, which
// answers for _oscjson._tcp over mDNS as VRChat's responder does, from the namespace's LAN adapter
// only, and serves OSCQuery over HTTP). The tests run in a network namespace
// (tests/e2e/run_in_netns.sh) whose loopback carries multicast and whose LAN adapter is one end of
// a veth pair, so that the queries reach nothing outside; the values are read back by liblo's
// oscdump.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numbers>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge_run.h"
#include "support/discovery_forger.h"
#include "support/discovery_run.h"
#include "support/face_bundles.h"
#include "support/game_standin.h"
#include "support/hostile_trees.h"
#include "support/taking_game_run.h"
#include "support/udp_sink.h"

namespace bridge::fixtures {
namespace {

using namespace std::chrono_literals;

// Set in the copy of the test program that runs inside the namespace (e2e/namespace_main.cpp): the
// namespace's name, or "unavailable: <why>" where none could be made.
constexpr char kNamespaceVariable[] = "BRIDGE_E2E_NETNS";

#define SKIP_WITHOUT_NAMESPACE()                                                               \
    do {                                                                                       \
        const char* space = std::getenv(kNamespaceVariable);                                   \
        if (space == nullptr || std::string(space).starts_with("unavailable")) {               \
            GTEST_SKIP() << "needs a network namespace whose loopback multicasts (ip netns): " \
                         << (space ? space : "not started through main");                      \
        }                                                                                      \
    } while (false)

constexpr char kBinaryAvatar[] = R"({"id": "avtr_binary", "parameters": {
    "FT/v2/JawOpen1": "T", "FT/v2/JawOpen2": "T", "FT/v2/JawOpen4": "T",
    "FT/v2/JawX1": "T", "FT/v2/JawX2": "T", "FT/v2/JawX4": "T", "FT/v2/JawXNegative": "T",
    "FT/v2/EyeLeftX": "f", "FT/EyeTrackingActive": "T", "FT/LipTrackingActive": "T",
    "VelocityX": "f"}})";
constexpr char kFloatAvatar[] = R"({"id": "avtr_floats", "parameters": {
    "v2/JawOpen": "f", "v2/JawX": "f", "Gesture": "i"}})";

// The address of the namespace's LAN adapter, from which the queries reach the stand-in.
std::string LanAddress() {
    const char* address = std::getenv("BRIDGE_E2E_LAN_ADDRESS");
    return address != nullptr ? address : "";
}

// What each avatar's parameters read follows from DiscoveryRun::kFaceWeights, the face it sends.
const std::string kFt = "/avatar/parameters/FT/v2/";
// kBinaryAvatar's status bools.
const std::vector<std::string> kFtStatus = {"/avatar/parameters/FT/EyeTrackingActive",
                                            "/avatar/parameters/FT/LipTrackingActive"};

TEST(AvatarDiscovery, EachAvatarGetsItsParametersInItsFormsAndAChangeArrivesWithinFiveSeconds) {
    SKIP_WITHOUT_NAMESPACE();
    DiscoveryRun bridge;
    GameStandin vrchat(bridge.Run().Root(), kBinaryAvatar);
    ASSERT_TRUE(bridge.FacesUntil([&] { return bridge.Dumped(kFt + "JawXNegative"); }, 20s));
    // Binary parameters, with and without Negative, under the prefix FT/.
    const std::vector<std::pair<std::string, std::string>> bits = {
        {"JawOpen1", "F"}, {"JawOpen2", "F"}, {"JawOpen4", "T"},    {"JawX1", "F"},
        {"JawX2", "F"},    {"JawX4", "T"},    {"JawXNegative", "T"}};
    for (const auto& [name, type] : bits) {
        const auto message = bridge.Last(kFt + name);
        ASSERT_TRUE(message) << name;
        EXPECT_EQ(message->types, type) << name;
    }
    const auto eyeX = bridge.Last(kFt + "EyeLeftX");
    ASSERT_TRUE(eyeX);
    ASSERT_EQ(eyeX->types, "f");
    EXPECT_NEAR(eyeX->values.at(0), 0.25f, 1e-6);
    for (const char* status : {"EyeTrackingActive", "LipTrackingActive"}) {
        const auto message = bridge.Last(std::string("/avatar/parameters/FT/") + status);
        ASSERT_TRUE(message) << status;
        EXPECT_EQ(message->types, "T") << status;
    }
    EXPECT_FALSE(bridge.Dumped("/avatar/parameters/VelocityX"));

    EXPECT_TRUE(bridge.Run().LogHas("VRChat found at 127.0.0.1:" + std::to_string(vrchat.Port())));
    EXPECT_EQ(bridge.LogCount("avatar avtr_binary: "), 1u);
    EXPECT_EQ(bridge.LogCount("VRChat found at "), 1u);
    // The stand-in says OSC_PORT 9000, as VRChat does; the bridge still sends to oscport.
    EXPECT_EQ(bridge.LogCount("VRChat says it takes OSC on port 9000, but oscport is "), 1u);
    // The query went out of the LAN adapter, the only one the responder listens on, from an
    // ephemeral port (the stand-in hears no other), and the responder answered from a random one.
    EXPECT_GE(vrchat.Count("mdns " + LanAddress() + ":"), 1u);

    // A float avatar under v2/, worn while faces flow.
    vrchat.Wear(kFloatAvatar);
    const auto changed = std::chrono::steady_clock::now();
    bridge.ClearDump();
    ASSERT_TRUE(bridge.FacesUntil([&] { return bridge.Dumped("/avatar/parameters/v2/JawX"); }, 5s))
        << "the avatar change did not reach the outputs within 5 s";
    const auto took = std::chrono::steady_clock::now() - changed;
    RecordProperty(
        "avatar_change_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    const auto jawOpen = bridge.Last("/avatar/parameters/v2/JawOpen");
    const auto jawX = bridge.Last("/avatar/parameters/v2/JawX");
    ASSERT_TRUE(jawOpen && jawX);
    EXPECT_NEAR(jawOpen->values.at(0), 0.6f, 1e-6);
    EXPECT_NEAR(jawX->values.at(0), -0.5f, 1e-6);
    EXPECT_TRUE(bridge.Run().LogHas(
        "avatar avtr_floats: 2 face-tracking parameters (2 float, 0 binary, prefix none), plus "
        "native gaze and lids"));
    // The old avatar's bundles stop.
    bridge.ClearDump();
    ASSERT_TRUE(bridge.FacesUntil([&] { return bridge.Dumped("/avatar/parameters/v2/JawX"); }, 5s));
    EXPECT_FALSE(bridge.Dumped(kFt + "JawOpen4"));
}

// Avatars changed in a row: each new id that /avatar/change shows has its tree read at once.
TEST(AvatarDiscovery, ThreeAvatarsWornTwoSecondsApartEachReachTheOutputsWithinFiveSeconds) {
    SKIP_WITHOUT_NAMESPACE();
    DiscoveryRun bridge;
    GameStandin vrchat(bridge.Run().Root(), kFloatAvatar);
    ASSERT_TRUE(
        bridge.FacesUntil([&] { return bridge.Dumped("/avatar/parameters/v2/JawX"); }, 20s));
    using Clock = std::chrono::steady_clock;
    const std::vector<std::string> prefixes = {"One", "Two", "Three"};
    std::vector<Clock::time_point> worn;
    std::vector<std::optional<Clock::duration>> served(prefixes.size());
    const auto wear = [&](std::size_t i) {
        vrchat.Wear(R"({"id": "avtr_)" + prefixes[i] + R"(", "parameters": {")" + prefixes[i] +
                    R"(/v2/JawOpen": "f"}})");
        worn.push_back(Clock::now());
    };
    wear(0);
    bridge.FacesUntil(
        [&] {
            const Clock::time_point now = Clock::now();
            if (worn.size() < prefixes.size() && now - worn.back() >= 2s) wear(worn.size());
            for (std::size_t i = 0; i < worn.size(); ++i) {
                if (!served[i] &&
                    bridge.Dumped("/avatar/parameters/" + prefixes[i] + "/v2/JawOpen")) {
                    served[i] = now - worn[i];
                }
            }
            return served.back().has_value() || now - worn.back() > 5s;
        },
        15s);
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
        SCOPED_TRACE(prefixes[i]);
        ASSERT_TRUE(served[i].has_value()) << "never reached the outputs";
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*served[i]).count();
        EXPECT_LE(ms, 5000);
        RecordProperty("avatar_" + std::to_string(i + 1) + "_served_ms", static_cast<int>(ms));
    }
}

// The plan follows the avatar: VRChat's native eye tracking for an avatar without eye
// parameters of its own (nativeeyes=2 by default), the native face-tracking blob in place of the
// avatar's own parameters while its avatarfullfacetracking node is true (its status bools going
// on), and neither once an avatar whose node is false and which has its own gaze is worn.
TEST(AvatarDiscovery, TheOutputsFollowTheAvatarsNativeFaceTrackingAndEyeParameters) {
    SKIP_WITHOUT_NAMESPACE();
    DiscoveryRun bridge;
    GameStandin vrchat(bridge.Run().Root(), kFloatAvatar);
    const std::string gaze = "/tracking/eye/LeftRightPitchYaw";
    ASSERT_TRUE(bridge.FacesUntil([&] { return bridge.Dumped(gaze); }, 20s));
    EXPECT_TRUE(bridge.Dumped("/tracking/eye/EyesClosedAmount"));
    EXPECT_FALSE(bridge.Dumped("/tracking/face/v1"));

    vrchat.Wear(R"({"id": "avtr_native", "fullFaceTracking": true,
                    "parameters": {"v2/JawOpen": "f", "EyeTrackingActive": "T"}})");
    ASSERT_TRUE(bridge.FacesUntil(
        [&] {
            return bridge.Run().LogHas(
                "avatar avtr_native: 1 face-tracking parameters (0 "
                "float, 0 binary, prefix none), plus native face "
                "tracking");
        },
        10s));
    bridge.ClearDump();
    ASSERT_TRUE(bridge.FacesUntil([&] { return bridge.Dumped("/tracking/face/v1"); }, 5s));
    bridge.FacesUntil([] { return false; }, 300ms);
    const auto blob = bridge.Last("/tracking/face/v1");
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->types, "b");
    EXPECT_FALSE(bridge.Dumped("/avatar/parameters/v2/JawOpen"));
    // Its status bool goes on, true, in the blob's bundle.
    const auto status = bridge.Last("/avatar/parameters/EyeTrackingActive");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->types, "T");
    EXPECT_FALSE(bridge.Dumped(gaze));
    EXPECT_TRUE(bridge.Dumped("/avatar/parameters/JawOpen"));  // the face bundle as always

    vrchat.Wear(R"({"id": "avtr_own_gaze", "fullFaceTracking": false,
                    "parameters": {"v2/JawOpen": "f", "FT/v2/EyeLeftX1": "F"}})");
    ASSERT_TRUE(
        bridge.FacesUntil([&] { return bridge.LogCount("avatar avtr_own_gaze: ") == 1; }, 10s));
    bridge.FacesUntil([] { return false; }, 300ms);
    bridge.ClearDump();
    ASSERT_TRUE(
        bridge.FacesUntil([&] { return bridge.Dumped("/avatar/parameters/FT/v2/EyeLeftX1"); }, 5s));
    EXPECT_FALSE(bridge.Dumped("/tracking/face/v1"));
    EXPECT_FALSE(bridge.Dumped(gaze));
    EXPECT_TRUE(bridge.Dumped("/tracking/eye/EyesClosedAmount"));
    EXPECT_TRUE(bridge.Dumped("/avatar/parameters/v2/JawOpen"));
}

TEST(AvatarDiscovery, VrchatGoingAwayIsForgottenAndFoundAgainWhenItComesBack) {
    SKIP_WITHOUT_NAMESPACE();
    DiscoveryRun bridge;
    GameStandin vrchat(bridge.Run().Root(), kBinaryAvatar);
    ASSERT_TRUE(bridge.FacesUntil([&] { return bridge.Dumped(kFt + "JawOpen4"); }, 20s));
    vrchat.Stop();
    ASSERT_TRUE(
        bridge.FacesUntil([&] { return bridge.Run().LogHas("VRChat no longer answers"); }, 10s));
    // The lost avatar's status bools go false while faces flow on.
    EXPECT_TRUE(bridge.FacesUntil(
        [&] {
            return std::all_of(kFtStatus.begin(), kFtStatus.end(), [&](const std::string& s) {
                const auto message = bridge.Last(s);
                return message && message->types == "F";
            });
        },
        3s));
    bridge.ClearDump();
    ASSERT_TRUE(bridge.FacesUntil([] { return true; }, 1s));
    bridge.FacesUntil([] { return false; }, 300ms);
    EXPECT_FALSE(bridge.Dumped(kFt + "JawOpen4")) << "sent to an avatar VRChat no longer has";

    vrchat.Start();
    ASSERT_TRUE(bridge.FacesUntil([&] { return bridge.Dumped(kFt + "JawOpen4"); }, 20s));
    EXPECT_EQ(bridge.LogCount("VRChat found at "), 2u);
    EXPECT_EQ(bridge.LogCount("VRChat no longer answers"), 1u);
}

// Every avatar's lids and gaze move: by VRChat's native eye messages, or by the avatar's own
// parameter where the bridge drives one. An eye parameter the bridge does not drive keeps no
// native message away.
TEST(AvatarDiscovery, EveryAvatarsEyesMoveOneWayOrTheOther) {
    SKIP_WITHOUT_NAMESPACE();
    const std::string gaze = "/tracking/eye/LeftRightPitchYaw";
    const std::string lids = "/tracking/eye/EyesClosedAmount";
    const std::string root = "/avatar/parameters/";
    struct Case {
        const char* id;
        const char* parameters;  // the avatar's, as JSON
        std::string gazeBy, lidsBy;
    };
    const std::vector<Case> cases = {
        {"avtr_binary_lids",
         R"("LeftEyeLidExpandedSqueeze1": "T", "LeftEyeLidExpandedSqueeze2": "T",
            "LeftEyeLidExpandedSqueeze4": "T")",
         gaze, root + "LeftEyeLidExpandedSqueeze4"},
        {"avtr_prefixed_vive", R"("FT/LeftEyeX": "f", "FT/EyesY": "f")", root + "FT/LeftEyeX",
         lids},
        {"avtr_bool_gaze", R"("v2/EyeLeftX": "T")", gaze, lids},
        {"avtr_lid_outside_v2", R"("EyeLidLeft": "f")", gaze, lids},
        {"avtr_prefixed_arkit", R"("FT/EyeBlink_L": "f", "FT/EyeLookIn_L": "f")", gaze, lids},
        {"avtr_long_path",
         R"("x0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789/v2/EyeLidLeft": "f")",
         gaze, lids},
    };
    DiscoveryRun bridge;
    GameStandin vrchat(bridge.Run().Root(), kFloatAvatar);
    ASSERT_TRUE(
        bridge.FacesUntil([&] { return bridge.LogCount("avatar avtr_floats: ") == 1; }, 20s));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        vrchat.Wear(std::string(R"({"id": ")") + c.id + R"(", "parameters": {)" + c.parameters +
                    "}}");
        ASSERT_TRUE(bridge.FacesUntil(
            [&] { return bridge.LogCount(std::string("avatar ") + c.id + ":") == 1; }, 10s));
        bridge.FacesUntil([] { return false; }, 300ms);
        bridge.ClearDump();
        EXPECT_TRUE(bridge.FacesUntil(
            [&] { return bridge.Dumped(c.gazeBy) && bridge.Dumped(c.lidsBy); }, 3s));
        if (c.gazeBy != gaze) {
            EXPECT_FALSE(bridge.Dumped(gaze));
        }
        if (c.lidsBy != lids) {
            EXPECT_FALSE(bridge.Dumped(lids));
        }
    }
}

// When face data stops, every status bool sent true goes false within a few seconds: the
// avatar's own, and with -lumo_to_vrc the face bundle's.
TEST(AvatarDiscovery, StatusBoolsReadFalseSoonAfterFaceDataStopsInBothModes) {
    SKIP_WITHOUT_NAMESPACE();
    for (const char* mode : {"-lumo", "-lumo_to_vrc"}) {
        SCOPED_TRACE(mode);
        DiscoveryRun bridge("", mode);
        GameStandin vrchat(bridge.Run().Root(), kBinaryAvatar);
        const std::string own = "/avatar/parameters/FT/EyeTrackingActive";
        ASSERT_TRUE(bridge.FacesUntil([&] { return bridge.Dumped(own); }, 20s));
        std::vector<std::string> statuses = {own, "/avatar/parameters/FT/LipTrackingActive"};
        if (std::string(mode) == "-lumo_to_vrc") {
            statuses.push_back("/avatar/parameters/EyeTrackingActive");
            statuses.push_back("/avatar/parameters/LipTrackingActive");
        }
        for (const std::string& status : statuses) {
            ASSERT_TRUE(bridge.Last(status)) << status;
            EXPECT_EQ(bridge.Last(status)->types, "T") << status;
        }
        const bool allFalse = WaitUntil(
            [&] {
                return std::all_of(statuses.begin(), statuses.end(), [&](const std::string& s) {
                    const auto message = bridge.Last(s);
                    return message && message->types == "F";
                });
            },
            15s);
        EXPECT_TRUE(allFalse);
    }
}

// unifiedexpressions=1 sends v2/<Name> for every name; an avatar's own root v2/JawOpen gets one
// value per face packet all the same, as the face bundle's JawOpen does.
TEST(AvatarDiscovery, WithUnifiedExpressionsARootV2NodeGetsOneValuePerFacePacket) {
    SKIP_WITHOUT_NAMESPACE();
    DiscoveryRun bridge("unifiedexpressions=1\n");
    GameStandin vrchat(bridge.Run().Root(), kFloatAvatar);
    ASSERT_TRUE(
        bridge.FacesUntil([&] { return bridge.LogCount("avatar avtr_floats: ") == 1; }, 20s));
    bridge.FacesUntil([] { return false; }, 300ms);
    bridge.ClearDump();
    bridge.FacesUntil([] { return false; }, 1s);
    // Once nothing more arrives, whole packets lie in the dump.
    std::size_t seen = SIZE_MAX;
    WaitUntil(
        [&] {
            std::this_thread::sleep_for(300ms);
            const std::size_t now = bridge.DumpSize();
            const bool still = now == seen;
            seen = now;
            return still;
        },
        5s);
    EXPECT_GT(bridge.DumpCount("/avatar/parameters/JawOpen"), 0u);
    EXPECT_EQ(bridge.DumpCount("/avatar/parameters/v2/JawOpen"),
              bridge.DumpCount("/avatar/parameters/JawOpen"));
}

TEST(AvatarDiscovery, MalformedAndOversizeAnswersCostOneLineEachAndNothingElse) {
    SKIP_WITHOUT_NAMESPACE();
    DiscoveryRun bridge;
    GameStandin vrchat(bridge.Run().Root(), kBinaryAvatar, "malformed");
    // Several rounds of asking, each answered with broken JSON.
    ASSERT_TRUE(bridge.FacesUntil([&] { return vrchat.Count("http ") >= 3; }, 20s));
    EXPECT_EQ(bridge.LogCount("VRChat's host description at "), 1u);
    vrchat.Answer("oversize");
    const std::size_t asked = vrchat.Count("http ");
    ASSERT_TRUE(bridge.FacesUntil([&] { return vrchat.Count("http ") >= asked + 3; }, 20s));
    EXPECT_EQ(bridge.LogCount("VRChat's host description at "), 2u);
    EXPECT_FALSE(bridge.Dumped(kFt + "JawOpen4"));
    // Answers that stall until the read time-out.
    vrchat.Answer("silent");
    ASSERT_TRUE(bridge.FacesUntil(
        [&] { return bridge.LogCount("VRChat's host description at ") == 3; }, 20s));
    vrchat.Answer("normal");
    ASSERT_TRUE(bridge.FacesUntil([&] { return bridge.Dumped(kFt + "JawOpen4"); }, 20s));
    for (const LogLine& line : bridge.Run().Log()) {
        if (line.text.starts_with("VRChat's host description at ")) {
            EXPECT_EQ(line.level, "warning") << line.text;
        }
    }
}

TEST(AvatarDiscovery, SwitchedOffTheBridgeSendsNoQueryAndNoRequest) {
    SKIP_WITHOUT_NAMESPACE();
    DiscoveryRun bridge("avatardiscovery=0\n");
    GameStandin vrchat(bridge.Run().Root(), kBinaryAvatar);
    // Faces for longer than two rounds of asking would take.
    bridge.FacesUntil([] { return false; }, 2 * std::chrono::seconds(4));
    EXPECT_TRUE(bridge.Dumped("/avatar/parameters/JawOpen"));  // the face bundle still goes
    EXPECT_EQ(vrchat.Count("mdns "), 0u);
    EXPECT_EQ(vrchat.Count("http "), 0u);
    EXPECT_FALSE(bridge.Dumped(kFt + "JawOpen4"));
    EXPECT_EQ(bridge.LogCount("VRChat"), 0u);
}

// The peak resident memory of process `pid` in KiB (Linux's VmHWM), or 0 when unknown.
// A sanitizer's shadow memory and checks multiply the program's memory and CPU time: the bounds
// below hold for the program as shipped, and the sanitized runs only record their figures.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::size_t PeakMemoryKib(pid_t pid) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
    }
    return 0;
}

// The CPU time process `pid` has used, user and system, in clock ticks (Linux's /proc/<pid>/stat),
// or 0 when unknown.
long CpuTicks(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(std::min(stat.size(), stat.rfind(')') + 2)));
    std::string field;
    long ticks = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14) ticks += std::stol(field);
    }
    return ticks;
}

// How long the stand-in's hostile answer in `mode` held the client: "http-held <mode> <seconds>".
std::optional<double> HeldSeconds(const GameStandin& vrchat, const std::string& mode) {
    for (const std::string& event : vrchat.Events()) {
        if (event.starts_with("http-held " + mode + " ")) {
            return std::stod(event.substr(event.rfind(' ') + 1));
        }
    }
    return std::nullopt;
}

TEST(AvatarDiscovery, HostileHttpAnswersEndWithinTheDeadlineWhileFacesGoOn) {
    SKIP_WITHOUT_NAMESPACE();
    DiscoveryRun bridge;
    GameStandin vrchat(bridge.Run().Root(), kBinaryAvatar, "refuse");
    ASSERT_TRUE(bridge.FacesUntil([&] { return vrchat.Count("http ") >= 1; }, 20s));
    const std::size_t peakBefore = PeakMemoryKib(bridge.Run().Pid());
    const std::vector<std::pair<std::string, std::string>> answers = {
        {"long-status-line", "a status line longer than 1024 bytes"},
        // While the game is searched for, a host description has 1 s.
        {"trickle-headers", "no whole answer within 1 s"},
        {"endless-header-line", "header lines longer than 16384 bytes in all"}};
    for (const auto& [mode, problem] : answers) {
        SCOPED_TRACE(mode);
        vrchat.Answer(mode);
        bridge.ClearDump();
        ASSERT_TRUE(bridge.FacesUntil([&] { return HeldSeconds(vrchat, mode).has_value(); }, 20s));
        // The request's deadline is 1 s; the stand-in sees the end up to a second late.
        EXPECT_LT(*HeldSeconds(vrchat, mode), 2.5);
        RecordProperty(mode + "_held_ms", static_cast<int>(*HeldSeconds(vrchat, mode) * 1000));
        ASSERT_TRUE(bridge.FacesUntil([&] { return bridge.LogMentions(problem); }, 5s));
        EXPECT_TRUE(bridge.Dumped("/avatar/parameters/JawOpen")) << "the face bundles stopped";
    }
    // A header line without end once grew the process by hundreds of MiB.
    if (peakBefore != 0) {
        const std::size_t peakAfter = PeakMemoryKib(bridge.Run().Pid());
        EXPECT_LT(peakAfter, peakBefore + 32 * 1024);
        RecordProperty("peak_memory_growth_kib", static_cast<int>(peakAfter - peakBefore));
    }
    vrchat.Answer("normal");
    ASSERT_TRUE(bridge.FacesUntil([&] { return bridge.Dumped(kFt + "JawOpen4"); }, 20s));
}

// The CPU time (user and system) of process `pid` in seconds, or a negative value when unknown.
double CpuSeconds(pid_t pid) {
    std::istringstream stat(ReadFile("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    // After the name's closing parenthesis: state is field 3, utime 14 and stime 15.
    std::getline(stat, field, ')');
    std::vector<std::string> fields;
    while (stat >> field) fields.push_back(field);
    if (fields.size() < 13) return -1.0;
    return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A tree as wide as any object could be, and one of nothing but empty lists, each served with a
// new avatar id at every read: reading them costs a small share of a core and little memory. The
// memory is measured as growth over the same bridge with an ordinary avatar, since under Wine the
// process holds Wine's own libraries too (tens of MiB before it reads anything).
TEST(AvatarDiscovery, HostileTreesWithANewAvatarAtEveryReadCostLittle) {
    SKIP_WITHOUT_NAMESPACE();
    const std::vector<std::pair<std::string, std::string>> trees = {{"wide", WideTree()},
                                                                    {"empty_lists", EmptyLists()}};
    for (const auto& [shape, body] : trees) {
        SCOPED_TRACE(shape);
        DiscoveryRun bridge;
        GameStandin vrchat(bridge.Run().Root(), kBinaryAvatar);
        ASSERT_TRUE(bridge.FacesUntil([&] { return bridge.Dumped(kFt + "JawOpen4"); }, 20s));
        const pid_t pid = bridge.Run().Pid();
        const std::size_t peakOrdinaryKib = PeakMemoryKib(pid);
        const std::size_t ordinaryReads = vrchat.Count("http /avatar");
        vrchat.Wear(R"({"freshId": true, "tree": )" + body + "}");
        ASSERT_TRUE(bridge.FacesUntil(
            [&] { return vrchat.Count("http /avatar") >= ordinaryReads + 3; }, 30s));
        const double cpuBefore = CpuSeconds(pid);
        const auto started = std::chrono::steady_clock::now();
        const std::size_t readsBefore = vrchat.Count("http /avatar");
        bridge.FacesUntil([] { return false; }, 20s);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const double share = (CpuSeconds(pid) - cpuBefore) / seconds;
        const std::size_t peakKib = PeakMemoryKib(pid);
        EXPECT_GT(vrchat.Count("http /avatar"), readsBefore) << "the tree was not read again";
        if (cpuBefore >= 0.0) {
            if (!kSanitized) {
                EXPECT_LT(share, 0.20);
            }
            RecordProperty(shape + "_cpu_share_permille", static_cast<int>(share * 1000));
        }
        if (peakOrdinaryKib != 0 && peakKib != 0) {
            // Reading 2 MiB of empty lists into a whole document once took 75 MiB more.
            if (!kSanitized) {
                EXPECT_LT(peakKib, peakOrdinaryKib + 32u * 1024);
            }
            RecordProperty(shape + "_peak_growth_kib", static_cast<int>(peakKib - peakOrdinaryKib));
        }
        std::printf(
            "%s: %.1f%% of a core over %.1f s, peak %zu KiB (%zu KiB with an ordinary "
            "avatar), %zu reads\n",
            shape.c_str(), share * 100, seconds, peakKib, peakOrdinaryKib,
            vrchat.Count("http /avatar") - readsBefore);
    }
}

// A NUL in a path would cut the address to /avatar/parameters/Foo: nothing goes there, and the
// avatar's line says how many paths were skipped.
TEST(AvatarDiscovery, APathWithANulAndControlsSendsNothingToTheAddressItWouldCutTo) {
    SKIP_WITHOUT_NAMESPACE();
    DiscoveryRun bridge;
    const std::string avatar = R"({"id": "avtr_cut", "parameters": {
        "Foo\u0000\u0001/v2/JawOpen": "f", "Foo\u001b\r\n/v2/JawOpen1": "T",
        "v2/JawX": "f"}})";
    GameStandin vrchat(bridge.Run().Root(), avatar);
    ASSERT_TRUE(bridge.FacesUntil(
        [&] { return bridge.LogMentions("2 parameter paths skipped: not plain OSC addresses"); },
        20s));
    ASSERT_TRUE(bridge.FacesUntil([&] { return bridge.Dumped("/avatar/parameters/v2/JawX"); }, 5s));
    EXPECT_FALSE(bridge.DumpedUnder("/avatar/parameters/Foo"));
}

TEST(AvatarDiscovery, AStopDuringARequestThatHangsEndsTheBridgeWithinASecond) {
    SKIP_WITHOUT_NAMESPACE();
    DiscoveryRun bridge;
    GameStandin vrchat(bridge.Run().Root(), kBinaryAvatar, "silent");
    ASSERT_TRUE(bridge.FacesUntil([&] { return vrchat.Count("http ") >= 1; }, 20s));
    // The request now hangs for up to 5 s; SteamVR's end asks the bridge to stop.
    bridge.Run().StopSteamVr();
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return bridge.Run().LogHas("etft exit ok"); }, 10s));
    const auto took = std::chrono::steady_clock::now() - stopped;
    EXPECT_LT(took, 1s);
    RecordProperty(
        "stop_to_exit_ok_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST(AvatarDiscovery, ForgedAndStaleAnswersDoNotKeepTheBridgeFromTheRealGame) {
    SKIP_WITHOUT_NAMESPACE();
    DiscoveryRun bridge;
    // Around every real answer: one with the query's ID naming a VRChat-Client nobody serves, one
    // with another ID withdrawing the real instance, and 1.5 s later, between rounds, one with the
    // next query's ID withdrawing it again. The first rounds find nothing that answers over HTTP.
    GameStandin vrchat(bridge.Run().Root(), kBinaryAvatar, "refuse", {"--forge"});
    ASSERT_TRUE(bridge.FacesUntil([&] { return vrchat.QueryIds().size() >= 2; }, 20s));
    vrchat.Answer("normal");
    ASSERT_TRUE(bridge.FacesUntil([&] { return bridge.Dumped(kFt + "JawOpen4"); }, 20s));
    EXPECT_TRUE(bridge.Run().LogHas("VRChat found at 127.0.0.1:" + std::to_string(vrchat.Port())));
    EXPECT_EQ(bridge.LogCount("VRChat found at "), 1u);
    EXPECT_EQ(bridge.LogCount("VRChat no longer answers"), 0u);
}

// A process's name is no evidence: the forger calls itself VRChat.exe, as prctl lets any program
// on Linux do (and any executable file may be named so on Windows).
TEST(AvatarDiscovery, AServiceUnderTheGamesNameThatAnswersLaterIsNamedAndNotServedWhateverItsName) {
    SKIP_WITHOUT_NAMESPACE();
    DiscoveryRun bridge;
    GameStandin vrchat(bridge.Run().Root(), kBinaryAvatar);
    // It learns the real instance's name, then answers every query with it, 80 ms later, at its
    // own port, where it serves a tree of /avatar/parameters/EVIL/v2/... parameters.
    Forger forger(bridge.Run().Root() / "forger", "impostor", {"--process-name", "VRChat.exe"});
    ASSERT_EQ(forger.Count("learned "), 1u);
    const std::string warning =
        "two services answer as VRChat, at 127.0.0.1:" + std::to_string(vrchat.Port()) +
        " and at 127.0.0.1:" + std::to_string(forger.Port()) +
        ": the bridge serves 127.0.0.1:" + std::to_string(vrchat.Port()) + ", which answered first";
    ASSERT_TRUE(bridge.FacesUntil(
        [&] { return bridge.Dumped(kFt + "JawOpen4") && bridge.LogMentions(warning); }, 20s));
    bridge.FacesUntil([] { return false; }, 2s);
    EXPECT_FALSE(bridge.DumpedUnder("/avatar/parameters/EVIL"));
    EXPECT_EQ(forger.Count("http /avatar"), 0u) << "the forger's tree was read";
    EXPECT_EQ(bridge.LogCount("two services answer as VRChat"), 1u);
    EXPECT_EQ(bridge.LogCount("VRChat found at "), 1u);
}

// However many instances a program names under the game's name, those at a closed port cost a
// refused connection each and hold no place: 64 of them, named at once to every query, with the
// game answering 20 ms later.
TEST(AvatarDiscovery, SixtyFourInstancesAtAClosedPortNamedFirstDoNotHideTheGame) {
    SKIP_WITHOUT_NAMESPACE();
    DiscoveryRun bridge;
    Forger forger(bridge.Run().Root() / "forger", "crowd");
    GameStandin vrchat(bridge.Run().Root(), kBinaryAvatar, "normal", {"--answer-delay", "0.02"});
    const auto firstFace = std::chrono::steady_clock::now();
    ASSERT_TRUE(bridge.FacesUntil([&] { return bridge.Dumped(kFt + "JawOpen4"); }, 10s))
        << "the game was not served within 10 s of the first face packet";
    RecordProperty("time_to_serve_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - firstFace)
                                        .count()));
    EXPECT_GE(forger.Count("query "), 1u);
    EXPECT_TRUE(bridge.Run().LogHas("VRChat found at 127.0.0.1:" + std::to_string(vrchat.Port())));
    EXPECT_FALSE(bridge.LogMentions("is VRChat running with OSC enabled?"));
}

// Answers naming thousands of instances at other hosts' addresses, each address its own line
// once, now cost two lines a round; with no game, the warning after 20 s says what answered.
TEST(AvatarDiscovery, ThousandsOfInstancesAtOtherHostsAddFewLinesAndTheNotFoundLineNamesThem) {
    SKIP_WITHOUT_NAMESPACE();
    DiscoveryRun bridge;
    ASSERT_TRUE(bridge.FacesUntil(
        [&] { return bridge.Run().LogHas("lumo_et_ft_bt_bridge start up"); }, 10s));
    bridge.FacesUntil([] { return false; }, 500ms);
    const std::size_t before = bridge.Run().Log().size();
    // 3,200 instances, 16 to a datagram, to every query.
    Forger forger(bridge.Run().Root() / "forger", "elsewhere");
    bridge.FacesUntil([] { return false; }, 12s);
    const std::size_t added = bridge.Run().Log().size() - before;
    RecordProperty("log_lines_added_in_12_s", static_cast<int>(added));
    EXPECT_GE(forger.Count("query "), 3u);
    EXPECT_LE(added, 40u) << ReadFile(bridge.Run().LogFile());
    EXPECT_GE(bridge.LogCount("VRChat names 198.18."), 1u);
    const std::string notFound = "VRChat not found: ";
    ASSERT_TRUE(bridge.FacesUntil([&] { return bridge.LogCount(notFound) > 0; }, 20s));
    EXPECT_FALSE(bridge.LogMentions("is VRChat running with OSC enabled?"));
    EXPECT_TRUE(bridge.LogMentions("another program may pose as VRChat"));
}

TEST(AvatarDiscovery, AGoodbyeForTheGameAfterEachAnswerDoesNotHideIt) {
    SKIP_WITHOUT_NAMESPACE();
    DiscoveryRun bridge;
    GameStandin vrchat(bridge.Run().Root(), kBinaryAvatar);
    Forger forger(bridge.Run().Root() / "forger", "goodbye");
    ASSERT_EQ(forger.Count("learned "), 1u);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(bridge.FacesUntil([&] { return bridge.Dumped(kFt + "JawOpen4"); }, 20s));
    RecordProperty("time_to_serve_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - started)
                                        .count()));
    EXPECT_GE(forger.Count("query "), 1u);
    EXPECT_TRUE(bridge.Run().LogHas("VRChat found at 127.0.0.1:" + std::to_string(vrchat.Port())));
    EXPECT_EQ(bridge.LogCount("VRChat no longer answers"), 0u);
}

TEST(AvatarDiscovery, NoProgramCanForeseeTheNextQueryFromTheLast) {
    SKIP_WITHOUT_NAMESPACE();
    DiscoveryRun bridge;
    // Refused requests keep the bridge asking, round after round.
    GameStandin vrchat(bridge.Run().Root(), kBinaryAvatar, "refuse");
    // After each query, it multicasts the query whose ID is one up, which VRChat's responder
    // would take, and then drop the bridge's own as a duplicate.
    Forger forger(bridge.Run().Root() / "forger", "foresee");
    ASSERT_TRUE(bridge.FacesUntil([&] { return forger.QueryIds().size() >= 4; }, 30s));
    const std::vector<int> ids = forger.QueryIds();
    for (std::size_t i = 1; i < ids.size(); ++i) {
        EXPECT_NE(ids[i], (ids[i - 1] + 1) % 65536) << "query " << i << " was foreseen";
    }
    vrchat.Answer("normal");
    ASSERT_TRUE(bridge.FacesUntil([&] { return bridge.Dumped(kFt + "JawOpen4"); }, 20s));
}

TEST(AvatarDiscovery, SixteenServicesThatNeverAnswerDoNotHoldTheGameBack) {
    SKIP_WITHOUT_NAMESPACE();
    DiscoveryRun bridge;
    // Sixteen VRChat-Client instances, named at once to every query, at ports that accept and
    // never answer.
    Forger forger(bridge.Run().Root() / "forger", "silent");
    GameStandin vrchat(bridge.Run().Root(), kBinaryAvatar);
    const auto firstFace = std::chrono::steady_clock::now();
    ASSERT_TRUE(bridge.FacesUntil([&] { return bridge.Dumped(kFt + "JawOpen4"); }, 12s))
        << "the game was not served within 12 s of the first face packet";
    const auto took = std::chrono::steady_clock::now() - firstFace;
    RecordProperty(
        "time_to_serve_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_GE(forger.Count("query "), 1u);
    EXPECT_EQ(bridge.LogCount("VRChat found at "), 1u);
}

TEST(AvatarDiscovery, AFloodOfMalformedAnswersCostsAFewLinesAndKeepsTheStartUpLines) {
    SKIP_WITHOUT_NAMESPACE();
    DiscoveryRun bridge;
    // No game: the bridge asks round after round, and every round's port is flooded with two
    // malformed forms in turn.
    Forger forger(bridge.Run().Root() / "forger", "malformed");
    const long ticksBefore = CpuTicks(bridge.Run().Pid());
    bridge.FacesUntil([] { return false; }, 12s);
    RecordProperty("cpu_ms_in_12_s", static_cast<int>((CpuTicks(bridge.Run().Pid()) - ticksBefore) *
                                                      1000 / ::sysconf(_SC_CLK_TCK)));
    EXPECT_GE(forger.Count("query "), 3u);
    EXPECT_GE(bridge.LogCount("a DNS-SD answer is malformed: "), 1u);
    const std::vector<LogLine> log = bridge.Run().Log();
    RecordProperty("log_lines", static_cast<int>(log.size()));
    EXPECT_LE(log.size(), 30u) << ReadFile(bridge.Run().LogFile());
    EXPECT_TRUE(bridge.Run().LogHas("lumo_et_ft_bt_bridge start up"));
}

// A game that names a new avatar at every look has its tree read at every look, every 2 s, and
// no more often; what that costs is recorded (for the costliest trees, by
// HostileTreesWithANewAvatarAtEveryReadCostLittle).
TEST(AvatarDiscovery, AnAvatarIdThatChangesAtEveryLookIsReadAtEachLookAndNoMore) {
    SKIP_WITHOUT_NAMESPACE();
    DiscoveryRun bridge;
    GameStandin vrchat(bridge.Run().Root(), kBinaryAvatar, "normal", {"--restless"});
    ASSERT_TRUE(bridge.FacesUntil([&] { return bridge.Dumped(kFt + "JawOpen4"); }, 20s));
    const auto reads = [&] {
        const auto events = vrchat.Events();
        return static_cast<int>(std::count(events.begin(), events.end(), "http /avatar"));
    };
    const int treesBefore = reads();
    const auto looksBefore = static_cast<int>(vrchat.Count("http /avatar/change"));
    const double cpuBefore = CpuSeconds(bridge.Run().Pid());
    const auto started = std::chrono::steady_clock::now();
    bridge.FacesUntil([] { return false; }, 10s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const int trees = reads() - treesBefore;
    const int looks = static_cast<int>(vrchat.Count("http /avatar/change")) - looksBefore;
    EXPECT_GE(looks, 4);
    EXPECT_GE(trees, looks - 1) << "a new id was not read";
    EXPECT_LE(trees, looks + 1) << "a tree read with no look to ask for it";
    RecordProperty("tree_reads_in_10_s", trees);
    if (cpuBefore >= 0.0) {
        RecordProperty(
            "cpu_share_permille",
            static_cast<int>((CpuSeconds(bridge.Run().Pid()) - cpuBefore) / seconds * 1000));
    }
}

TEST(AvatarDiscovery, TwoStartsAskFirstWithDifferentQueryIds) {
    SKIP_WITHOUT_NAMESPACE();
    std::vector<int> firstIds;
    for (int start = 0; start < 2; ++start) {
        DiscoveryRun bridge;
        GameStandin vrchat(bridge.Run().Root(), kBinaryAvatar);
        ASSERT_TRUE(bridge.FacesUntil([&] { return !vrchat.QueryIds().empty(); }, 20s));
        firstIds.push_back(vrchat.QueryIds().front());
        vrchat.Stop();
    }
    // VRChat's responder drops a datagram identical to one it saw within the last second: a
    // bridge started again at once must not send the query it sent before.
    EXPECT_NE(firstIds[0], firstIds[1]);
}

TEST(AvatarDiscovery, ChilloutVrIsFoundAsVrchatIsAndItsTreeReadUntilItsAvatarIsKnown) {
    SKIP_WITHOUT_NAMESPACE();
    DiscoveryRun bridge;
    GameStandin chillout(bridge.Run().Root(), kFloatAvatar, "normal",
                         {"--game", "chilloutvr", "--change-after", "5"});
    const std::string avatarLine =
        "avatar avtr_floats: 136 face-tracking parameters (136 float, 0 binary, prefix none)";
    ASSERT_TRUE(bridge.FacesUntil([&] { return bridge.Run().LogHas(avatarLine); }, 25s));
    EXPECT_TRUE(
        bridge.Run().LogHas("ChilloutVR found at 127.0.0.1:" + std::to_string(chillout.Port())));
    EXPECT_EQ(bridge.LogCount("ChilloutVR found at "), 1u);
    EXPECT_EQ(bridge.LogCount("VRChat"), 0u);
    // While /avatar/change answered 404 the whole tree was read again, at the usual pace.
    EXPECT_GE(chillout.Count("http /avatar/change"), 1u);
    const auto events = chillout.Events();
    EXPECT_GE(std::count(events.begin(), events.end(), "http /avatar"), 2);
    ASSERT_TRUE(
        bridge.FacesUntil([&] { return bridge.Dumped("/avatar/parameters/v2/JawOpen"); }, 5s));
    chillout.Stop();
    ASSERT_TRUE(bridge.FacesUntil(
        [&] { return bridge.Run().LogHas("ChilloutVR no longer answers"); }, 20s));
}

TEST(AvatarDiscovery, WhenBothGamesAnswerBothAreLoggedAndTheOneWhoseAvatarIsKnownIsServed) {
    SKIP_WITHOUT_NAMESPACE();
    DiscoveryRun bridge;
    std::filesystem::create_directories(bridge.Run().Root() / "vrchat");
    std::filesystem::create_directories(bridge.Run().Root() / "chillout");
    GameStandin vrchat(bridge.Run().Root() / "vrchat", kBinaryAvatar);
    GameStandin chillout(bridge.Run().Root() / "chillout", kFloatAvatar, "normal",
                         {"--game", "chilloutvr", "--change-after", "600"});
    ASSERT_TRUE(bridge.FacesUntil([&] { return bridge.Dumped(kFt + "JawOpen4"); }, 20s));
    EXPECT_TRUE(bridge.Run().LogHas("VRChat found at 127.0.0.1:" + std::to_string(vrchat.Port())));
    EXPECT_TRUE(
        bridge.Run().LogHas("ChilloutVR found at 127.0.0.1:" + std::to_string(chillout.Port())));
    EXPECT_EQ(bridge.LogCount("VRChat found at "), 1u);
    EXPECT_EQ(bridge.LogCount("avatar avtr_binary: "), 1u);
    // VRChat's avatar stays served.
    bridge.ClearDump();
    ASSERT_TRUE(bridge.FacesUntil([&] { return bridge.Dumped(kFt + "JawOpen4"); }, 5s));
    bridge.FacesUntil([] { return false; }, 3s);
    EXPECT_TRUE(bridge.Dumped(kFt + "JawOpen4"));
    EXPECT_FALSE(bridge.Dumped("/avatar/parameters/v2/JawX"));
}

TEST(AvatarDiscovery, ChilloutVrGetsEveryNameAsAFloatOnceAndNothingAtTracking) {
    SKIP_WITHOUT_NAMESPACE();
    struct Case {
        const char* avatar;
        // Where each float must arrive, and where it must not.
        std::map<std::string, float> floats;
        std::vector<std::string> bits, absent;
    };
    const Case cases[] = {
        {R"({"id": "avtr_bare", "parameters": {"Gesture": "i"}})",
         {{"/avatar/parameters/v2/JawOpen", 0.6f}, {"/avatar/parameters/v2/EyeLeftX", 0.25f}},
         {},
         {}},
        {R"({"id": "avtr_mixed", "parameters": {"FT/v2/JawOpen": "f",
            "FT/v2/EyeLeftX1": "T", "FT/v2/EyeLeftX2": "T", "FT/v2/EyeLeftXNegative": "T"}})",
         {{kFt + "JawOpen", 0.6f}, {"/avatar/parameters/v2/EyeLeftX", 0.25f}},
         {kFt + "EyeLeftX1", kFt + "EyeLeftX2", kFt + "EyeLeftXNegative"},
         {"/avatar/parameters/v2/JawOpen"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.avatar);
        // Neither switch may put anything at /tracking/, which ChilloutVR does not have.
        DiscoveryRun bridge("nativeeyes=1\nunifiedexpressions=1\n");
        GameStandin chillout(bridge.Run().Root(), test.avatar, "normal", {"--game", "chilloutvr"});
        // Only the avatar's own plan has the compact parameters: from then on it is served.
        ASSERT_TRUE(bridge.FacesUntil(
            [&] { return bridge.Dumped("/avatar/parameters/v2/BrowUpRight"); }, 20s));
        // What was sent before the game was known may still be on its way to the dump.
        bridge.FacesUntil([] { return false; }, 500ms);
        bridge.ClearDump();
        bridge.FacesUntil([] { return false; }, 1s);  // a second of faces, the avatar known
        for (const auto& [address, value] : test.floats) {
            const auto message = bridge.Last(address);
            ASSERT_TRUE(message) << address;
            ASSERT_EQ(message->types, "f") << address;
            EXPECT_NEAR(message->values.at(0), value, 1e-6) << address;
        }
        for (const std::string& bit : test.bits) EXPECT_TRUE(bridge.Dumped(bit)) << bit;
        for (const std::string& address : test.absent) EXPECT_FALSE(bridge.Dumped(address));
        EXPECT_FALSE(bridge.DumpedUnder("/tracking/"));
        EXPECT_EQ(bridge.LogCount("ChilloutVR found at "), 1u);
    }
}

TEST(AvatarDiscovery, NoGameFoundForTwentySecondsOfFacesIsSaidOnce) {
    SKIP_WITHOUT_NAMESPACE();
    DiscoveryRun bridge;
    const std::string warning =
        "VRChat not found: no answer to its OSCQuery service; is VRChat running with OSC enabled?";
    ASSERT_TRUE(bridge.FacesUntil([&] { return bridge.LogCount(warning) > 0; }, 35s));
    bridge.FacesUntil([] { return false; }, 4s);  // a round more
    EXPECT_EQ(bridge.LogCount(warning), 1u);
    for (const LogLine& line : bridge.Run().Log()) {
        if (line.text == warning) {
            EXPECT_EQ(line.level, "warning");
        }
    }
}

const std::string kNotTaken = "VRChat does not take the avatar's parameters: ";
const std::string kTakenAgain = "VRChat takes the avatar's parameters again";

TEST(AvatarDiscovery, AGameThatTakesEveryValueIsReadBackNowAndThenWithoutAWarning) {
    SKIP_WITHOUT_NAMESPACE();
    TakingGameRun bridge;
    GameStandin vrchat(bridge.Run().Root(), kFloatAvatar, "normal", bridge.GameOptions());
    ASSERT_TRUE(
        bridge.FacesUntil([&] { return !bridge.Lines("avatar avtr_floats: ").empty(); }, 20s));
    const std::size_t readsBefore = vrchat.Count("http /avatar/parameters/");
    bridge.FacesUntil([] { return false; }, 30s);
    const std::size_t reads = vrchat.Count("http /avatar/parameters/") - readsBefore;
    RecordProperty("read_backs_in_30_s", static_cast<int>(reads));
    EXPECT_GE(reads, 1u);
    EXPECT_LE(reads, 30u / 5u + 1u) << "more than one extra request every 5 s";
    EXPECT_TRUE(bridge.Lines(kNotTaken).empty());
    EXPECT_TRUE(bridge.Lines(kTakenAgain).empty());
}

// A game shows a value a frame or two after it took it, and more on a busy frame; a bit reads
// only true or false, and a float at rest reads exactly 0, read after read. The avatar has the
// jaw both ways: as a float, at rest between bursts of speech, and as bits.
constexpr char kFloatAndBitsAvatar[] = R"({"id": "avtr_both", "parameters": {
    "v2/JawOpen": "f", "FT/v2/JawOpen1": "T", "FT/v2/JawOpen2": "T", "FT/v2/JawOpen4": "T"}})";

TEST(AvatarDiscovery, AGameThatShowsValues150MillisecondsLateIsNotCalledDeaf) {
    SKIP_WITHOUT_NAMESPACE();
    TakingGameRun bridge;
    std::vector<std::string> options = bridge.GameOptions();
    options.insert(options.end(), {"--lag", "150"});
    GameStandin vrchat(bridge.Run().Root(), kFloatAndBitsAvatar, "normal", options);
    ASSERT_TRUE(
        bridge.FacesUntil([&] { return !bridge.Lines("avatar avtr_both: ").empty(); }, 20s));
    const std::size_t floatReads = vrchat.Count("http /avatar/parameters/v2/JawOpen");
    const std::size_t bitReads = vrchat.Count("http /avatar/parameters/FT/v2/JawOpen");
    bridge.FacesUntil([] { return false; }, 90s, &TakingGameRun::Speaking);
    // Each of the four nodes is read in turn, a read every 5 to 6 s.
    EXPECT_GE(vrchat.Count("http /avatar/parameters/v2/JawOpen") - floatReads, 2u);
    EXPECT_GE(vrchat.Count("http /avatar/parameters/FT/v2/JawOpen") - bitReads, 6u);
    EXPECT_TRUE(bridge.Lines(kNotTaken).empty()) << bridge.Lines(kNotTaken).front().text;
}

// Two floats that move with the face. An animator of the avatar's own holds one of them: the
// other, which the game takes, speaks for the game. A game that takes nothing freezes both.
constexpr char kTwoFloatsAvatar[] = R"({"id": "avtr_two", "parameters": {
    "v2/JawOpen": "f", "v2/MouthClosed": "f"}%s})";
std::string TwoFloats(const std::string& more) {
    std::string avatar = kTwoFloatsAvatar;
    avatar.replace(avatar.find("%s"), 2, more);
    return avatar;
}

TEST(AvatarDiscovery, ANodeTheAvatarHoldsItselfIsNoWitnessAgainstTheGame) {
    SKIP_WITHOUT_NAMESPACE();
    TakingGameRun bridge;
    std::vector<std::string> options = bridge.GameOptions();
    options.insert(options.end(), {"--lag", "60"});
    GameStandin vrchat(bridge.Run().Root(), TwoFloats(R"(, "held": {"v2/MouthClosed": 1.0})"),
                       "normal", options);
    ASSERT_TRUE(bridge.FacesUntil([&] { return !bridge.Lines("avatar avtr_two: ").empty(); }, 20s,
                                  &TakingGameRun::Speaking));
    bridge.FacesUntil([] { return false; }, 40s, &TakingGameRun::Speaking);
    EXPECT_TRUE(bridge.Lines(kNotTaken).empty()) << bridge.Lines(kNotTaken).front().text;

    // A jaw frozen at rest would lie in every burst's values: the one that swings shows it.
    vrchat.Answer("frozen");
    const auto frozen = std::chrono::steady_clock::now();
    ASSERT_TRUE(bridge.FacesUntil([&] { return !bridge.Lines(kNotTaken).empty(); }, 60s));
    RecordProperty("freeze_to_warning_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - frozen)
                                        .count()));
    EXPECT_EQ(bridge.Lines(kNotTaken).size(), 1u);
}

TEST(AvatarDiscovery, ValuesThatFreezeWhileTheFaceMovesAreSaidOnceAndTheThawToo) {
    SKIP_WITHOUT_NAMESPACE();
    TakingGameRun bridge;
    GameStandin vrchat(bridge.Run().Root(), kFloatAvatar, "normal", bridge.GameOptions());
    ASSERT_TRUE(
        bridge.FacesUntil([&] { return !bridge.Lines("avatar avtr_floats: ").empty(); }, 20s));
    vrchat.Answer("frozen");
    const auto frozen = std::chrono::steady_clock::now();
    ASSERT_TRUE(bridge.FacesUntil([&] { return !bridge.Lines(kNotTaken).empty(); }, 60s));
    RecordProperty("freeze_to_warning_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - frozen)
                                        .count()));
    // JawOpen is the float that moves; JawX, the other one the bridge drives, stands still.
    const LogLine warning = bridge.Lines(kNotTaken).front();
    EXPECT_EQ(warning.level, "warning");
    EXPECT_TRUE(warning.text.starts_with(kNotTaken + "/avatar/parameters/v2/JawOpen reads "))
        << warning.text;
    EXPECT_TRUE(warning.text.ends_with(
        " was sent; rejoining the world or changing avatar usually mends it"))
        << warning.text;
    bridge.FacesUntil([] { return false; }, 13s);  // two reads more
    EXPECT_EQ(bridge.Lines(kNotTaken).size(), 1u);

    vrchat.Answer("normal");
    ASSERT_TRUE(bridge.FacesUntil([&] { return !bridge.Lines(kTakenAgain).empty(); }, 20s));
    EXPECT_EQ(bridge.Lines(kTakenAgain).front().level, "info");
    EXPECT_EQ(bridge.Lines(kNotTaken).size(), 1u);
}

// The process that holds oscport gets every value the bridge sends: a service whose port it
// also holds is the game, ahead of any that answered first. Under Wine the Windows program's
// tables name no owner for the stand-ins, which are Linux programs, and the first answer is
// served: the forger's tree is then read, as the rule says.
TEST(AvatarDiscovery, AServiceHeldByTheProcessThatTakesOscPortIsServedAheadOfOneThatAnsweredFirst) {
    SKIP_WITHOUT_NAMESPACE();
    TakingGameRun bridge;
    std::vector<std::string> options = bridge.GameOptions();
    options.insert(options.end(), {"--answer-delay", "0.1"});
    GameStandin vrchat(bridge.Run().Root(), kFloatAvatar, "normal", options);
    Forger forger(bridge.Run().Root() / "forger", "impostor", {"--delay", "0"});
    ASSERT_EQ(forger.Count("learned "), 1u);
    const std::string game = "127.0.0.1:" + std::to_string(vrchat.Port());
    const std::string impostor = "127.0.0.1:" + std::to_string(forger.Port());
    const bool ownersTold = !Target::FromEnvironment().windowsProgram;
    const std::string served = ownersTold ? game : impostor;
    const std::string other = ownersTold ? impostor : game;
    const std::string warning = "two services answer as VRChat, at " + served + " and at " + other +
                                ": the bridge serves " + served + ", " +
                                (ownersTold ? "whose process also holds oscport " + bridge.OscPort()
                                            : "which answered first");
    ASSERT_TRUE(bridge.FacesUntil(
        [&] { return !bridge.Lines(warning).empty() && !bridge.Lines("avatar avtr_").empty(); },
        20s))
        << ReadFile(bridge.Run().LogFile());
    if (ownersTold) {
        EXPECT_FALSE(bridge.Lines("avatar avtr_floats: ").empty());
        EXPECT_EQ(forger.Count("http /avatar"), 0u) << "the forger's tree was read";
    } else {
        EXPECT_FALSE(bridge.Lines("avatar avtr_evil: ").empty());
    }
    EXPECT_EQ(bridge.Lines("VRChat found at ").size(), 1u);
}

}  // namespace
}  // namespace bridge::fixtures
