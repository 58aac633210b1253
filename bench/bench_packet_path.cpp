// Per-packet costs at the default log level, with the sends going to loopback sinks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/sinks/null_sink.h>

#include <ip/IpEndpointName.h>

#include "avatar/avatar_layout.h"
#include "avatar/layout_builder.h"
#include "face/babble_output.h"
#include "face/osc_output.h"
#include "face/unified_expressions.h"
#include "support/udp_sink.h"
#include "tools/live_link_take.h"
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
        output.Send(unopened, log);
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
// value has a sign) and a status bool. It has no eye parameters, so VRChat's native eye tracking
// moves its eyes (nativeeyes=2).
avatar::AvatarTree AvatarOfFortyParameters() {
    avatar::AvatarTree tree;
    const std::string prefix = "/avatar/parameters/FT/v2/";
    for (const char* name :
         {"MouthX", "BrowExpressionLeft", "BrowExpressionRight", "NoseSneer", "CheekSquint"}) {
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
        layout->Send(derived.Values(), table.ViveValues(), unopened, log);
        benchmark::DoNotOptimize(derived.Values().data());
    }
}
BENCHMARK(BM_DeriveAndWriteAvatarOutput);

// The plans a face packet can meet, each with the settings and the avatar that make it.
struct PlanCase {
    avatar::OutputSettings settings;
    bool withAvatar;
    bool fullFaceTracking = false;
    avatar::SocialPlatform platform = avatar::SocialPlatform::kVrchat;
    bool viveNodes = false;
};
const PlanCase kPlans[] = {
    {{2}, false},                                               // 0 no avatar known
    {{2}, true},                                                // 1 40 nodes, native eyes
    {{2}, true, true},                                          // 2 native face tracking
    {{2}, true, false, avatar::SocialPlatform::kVrchat, true},  // 3 vive-style, -lumo
    {{2}, true, false, avatar::SocialPlatform::kChilloutVr},    // 4 ChilloutVR
    {{2, true}, false},                                         // 5 unifiedexpressions=1
};

struct PlanRig {
    explicit PlanRig(const PlanCase& plan, bool open) {
        const avatar::OutputSettings& settings = plan.settings;
        link.outputs = settings;
        listener = std::make_unique<tracking::LumoDataPacketListener>(
            tracking::ListenerSettings{osc.Port(), driver.Port(), third.Port(), 0, false,
                                       settings.nativeEyes, settings.unifiedExpressions},
            log, &link);
        if (open) listener->OpenSenders();  // unopened, the senders write but send nothing
        avatar::AvatarTree tree = AvatarOfFortyParameters();
        tree.fullFaceTracking = plan.fullFaceTracking;
        tree.platform = plan.platform;
        if (plan.viveNodes) {
            for (const char* name : {"LeftEyeX", "RightEyeX", "EyesY", "JawOpenSuck"}) {
                tree.parameters.push_back({std::string("/avatar/parameters/") + name, 'f'});
            }
        }
        avatar::LayoutSummary summary;
        if (!plan.withAvatar) return;
        auto layout = avatar::BuildAvatarLayout(tree, settings, summary);
        // The read-back check follows as many nodes as it has tracks, as discovery has it do.
        const std::vector<avatar::DrivenNode> nodes = layout->DrivenNodes();
        for (std::size_t track = 0; track < avatar::SentValueRecorder::kTracks; ++track) {
            if (track < nodes.size())
                link.sentValues.Watch(track, layout->Serial(), nodes[track].at);
        }
        link.layouts.Post(std::move(layout));
    }
    void Process() { listener->ProcessPacket(face.data(), static_cast<int>(face.size()), sender); }
    fixtures::Datagram face = tools::MakeFacePacket(Weights(), true);
    fixtures::UdpSink osc, driver, third;
    spdlog::logger log = DefaultLevelLog();
    avatar::AvatarLink link;
    std::unique_ptr<tracking::LumoDataPacketListener> listener;
    IpEndpointName sender{0x7F000001, 40000};
};

// Decoding, deriving and writing everything a face packet's plan sends, through the whole
// ProcessPacket but with unopened senders, which write every bundle and send nothing.
void BM_DecodeDeriveWritePlan(benchmark::State& state) {
    PlanRig rig(kPlans[state.range(0)], /*open=*/false);
    for (auto _ : state) rig.Process();
}
BENCHMARK(BM_DecodeDeriveWritePlan)->ArgName("plan")->DenseRange(0, 5);

