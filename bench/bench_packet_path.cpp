// Per-packet costs at the default log level, with the sends going to loopback sinks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <string_view>

#include <spdlog/sinks/null_sink.h>

#include <ip/IpEndpointName.h>

#include "avatar/avatar_layout.h"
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

// A binary-encoded avatar of 40 parameter nodes under FT/v2/, as face-tracking avatars that fit
// VRChat's sync budget have them: 5 floats, 10 parameters of 3 bits (4 with Negative where the
// value has a sign) and a status bool.
avatar::AvatarTree AvatarOfFortyParameters() {
    avatar::AvatarTree tree;
    const std::string prefix = "/avatar/parameters/FT/v2/";
    for (const char* name : {"EyeLeftX", "EyeRightX", "EyeY", "EyeLidLeft", "EyeLidRight"}) {
        tree.parameters.push_back({prefix + name, 'f'});
    }
    for (const char* name :
         {"JawOpen", "JawX", "MouthClosed", "SmileSadLeft", "SmileSadRight", "CheekPuffSuck",
          "LipFunnel", "LipPucker", "MouthUpperUp", "MouthLowerDown"}) {
        for (const char* bit : {"1", "2", "4"})
            tree.parameters.push_back({prefix + name + bit, 'T'});
        const std::string_view signedOnes[] = {"JawX", "SmileSadLeft", "SmileSadRight",
                                               "CheekPuffSuck"};
        if (std::find(std::begin(signedOnes), std::end(signedOnes), name) != std::end(signedOnes)) {
            tree.parameters.push_back({prefix + name + "Negative", 'T'});
        }
    }
    tree.parameters.push_back({"/avatar/parameters/EyeTrackingActive", 'T'});
    return tree;
}

// Avatar discovery's output for one record: deriving the Unified Expressions values and writing
// the 40-node avatar's bundle, without the send. The record is decoded outside the clock.
void BM_DeriveAndWriteAvatarOutput(benchmark::State& state) {
    const auto face = tools::MakeFacePacket(Weights(), true);
    spdlog::logger log = DefaultLevelLog();
    face::ExpressionTable table;
    std::mutex mutex;
    table.DecodeFaceRecord(face.data(), mutex);
    platform::UdpSender unopened;
    face::UnifiedExpressionOutput derived;
    avatar::LayoutSummary summary;
    const auto layout = avatar::BuildAvatarLayout(AvatarOfFortyParameters(), {}, summary);
    state.counters["parameters"] = static_cast<double>(summary.parameters);
    for (auto _ : state) {
        derived.Derive(table.Slots());
        layout->Send(derived.Values(), table.ViveValues(), unopened, 0, log);
        benchmark::DoNotOptimize(derived.Values().data());
    }
}
BENCHMARK(BM_DeriveAndWriteAvatarOutput);

// The whole ProcessPacket of a face packet, sends included: today's face path (avatar 0) against
// the same with avatar discovery's output to the 40-node avatar (avatar 1), with
// unifiedexpressions off and on. The counters give what one face packet sends to VRChat.
void BM_ProcessFacePacket(benchmark::State& state) {
    const bool withAvatar = state.range(0) != 0;
    const bool unified = state.range(1) != 0;
    const auto face = tools::MakeFacePacket(Weights(), true);
    fixtures::UdpSink osc, driver, third;
    spdlog::logger log = DefaultLevelLog();
    avatar::AvatarLink link;
    tracking::LumoDataPacketListener listener(
        {osc.Port(), driver.Port(), third.Port(), 0, false, false, unified}, log,
        withAvatar ? &link : nullptr);
    listener.OpenSenders();
    avatar::LayoutSummary summary;
    link.layouts.Post(avatar::BuildAvatarLayout(AvatarOfFortyParameters(), link.outputs, summary));
    const IpEndpointName sender(0x7F000001, 40000);

    listener.ProcessPacket(face.data(), static_cast<int>(face.size()), sender);
    const auto datagrams = osc.Drain();
    std::size_t bytes = 0;
    for (const auto& datagram : datagrams) bytes += datagram.size();
    state.counters["datagrams"] = static_cast<double>(datagrams.size());
    state.counters["bytes"] = static_cast<double>(bytes);

    constexpr int kPacketsBetweenDrains = 16;
    int untilDrain = kPacketsBetweenDrains;
    for (auto _ : state) {
        listener.ProcessPacket(face.data(), static_cast<int>(face.size()), sender);
        if (--untilDrain == 0) {
            state.PauseTiming();
            osc.Drain(std::chrono::milliseconds(0));
            untilDrain = kPacketsBetweenDrains;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_ProcessFacePacket)->ArgNames({"avatar", "unified"})->ArgsProduct({{0, 1}, {0, 1}});

}  // namespace
}  // namespace bridge
