// Per-packet costs at the default log level, with the sends going to loopback sinks.
#include <benchmark/benchmark.h>

#include <spdlog/sinks/null_sink.h>

#include <ip/IpEndpointName.h>

#include "face/osc_output.h"
#include "face/unified_expressions.h"
#include "support/udp_sink.h"
#include "tools/tracking_packets.h"
#include "tracking/packet_listener.h"

namespace bridge {
namespace {

std::vector<float> Weights() {
    std::vector<float> weights(72);
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<float>(i) / 72.0f;
    return weights;
}

spdlog::logger DefaultLevelLog() {
    spdlog::logger log("bench", std::make_shared<spdlog::sinks::null_sink_st>());
    log.set_level(spdlog::level::info);
    return log;
}

// Decoding a 72-weight face record and writing its bundle, without the send.
void BM_DecodeAndWriteBundle(benchmark::State& state) {
    const auto face = tools::MakeFacePacket(Weights(), true);
    spdlog::logger log = DefaultLevelLog();
    face::ExpressionTable table;
    std::mutex mutex;
    platform::UdpSender unopened;  // sends nothing until opened
    face::ParameterBundleWriter writer(unopened.PacketBuffer(),
                                       platform::UdpSender::kPacketBufferSize);
    for (auto _ : state) {
        table.DecodeFaceRecord(face.data(), mutex);
        face::SendParameterBundle(unopened, writer, table.Slots(), 0, log);
        benchmark::DoNotOptimize(unopened.PacketBuffer());
    }
}
BENCHMARK(BM_DecodeAndWriteBundle);

// The same with nativeeyes=1: the two eye-tracking messages derived and appended to each bundle.
void BM_DecodeAndWriteBundleWithNativeEyes(benchmark::State& state) {
    const auto face = tools::MakeFacePacket(Weights(), true);
    spdlog::logger log = DefaultLevelLog();
    face::ExpressionTable table;
    std::mutex mutex;
    platform::UdpSender unopened;
    face::ParameterBundleWriter writer(unopened.PacketBuffer(),
                                       platform::UdpSender::kPacketBufferSize);
    for (auto _ : state) {
        table.DecodeFaceRecord(face.data(), mutex);
        table.DeriveNativeEyes();
        face::SendParameterBundle(unopened, writer, table.Slots(), 0, log,
                                  table.NativeEyeMessages());
        benchmark::DoNotOptimize(unopened.PacketBuffer());
    }
}
BENCHMARK(BM_DecodeAndWriteBundleWithNativeEyes);

// unifiedexpressions=1: deriving one record's Unified Expressions and writing their bundles,
// without the sends (an unopened sender sends nothing). The record is decoded outside the clock.
void BM_DeriveAndWriteUnifiedExpressions(benchmark::State& state) {
    const auto face = tools::MakeFacePacket(Weights(), true);
    spdlog::logger log = DefaultLevelLog();
    face::ExpressionTable table;
    std::mutex mutex;
    table.DecodeFaceRecord(face.data(), mutex);
    platform::UdpSender unopened;
    face::UnifiedExpressionOutput output;
    for (auto _ : state) {
        output.Derive(table.Slots());
        output.Send(unopened, 0, log);
        benchmark::DoNotOptimize(output.Messages().data());
    }
}
BENCHMARK(BM_DeriveAndWriteUnifiedExpressions);

// The same when every record changes the bundle's layout (72 weights, then 52, and so on), so
// that every bundle is written whole by oscpack's stream.
void BM_DecodeAndWriteNewLayout(benchmark::State& state) {
    const std::vector<char> faces[] = {tools::MakeFacePacket(Weights(), true),
                                       tools::MakeFacePacket(Weights(), false)};
    spdlog::logger log = DefaultLevelLog();
    face::ExpressionTable table;
    std::mutex mutex;
    platform::UdpSender unopened;
    face::ParameterBundleWriter writer(unopened.PacketBuffer(),
                                       platform::UdpSender::kPacketBufferSize);
    std::size_t next = 0;
    for (auto _ : state) {
        table.DecodeFaceRecord(faces[next].data(), mutex);
        face::SendParameterBundle(unopened, writer, table.Slots(), 0, log);
        benchmark::DoNotOptimize(unopened.PacketBuffer());
        next ^= 1;
    }
}
BENCHMARK(BM_DecodeAndWriteNewLayout);

// The whole ProcessPacket, sends included, for each kind of packet.
void BM_ProcessPacket(benchmark::State& state) {
    const std::vector<fixtures::Datagram> packets = {
        tools::MakeFacePacket(Weights(), true),
        tools::MakeBodyPacket(std::vector<std::int32_t>{0, 1, 2}),
        tools::MakeBodyPacket(std::vector<std::int32_t>{0, 1, 2}),
    };
    fixtures::Datagram driverOnly = packets[1];
    driverOnly[2] = 1;
    const auto& packet =
        state.range(0) == 2 ? driverOnly : packets[static_cast<std::size_t>(state.range(0))];

    fixtures::UdpSink osc, driver, third;
    spdlog::logger log = DefaultLevelLog();
    tracking::LumoDataPacketListener listener({osc.Port(), driver.Port(), third.Port(), 0, false},
                                              log);
    listener.OpenSenders();
    const IpEndpointName sender(0x7F000001, 40000);
    // Pausing the clock costs more than a packet, so the sinks are emptied only now and then, well
    // before their receive buffers (at least the kernel's default) could fill.
    constexpr int kPacketsBetweenDrains = 64;
    int untilDrain = kPacketsBetweenDrains;
    for (auto _ : state) {
        listener.ProcessPacket(packet.data(), static_cast<int>(packet.size()), sender);
        if (--untilDrain == 0) {
            state.PauseTiming();
            osc.Drain(std::chrono::milliseconds(0));
            driver.Drain(std::chrono::milliseconds(0));
            untilDrain = kPacketsBetweenDrains;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_ProcessPacket)->ArgName("face0_body1_type1_2")->DenseRange(0, 2);

}  // namespace
}  // namespace bridge
