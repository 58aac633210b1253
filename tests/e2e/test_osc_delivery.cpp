// A face packet sent to the running bridge reaches the OSC port as one bundle that liblo's oscdump,
// a parser that shares no code with the bridge, reads as 72 parameter messages.
#include <gtest/gtest.h>

#include <sstream>

#include "face/expression_table.h"
#include "support/bridge_run.h"
#include "support/osc_dump.h"
#include "support/udp_sink.h"
#include "tools/tracking_packets.h"

namespace bridge::fixtures {
namespace {

TEST(OscDelivery, OscdumpReadsSeventyTwoParametersFromOneFacePacket) {
    BridgeRun run;
    const int oscPort = FreeUdpPort();
    ChildProcess oscdump({"oscdump", "-L", std::to_string(oscPort)},
                         {run.Root(), {}, run.Root() / "oscdump.txt"});
    UdpSink driver;
    run.WriteIni("[Function]\noscport=" + std::to_string(oscPort) +
                 "\ndriverport=" + std::to_string(driver.Port()) + "\n");
    run.StartSteamVr();
    run.Start({"-lumo"});

    std::vector<float> weights(72);
    for (std::size_t i = 0; i < weights.size(); ++i)
        weights[i] = static_cast<float>(i) / 64.0f - 0.25f;
    const Datagram face = tools::MakeFacePacket(weights, true);
    // oscdump and the bridge start in parallel: send until the first bundle is seen.
    ASSERT_TRUE(WaitUntil(
        [&] {
            SendDatagram(29765, face);
            return ParseDump(ReadFile(run.Root() / "oscdump.txt")).size() >= 72;
        },
        std::chrono::seconds(10)));

    // Bundles may still be arriving, so the dump ends in any part of one: every message must be
    // the next of the 72 parameters in order, bundle after bundle.
    const auto messages = ParseDump(ReadFile(run.Root() / "oscdump.txt"));
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::size_t slot = i % 72;
        ASSERT_EQ(messages[i].address,
                  std::string("/avatar/parameters/") + face::kExpressionNames[slot])
            << "message " << i;
        EXPECT_EQ(messages[i].types, "f");
        ASSERT_EQ(messages[i].values.size(), 1u) << messages[i].address;
        EXPECT_NEAR(messages[i].values[0], weights[slot], 1e-6) << messages[i].address;
    }
    run.StopSteamVr();
    EXPECT_EQ(run.Wait(), 0);
}

}  // namespace
}  // namespace bridge::fixtures

namespace bridge::fixtures {
namespace {

// The newcomer's view: the simulated headset, the bridge and the monitor standing in for VRChat.
TEST(OscDelivery, MonitorSnapshotShowsTheSimulatorsSeventyTwoParameters) {
    BridgeRun run;
    const int oscPort = FreeUdpPort();
    run.WriteIni("[Function]\noscport=" + std::to_string(oscPort) + "\n");
    ChildProcess monitor(
        {OSC_MONITOR, "--once", "--timeout", "20", "--port", std::to_string(oscPort)},
        {run.Root(), {}, run.Root() / "snapshot.txt"});
    run.StartSteamVr();
    run.Start({"-lumo"});
    ChildProcess simulator({HEADSET_SIMULATOR, "--fixed", "--body-rate", "0", "--seconds", "20"});

    ASSERT_EQ(monitor.Wait(std::chrono::seconds(25)), 0) << ReadFile(run.Root() / "snapshot.txt");
    std::istringstream snapshot(ReadFile(run.Root() / "snapshot.txt"));
    std::string header;
    std::getline(snapshot, header);
    EXPECT_EQ(header, "bundles 1, last bundle 3084 bytes, parameters 72, malformed 0");
    for (std::size_t i = 0; i < 72; ++i) {
        std::string name;
        float value = -1.0f;
        snapshot >> name >> value;
        EXPECT_EQ(name, face::kExpressionNames[i]);
        EXPECT_EQ(value, static_cast<float>(i + 1) / 100.0f) << name;
    }
    run.StopSteamVr();
    EXPECT_EQ(run.Wait(), 0);
}

}  // namespace
}  // namespace bridge::fixtures