// The whole ProcessPacket of a face packet, sends included, for each plan. The counters give what
// one face packet sends to VRChat.
void BM_ProcessFacePacket(benchmark::State& state) {
    PlanRig rig(kPlans[state.range(0)], /*open=*/true);
    rig.Process();
    const auto datagrams = rig.osc.Drain();
    std::size_t bytes = 0;
    for (const auto& datagram : datagrams) bytes += datagram.size();
    state.counters["datagrams"] = static_cast<double>(datagrams.size());
    state.counters["bytes"] = static_cast<double>(bytes);

    constexpr int kPacketsBetweenDrains = 16;
    int untilDrain = kPacketsBetweenDrains;
    for (auto _ : state) {
        rig.Process();
        if (--untilDrain == 0) {
            state.PauseTiming();
            rig.osc.Drain(std::chrono::milliseconds(0));
            untilDrain = kPacketsBetweenDrains;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_ProcessFacePacket)->ArgName("plan")->DenseRange(0, 5);

// The whole ProcessPacket of a face packet with no avatar known, without and with Resonite
// running: what Babble's 40 datagrams add to a face packet. The counter gives what one face
// packet sends to babbleport.
void BM_ProcessFacePacketForResonite(benchmark::State& state) {
    const bool resonite = state.range(0) == 1;
    const fixtures::Datagram face = tools::MakeFacePacket(Weights(), true);
    fixtures::UdpSink osc, driver, babble;
    spdlog::logger log = DefaultLevelLog();
    discovery::ResoniteLink link;
    link.resoniteRunning.store(resonite);
    tracking::LumoDataPacketListener listener(
        {osc.Port(), driver.Port(), driver.Port(), 0, false, 2, false, 60, {}, babble.Port()}, log,
        nullptr, &link);
    listener.OpenSenders();
    const IpEndpointName sender(0x7F000001, 40000);
    listener.ProcessPacket(face.data(), static_cast<int>(face.size()), sender);
    state.counters["babble_datagrams"] = static_cast<double>(babble.Drain().size());
    osc.Drain(std::chrono::milliseconds(0));
    constexpr int kPacketsBetweenDrains = 16;
    int untilDrain = kPacketsBetweenDrains;
    for (auto _ : state) {
        listener.ProcessPacket(face.data(), static_cast<int>(face.size()), sender);
        if (--untilDrain == 0) {
            state.PauseTiming();
            osc.Drain(std::chrono::milliseconds(0));
            babble.Drain(std::chrono::milliseconds(0));
            untilDrain = kPacketsBetweenDrains;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_ProcessFacePacketForResonite)->ArgName("resonite")->DenseRange(0, 1);

// Deriving Babble's 40 values of a recorded face, frame after frame, without the sends; the
// counter says how many of the 40 differ from the frame before, which is what sending only
// changed values would still send.
void BM_DeriveBabbleValuesOfARecordedFace(benchmark::State& state) {
    std::string error;
    const std::optional<tools::Take> take = tools::ReadTake(RECORDED_TAKE, error);
    if (!take || take->frames.empty()) {
        state.SkipWithError(("cannot read the recorded take: " + error).c_str());
        return;
    }
    std::vector<fixtures::Datagram> faces;
    for (const tools::TakeFrame& frame : take->frames) {
        if (!frame.tracked) continue;
        std::vector<float> weights(72, 0.0f);
        std::copy(frame.weights.begin(), frame.weights.end(), weights.begin());
        faces.push_back(tools::MakeFacePacket(weights, true));
    }
    face::ExpressionTable table;
    face::BabbleOutput babble;
    std::mutex mutex;
    std::array<float, face::kBabbleMessageCount> last{};
    std::size_t next = 0;
    std::uint64_t changed = 0;
    std::uint64_t frames = 0;
    for (auto _ : state) {
        table.DecodeFaceRecord(faces[next].data(), mutex);
        table.DeriveNativeEyes();
        babble.Derive(table.Slots(),
                      std::span<const float, 4>(table.NativeEyeMessages()[0].values));
        for (std::size_t i = 0; i < last.size(); ++i) {
            changed += babble.Values()[i] != last[i];
            last[i] = babble.Values()[i];
        }
        ++frames;
        next = next + 1 == faces.size() ? 0 : next + 1;
    }
    state.counters["changed_of_40"] =
        frames == 0 ? 0.0 : static_cast<double>(changed) / static_cast<double>(frames);
    state.counters["take_frames"] = static_cast<double>(faces.size());
}
BENCHMARK(BM_DeriveBabbleValuesOfARecordedFace);

}  // namespace
}  // namespace bridge
