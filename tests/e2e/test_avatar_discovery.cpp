// Avatar discovery with the real program and a stand-in VRChat (tools/vrchat_standin.py, which
// advertises _oscjson._tcp over mDNS with python3-zeroconf and serves OSCQuery over HTTP). Each
// test runs in a network namespace of its own whose loopback carries multicast, so that the
// queries reach nothing outside; the values are read back by liblo's oscdump.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "e2e/bridge_run.h"
#include "e2e/oscdump_run.h"
#include "support/face_bundles.h"
#include "support/udp_sink.h"

namespace bridge::fixtures {
namespace {

using namespace std::chrono_literals;

// Set in the copy of the test program that runs inside the namespace: the namespace's name, or
// "unavailable: <why>" where none could be made.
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

// JawOpen 0.6 with bits 1, 2, 4: k = floor(0.6 * 8) = 4. JawX = JawRight - JawLeft = -0.5:
// k = 4 and Negative. EyeLeftX = EyeLookIn_L - EyeLookOut_L = 0.25.
const std::map<std::string, float> kWeights = {
    {"JawOpen", 0.6f}, {"JawLeft", 0.5f}, {"EyeLookIn_L", 0.25f}};

void WriteWhole(const std::filesystem::path& file, const std::string& content) {
    // Replaced whole, so that the stand-in never reads half a file.
    const std::filesystem::path part = file.string() + ".part";
    std::ofstream(part, std::ios::binary) << content;
    std::filesystem::rename(part, file);
}

// The stand-in VRChat, answering as its control file says.
class VrchatStandin {
public:
    VrchatStandin(const std::filesystem::path& folder, const std::string& avatar,
                  const std::string& mode = "normal")
        : folder_(folder) {
        WriteWhole(folder_ / "avatar.json", avatar);
        WriteWhole(folder_ / "control", mode);
        Start();
    }
    void Start() {
        std::filesystem::remove(folder_ / "standin.txt");
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", VRCHAT_STANDIN, "--avatar",
                                     (folder_ / "avatar.json").string(), "--control",
                                     (folder_ / "control").string(), "--events",
                                     (folder_ / "events.txt").string()},
            LaunchOptions{folder_, {}, folder_ / "standin.txt"});
        static const std::regex kReady(R"(ready (\d+))");
        std::smatch match;
        std::string output;
        ASSERT_TRUE(WaitUntil(
            [&] {
                output = ReadFile(folder_ / "standin.txt");
                return std::regex_search(output, match, kReady);
            },
            15s))
            << output;
        port_ = std::stoi(match[1]);
    }
    void Stop() {
        process_->Signal(SIGTERM);
        EXPECT_TRUE(process_->Wait(10s).has_value());
    }
    void Answer(const std::string& mode) { WriteWhole(folder_ / "control", mode); }
    void Wear(const std::string& avatar) { WriteWhole(folder_ / "avatar.json", avatar); }
    int Port() const { return port_; }
    // What it heard: "mdns <source>" and "http <path>" lines.
    std::vector<std::string> Events() const {
        std::vector<std::string> lines;
        std::istringstream content(ReadFile(folder_ / "events.txt"));
        for (std::string line; std::getline(content, line);) lines.push_back(line);
        return lines;
    }
    std::size_t Count(const std::string& start) const {
        const auto events = Events();
        return static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(),
                          [&](const std::string& e) { return e.starts_with(start); }));
    }

private:
    std::filesystem::path folder_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

// The bridge with oscdump where it sends OSC, and a face stream that the test drives.
class DiscoveryRun {
public:
    explicit DiscoveryRun(const std::string& ini = "") : bridge_(ini) {}
    ~DiscoveryRun() {
        bridge_.Stop();
        const std::vector<LogLine> log = Run().Log();
        // Discovery ends before the exit lines: none of its lines follows them.
        const auto exit = std::find_if(
            log.begin(), log.end(), [](const LogLine& line) { return line.text == "etft exit"; });
        EXPECT_NE(exit, log.end());
        for (auto line = exit; line != log.end(); ++line) {
            EXPECT_FALSE(line->text.find("VRChat") != std::string::npos ||
                         line->text.starts_with("avatar "))
                << line->text;
        }
    }

