// The baseline relay: the tool started again as a process that does only the bridge's socket
// work, to measure the bridge against.
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <string_view>
#include <thread>

#include "load_tool/load_tool.h"
#include "load_tool/udp_socket.h"
#include "platform/receive_socket.h"
#include "tools/tool_options.h"
#include "wire/packet_format.h"

namespace bridge::load {
namespace {
constexpr std::size_t kBundleSize = 3084;  // the bridge's bundle for a 72-weight face record
}  // namespace

// The physical limit of the bridge's work: for each face packet receive 912 bytes and send one
// bundle-sized datagram, forward every body packet unchanged, and wake four times a second as the
// bridge's SteamVR watch must, doing nothing then. Its receive buffer is asked for the same size
// as the bridge's. Prints its port, then relays until its time is up or it is stopped.
int RunRelay(int argc, char** argv) {
    int oscPort = 0, driverPort = 0;
    double seconds = 0;
    tools::OptionWalker walker(argc, argv);
    while (walker.Next()) {
        const std::string_view name = walker.Name();
        if (name == kRelayOption) continue;
        const std::string_view value = walker.Value();
        if (name == "--osc-port") oscPort = tools::ParseNumber(value, 1, 65535).value_or(0);
        if (name == "--driver-port") driverPort = tools::ParseNumber(value, 1, 65535).value_or(0);
        if (name == "--seconds") seconds = tools::ParseNumber(value, 1.0, 1e6).value_or(0);
    }
    if (oscPort == 0 || driverPort == 0 || seconds == 0) {
        std::fputs("relay: needs --osc-port, --driver-port and --seconds\n", stderr);
        return 2;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::alarm(static_cast<unsigned>(std::ceil(seconds)));  // the default action ends the process

    Socket input, osc, driver;
    const int size = static_cast<int>(platform::ReceiveSocket::kReceiveBufferRequest);
    ::setsockopt(input.Fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    const int port = input.Bind(0, INADDR_ANY);
    osc.Connect(oscPort);
    driver.Connect(driverPort);
    std::printf("port %d\n", port);
    std::fflush(stdout);

    std::thread ticker([] {
        for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    });
    ticker.detach();

    alignas(8) char buffer[platform::ReceiveSocket::kMaxDatagramSize];
    static_assert(sizeof buffer >= kBundleSize);
    for (;;) {
        const ssize_t received = ::recv(input.Fd(), buffer, sizeof buffer, 0);
        if (received < 3) continue;
        if (buffer[2] == wire::kFacePacket) {
            ::send(osc.Fd(), buffer, kBundleSize, 0);
        } else {
            ::send(driver.Fd(), buffer, static_cast<std::size_t>(received), 0);
        }
    }
}

}  // namespace bridge::load
