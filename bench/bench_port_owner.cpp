#include "platform/port_owner.h"

#include <benchmark/benchmark.h>

#include "support/http_server.h"

namespace bridge::platform {
namespace {

// One round's lookup of who holds oscport, as discovery makes it when a second service answers:
// the socket tables and every readable process's descriptors, on this machine as it stands.
void BM_ListenersOfUdpPortHolders(benchmark::State& state) {
    int udpPort = 0;
    int tcpPort = 0;
    const int udp = fixtures::test_sockets::BoundSocket(true, "127.0.0.1", udpPort);
    const int tcp = fixtures::test_sockets::BoundSocket(false, "127.0.0.1", tcpPort);
    std::size_t found = 0;
    for (auto _ : state) {
        found = ListenersOfUdpPortHolders(static_cast<std::uint16_t>(udpPort))
                    .value_or(std::vector<platform::Ipv4Listener>{})
                    .size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["listeners"] = static_cast<double>(found);
    fixtures::test_sockets::Close(tcp);
    fixtures::test_sockets::Close(udp);
}
BENCHMARK(BM_ListenersOfUdpPortHolders)->Unit(benchmark::kMillisecond);

// The usual case while no game runs: nothing holds oscport, and only the UDP tables are read.
void BM_ListenersOfAUdpPortNobodyHolds(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ListenersOfUdpPortHolders(9));
}
BENCHMARK(BM_ListenersOfAUdpPortNobodyHolds)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bridge::platform