    // Sends a face every 20 ms until `condition` holds or `timeout` passes.
    template <typename Condition>
    bool FacesUntil(Condition condition, std::chrono::milliseconds timeout) {
        const Datagram face = FaceByName(kWeights);
        return WaitUntil(
            [&] {
                SendDatagram(29765, face);
                std::this_thread::sleep_for(15ms);
                return condition();
            },
            timeout);
    }
    // The last message to `address` that oscdump has written.
    std::optional<DumpedMessage> Last(const std::string& address) const {
        const auto messages = bridge_.Dumped();
        for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
            if (message->address == address) return *message;
        }
        return std::nullopt;
    }
    bool Dumped(const std::string& address) const { return Last(address).has_value(); }
    std::size_t LogCount(const std::string& start) const {
        const auto log = Run().Log();
        return static_cast<std::size_t>(std::count_if(
            log.begin(), log.end(), [&](const LogLine& l) { return l.text.starts_with(start); }));
    }
    BridgeRun& Run() { return bridge_.Run(); }
    const BridgeRun& Run() const { return bridge_.Run(); }
    void ClearDump() { std::ofstream(Run().Root() / "oscdump.txt", std::ios::trunc); }

private:
    OscdumpRun bridge_;
};

const std::string kFt = "/avatar/parameters/FT/v2/";

