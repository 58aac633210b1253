// A face packet sent to the running bridge reaches the OSC port as one bundle that liblo's oscdump,
// a parser that shares no code with the bridge, reads as 72 parameter messages.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "e2e/bridge_run.h"
#include "face/expression_table.h"
#include "support/packets.h"
#include "support/udp_sink.h"

namespace bridge::fixtures {
namespace {

int FreeUdpPort() {
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

struct DumpedMessage {
    std::string address;
    std::string type;
    float value;
};

std::vector<DumpedMessage> ParseDump(const std::string& dump) {
    std::vector<DumpedMessage> messages;
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string timeTag;
        DumpedMessage message;
        if (fields >> timeTag >> message.address >> message.type >> message.value) {
            messages.push_back(message);
        }
    }
    return messages;
}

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
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<float>(i) / 64.0f - 0.25f;
    const Datagram face = tools::MakeFacePacket(weights, true);
    // oscdump and the bridge start in parallel: send until the first bundle is seen.
    ASSERT_TRUE(WaitUntil(
        [&] {
            SendDatagram(29765, face);
            return ParseDump(ReadFile(run.Root() / "oscdump.txt")).size() >= 72;
        },
        std::chrono::seconds(10)));

    const auto messages = ParseDump(ReadFile(run.Root() / "oscdump.txt"));
    ASSERT_EQ(messages.size() % 72, 0u);
    for (std::size_t i = 0; i < 72; ++i) {
        EXPECT_EQ(messages[i].address, std::string("/avatar/parameters/") + face::kExpressionNames[i]);
        EXPECT_EQ(messages[i].type, "f");
        EXPECT_NEAR(messages[i].value, weights[i], 1e-6) << messages[i].address;
    }
    run.StopSteamVr();
    EXPECT_EQ(run.Wait(), 0);
}

}  // namespace
}  // namespace bridge::fixtures
