// Resonite's Babble output of the real program, beside a stand-in process named Resonite.exe,
// read back with oscpack's receiving side, which shares no code with the bridge's writer.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/babble_addresses.h"
#include "support/bridge_run.h"
#include "support/face_bundles.h"
#include "support/udp_sink.h"
#include "support/wait_until.h"

namespace bridge::fixtures {
namespace {

using namespace std::chrono_literals;

constexpr char kResonite[] = "Resonite.exe";
// Babble's face addresses that ARKit's weights give, then each eye's.
constexpr std::size_t kAddressCount = 32 + 8;
// The watch looks every 2 s; a program under Wine takes longer to start and to be seen.
constexpr auto kSeenWithin = 20s;

// The bridge beside the stand-in SteamVR, with `babbleport` set to a port of a sink of its own
// unless given, and its OSC going to a sink too.
class BabbleRun {
public:
    explicit BabbleRun(std::optional<int> babblePort = std::nullopt)
        : babblePort_(babblePort.value_or(babble_.Port())) {
        run_.WriteIni("[Function]\noscport=" + std::to_string(osc_.Port()) +
                      "\ndriverport=" + std::to_string(driver_.Port()) +
                      "\nbabbleport=" + std::to_string(babblePort_) + "\n");
        run_.StartSteamVr();
    }
    ~BabbleRun() {
        run_.StopSteamVr();
        EXPECT_EQ(run_.Wait(), 0);
    }
    void Start() { run_.Start({"-lumo"}); }

    // Sends `face` every 20 ms until `done` holds, for at most `timeout`; whether it held.
    template <typename Done>
    bool SendFacesUntil(const Datagram& face, Done done, std::chrono::milliseconds timeout) {
        return WaitUntil(
            [&] {
                SendDatagram(kTrackingPort, face);
                std::this_thread::sleep_for(20ms);
                return done();
            },
            timeout);
    }
    // The values that one face packet sends to Babble's port, by address, once the bridge sends
    // there; each address once.
    std::map<std::string, float> ValuesFor(const Datagram& face) {
        babble_.Drain(100ms);
        SendDatagram(kTrackingPort, face);
        std::map<std::string, float> values;
        for (std::size_t i = 0; i < kAddressCount; ++i) {
            const std::optional<Datagram> datagram = babble_.Receive(5s);
            if (!datagram) break;
            const BabbleMessage message = ReadBabbleMessage(*datagram);
            EXPECT_TRUE(values.emplace(message.address, message.value).second)
                << message.address << " twice in one packet's messages";
        }
        return values;
    }
    // Once the bridge forwards faces to oscport, sends `face` for longer than the watch takes to
    // look; whether `sink` got anything meanwhile.
    bool FacesFlowWithNothingAt(UdpSink& sink, const Datagram& face) {
        EXPECT_TRUE(SendFacesUntil(
            face, [&] { return !osc_.Drain(0ms).empty(); }, kSeenWithin))
            << "faces did not reach oscport";
        bool gotSome = false;
        SendFacesUntil(
            face,
            [&] {
                gotSome = gotSome || !sink.Drain(0ms).empty();
                return false;
            },
            2500ms);
        return gotSome;
    }
    // Whether the bridge's log has the line of Resonite's coming (or going) with the port.
    bool LogSaysResonite(bool running) const {
        const std::string port = "127.0.0.1:" + std::to_string(babblePort_);
        return run_.LogHas(running ? "Resonite is running: face data goes to it in Babble's form, "
                                     "to " +
                                         port
                                   : "Resonite is no longer running: no more Babble face data "
                                     "to " +
                                         port);
    }