TEST(AvatarDiscovery, EachAvatarGetsItsParametersInItsFormsAndAChangeArrivesWithinFiveSeconds) {
    SKIP_WITHOUT_NAMESPACE();
    DiscoveryRun bridge;
    VrchatStandin vrchat(bridge.Run().Root(), kBinaryAvatar);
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
    // The query came from an ephemeral port (the stand-in hears no other).
    EXPECT_GE(vrchat.Count("mdns 127.0.0.1:"), 1u);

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

// The plan follows the avatar: VRChat's native eye tracking for an avatar without eye
// parameters of its own (nativeeyes=2 by default), the native face-tracking blob in place of the
// avatar's own parameters while its avatarfullfacetracking node is true, and neither once an
// avatar whose node is false and which has its own gaze is worn.
TEST(AvatarDiscovery, TheOutputsFollowTheAvatarsNativeFaceTrackingAndEyeParameters) {
    SKIP_WITHOUT_NAMESPACE();
    DiscoveryRun bridge;
    VrchatStandin vrchat(bridge.Run().Root(), kFloatAvatar);
    const std::string gaze = "/tracking/eye/LeftRightPitchYaw";
    ASSERT_TRUE(bridge.FacesUntil([&] { return bridge.Dumped(gaze); }, 20s));
    EXPECT_TRUE(bridge.Dumped("/tracking/eye/EyesClosedAmount"));
    EXPECT_FALSE(bridge.Dumped("/tracking/face/v1"));

    vrchat.Wear(R"({"id": "avtr_native", "fullFaceTracking": true,
                    "parameters": {"v2/JawOpen": "f", "EyeTrackingActive": "T"}})");
    ASSERT_TRUE(bridge.FacesUntil(
        [&] {
            return bridge.Run().LogHas(
                "avatar avtr_native: 0 face-tracking parameters (0 "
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
    EXPECT_FALSE(bridge.Dumped("/avatar/parameters/EyeTrackingActive"));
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
    VrchatStandin vrchat(bridge.Run().Root(), kBinaryAvatar);
    ASSERT_TRUE(bridge.FacesUntil([&] { return bridge.Dumped(kFt + "JawOpen4"); }, 20s));
    vrchat.Stop();
    ASSERT_TRUE(
        bridge.FacesUntil([&] { return bridge.Run().LogHas("VRChat no longer answers"); }, 10s));
    bridge.ClearDump();
    ASSERT_TRUE(bridge.FacesUntil([] { return true; }, 1s));
    bridge.FacesUntil([] { return false; }, 300ms);
    EXPECT_FALSE(bridge.Dumped(kFt + "JawOpen4")) << "sent to an avatar VRChat no longer has";

    vrchat.Start();
    ASSERT_TRUE(bridge.FacesUntil([&] { return bridge.Dumped(kFt + "JawOpen4"); }, 20s));
    EXPECT_EQ(bridge.LogCount("VRChat found at "), 2u);
    EXPECT_EQ(bridge.LogCount("VRChat no longer answers"), 1u);
}

TEST(AvatarDiscovery, MalformedAndOversizeAnswersCostOneLineEachAndNothingElse) {
    SKIP_WITHOUT_NAMESPACE();
    DiscoveryRun bridge;
    VrchatStandin vrchat(bridge.Run().Root(), kBinaryAvatar, "malformed");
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
    VrchatStandin vrchat(bridge.Run().Root(), kBinaryAvatar);
    // Faces for longer than two rounds of asking would take.
    bridge.FacesUntil([] { return false; }, 2 * std::chrono::seconds(4));
    EXPECT_TRUE(bridge.Dumped("/avatar/parameters/JawOpen"));  // the face bundle still goes
    EXPECT_EQ(vrchat.Count("mdns 127.0.0.1:"), 0u);
    EXPECT_EQ(vrchat.Count("http "), 0u);
    EXPECT_FALSE(bridge.Dumped(kFt + "JawOpen4"));
    EXPECT_EQ(bridge.LogCount("VRChat"), 0u);
}

}  // namespace
}  // namespace bridge::fixtures

namespace {

// Runs `command`, returning its exit code (-1 when it could not run).
int Execute(const std::vector<std::string>& command) {
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<char*> arguments;
        for (const std::string& argument : command) {
            arguments.push_back(const_cast<char*>(argument.c_str()));
        }
        arguments.push_back(nullptr);
        ::execvp(arguments[0], arguments.data());
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int ExecuteQuietly(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

}  // namespace

// Runs the tests again inside a fresh network namespace whose loopback carries multicast, and
// removes the namespace afterwards; run inside one already (tests/e2e/run_in_netns.sh, as the
// Windows program's run under Wine is, whose server must start inside it), they use it as it is.
// Listing the tests needs no namespace.
int main(int argc, char** argv) {
    using bridge::fixtures::kNamespaceVariable;
    const bool listing = std::any_of(argv + 1, argv + argc, [](const char* argument) {
        return std::string(argument).starts_with("--gtest_list_tests");
    });
    if (std::getenv(kNamespaceVariable) == nullptr && !listing) {
        const std::string space = "etft-discovery-" + std::to_string(::getpid());
        if (ExecuteQuietly("ip netns add " + space) != 0) {
            ::setenv(kNamespaceVariable, "unavailable: 'ip netns add' failed (needs root)", 1);
        } else if (ExecuteQuietly("ip netns exec " + space +
                                  " sh -c 'ip link set lo up && ip link set lo multicast on && "
                                  "ip route add 224.0.0.0/4 dev lo'") != 0) {
            ExecuteQuietly("ip netns del " + space);
            ::setenv(kNamespaceVariable, "unavailable: loopback multicast could not be set up", 1);
        } else {
            std::vector<std::string> command = {"ip",
                                                "netns",
                                                "exec",
                                                space,
                                                "env",
                                                std::string(kNamespaceVariable) + "=" + space,
                                                "/proc/self/exe"};
            char self[4096];
            const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
            if (length > 0) command.back().assign(self, static_cast<std::size_t>(length));
            command.insert(command.end(), argv + 1, argv + argc);
            const int code = Execute(command);
            ExecuteQuietly("ip netns del " + space);
            return code;
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