    BridgeRun& Run() { return run_; }
    UdpSink& Babble() { return babble_; }
    static constexpr int kTrackingPort = 29765;

private:
    BridgeRun run_;
    UdpSink osc_, driver_, babble_;
    int babblePort_;
};

TEST(Resonite, GetsEveryBabbleAddressAsOneFloatADatagramWithTheFacesValues) {
    BabbleRun bridge;
    const std::unique_ptr<ChildProcess> resonite = bridge.Run().StartProgramNamed(kResonite);
    bridge.Start();
    const Datagram rest = FaceByName({});
    ASSERT_TRUE(bridge.SendFacesUntil(
        rest, [&] { return bridge.Babble().Receive(0ms).has_value(); }, kSeenWithin))
        << "nothing came to babbleport while Resonite.exe ran";
    EXPECT_TRUE(WaitUntil([&] { return bridge.LogSaysResonite(true); }));

    const std::set<std::string> expectedAddresses(fixtures::kBabbleAddresses.begin(),
                                                  fixtures::kBabbleAddresses.end());
    ASSERT_EQ(expectedAddresses.size(), kAddressCount);

    struct Case {
        const char* what;
        std::map<std::string, float> weights;
        std::map<std::string, float> expected;
    };
    const Case cases[] = {
        {"jaw", {{"JawOpen", 0.6f}}, {{"/jawOpen", 0.6f}}},
        {"a smile", {{"MouthSmile_R", 0.8f}}, {{"/mouthSmileRight", 0.8f}, {"/mouthSmileLeft", 0}}},
        {"cheek puff",
         {{"CheekPuff", 0.5f}},
         {{"/cheekPuffLeft", 0.5f}, {"/cheekPuffRight", 0.5f}}},
        {"a shut lid and an open one",
         {{"EyeBlink_L", 1.0f}, {"EyeBlink_R", 0.0f}},
         {{"/LeftEyeLid", 0.0f}, {"/RightEyeLid", 1.0f}}},
        {"Widen", {{"EyeWide_L", 0.7f}}, {{"/LeftEyeWiden", 0.7f}, {"/RightEyeWiden", 0.0f}}},
    };
    for (const Case& c : cases) {
        const std::map<std::string, float> values = bridge.ValuesFor(FaceByName(c.weights));
        std::set<std::string> addresses;
        for (const auto& [address, value] : values) addresses.insert(address);
        EXPECT_EQ(addresses, expectedAddresses) << c.what;
        for (const auto& [address, expected] : c.expected) {
            ASSERT_TRUE(values.contains(address)) << c.what << ": " << address;
            EXPECT_NEAR(values.at(address), expected, 1e-6) << c.what << ": " << address;
        }
    }
    const auto right =
        bridge.ValuesFor(FaceByName({{"EyeLookIn_L", 0.5f}, {"EyeLookOut_R", 0.5f}}));
    ASSERT_TRUE(right.contains("/LeftEyeX") && right.contains("/RightEyeX"));
    EXPECT_GT(right.at("/LeftEyeX"), 0.1f) << "the left eye looks right";
    EXPECT_GT(right.at("/RightEyeX"), 0.1f) << "the right eye looks right";
    const auto up = bridge.ValuesFor(FaceByName({{"EyeLookUp_L", 0.5f}, {"EyeLookUp_R", 0.5f}}));
    ASSERT_TRUE(up.contains("/LeftEyeY") && up.contains("/RightEyeY"));
    EXPECT_GT(up.at("/LeftEyeY"), 0.1f) << "the left eye looks up";
    EXPECT_GT(up.at("/RightEyeY"), 0.1f) << "the right eye looks up";
}

TEST(Resonite, NothingGoesToBabblesPortWithoutResoniteNorSoonAfterItEnds) {
    BabbleRun bridge;
    bridge.Start();
    const Datagram face = FaceByName({{"JawOpen", 0.5f}});
    EXPECT_FALSE(bridge.FacesFlowWithNothingAt(bridge.Babble(), face))
        << "babbleport got datagrams with no Resonite.exe running";

    std::unique_ptr<ChildProcess> resonite = bridge.Run().StartProgramNamed(kResonite);
    ASSERT_TRUE(bridge.SendFacesUntil(
        face, [&] { return !bridge.Babble().Drain(0ms).empty(); }, kSeenWithin))
        << "nothing came to babbleport once Resonite.exe ran";

    resonite->Signal(SIGTERM);
    ASSERT_TRUE(resonite->Wait(10s));
    // Within a few seconds of its end, faces that keep coming go nowhere near babbleport.
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil(
        [&] {
            bridge.Babble().Drain(0ms);
            bool quiet = true;
            bridge.SendFacesUntil(
                face,
                [&] {
                    quiet = quiet && bridge.Babble().Drain(0ms).empty();
                    return false;
                },
                300ms);
            return quiet;
        },
        10s))
        << "babbleport still got datagrams after Resonite.exe ended";
    EXPECT_LT(std::chrono::steady_clock::now() - ended, 6s);
    EXPECT_TRUE(WaitUntil([&] { return bridge.LogSaysResonite(false); }));
}

// A babbleport of 0, or one whose low 16 bits give 0 or the bridge's own receive port, sends
// nothing, and nothing looks for Resonite or says that data goes to it.
TEST(Resonite, ABabblePortThatGivesNoPortSendsNothingEvenWhileResoniteRuns) {
    for (const int babblePort : {0, 65536, wire::kTrackingPort}) {
        SCOPED_TRACE("babbleport=" + std::to_string(babblePort));
        // Where Babble's messages would go by default: nothing may come here.
        UdpSink defaultPort(8888);
        BabbleRun bridge(babblePort);
        const std::unique_ptr<ChildProcess> resonite = bridge.Run().StartProgramNamed(kResonite);
        bridge.Start();
        EXPECT_FALSE(bridge.FacesFlowWithNothingAt(defaultPort, FaceByName({{"JawOpen", 0.5f}})));
        EXPECT_TRUE(bridge.Run().LogHas("babbleport = " + std::to_string(babblePort)));
        for (const LogLine& line : bridge.Run().Log()) {
            EXPECT_EQ(line.text.find("Resonite"), std::string::npos) << line.text;
        }
    }
}

}  // namespace
}  // namespace bridge::fixtures
