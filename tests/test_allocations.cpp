// Counts heap allocations on the calling thread while packets are processed: the per-packet path
// must allocate nothing at the default log level.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include <ip/IpEndpointName.h>

#include <spdlog/sinks/null_sink.h>
#include "tools/tracking_packets.h"

#include "avatar/avatar_layout.h"
#include "avatar/layout_builder.h"
#include "support/udp_sink.h"
#include "tracking/packet_listener.h"

namespace {
thread_local bool countingAllocations = false;
thread_local std::size_t allocationsCounted = 0;
}  // namespace

// GCC pairs free() with its own idea of where the memory came from; here both sides are ours.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    if (countingAllocations) ++allocationsCounted;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace bridge::tracking {
namespace {

using fixtures::Datagram;

std::vector<Datagram> PacketsOfEveryKind() {
    std::vector<float> weights(72, 0.5f);
    Datagram type1(100, '\x01');
    Datagram type7(100, '\x07');
    for (Datagram* packet : {&type1, &type7}) {
        (*packet)[0] = 0x13;
        (*packet)[1] = 0x33;
    }
    type7[2] = 7;
    Datagram shortFace = tools::MakeFacePacket(weights, true);
    shortFace.resize(500);
    return {tools::MakeFacePacket(weights, true),
            tools::MakeFacePacket(weights, false),
            tools::MakeBodyPacket(std::vector<std::int32_t>{0, 1, 2}),
            type1,
            type7,
            shortFace};
}

// Avatars as discovery finds them, one per plan: floats, binary bits with and without Negative,
// status bools and vive-style floats, on VRChat; the same taking native face tracking; the same
// in ChilloutVR, where every name goes out.
std::vector<avatar::AvatarTree> AvatarsOfEveryPlan() {
    avatar::AvatarTree tree;
    for (const char* path :
         {"/avatar/parameters/FT/v2/JawOpen1", "/avatar/parameters/FT/v2/JawOpen2",
          "/avatar/parameters/FT/v2/JawOpenNegative", "/avatar/parameters/FT/v2/MouthX1",
          "/avatar/parameters/EyeTrackingActive"}) {
        tree.parameters.push_back({path, 'T'});
    }
    for (const char* path : {"/avatar/parameters/FT/v2/EyeLidLeft",
                             "/avatar/parameters/FT/v2/EyeOpen", "/avatar/parameters/LeftEyeX"}) {
        tree.parameters.push_back({path, 'f'});
    }
    avatar::AvatarTree native = tree;
    native.fullFaceTracking = true;
    avatar::AvatarTree chilloutVr = tree;
    chilloutVr.platform = avatar::SocialPlatform::kChilloutVr;
    avatar::AvatarTree noEyes;
    noEyes.parameters.push_back({"/avatar/parameters/v2/JawOpen", 'f'});
    return {tree, native, chilloutVr, noEyes};
}

// Enough to pass every one-time step and the error lines' limit of ten a second many times over;
// more only costs time, under Wine a system call per send.
constexpr int kRepeats = 100;

TEST(Allocations, PerPacketPathAllocatesNothingAtTheDefaultLevel) {
    fixtures::UdpSink osc, driver, third, babble;
    const auto packets = PacketsOfEveryKind();
    const auto avatars = AvatarsOfEveryPlan();
    struct Variant {
        std::int32_t mergeType;
        std::int32_t runMode;
        std::int32_t nativeEyes;
        bool unifiedExpressions = false;
        int avatar = -1;        // of AvatarsOfEveryPlan, posted through avatar discovery's link
        bool resonite = false;  // Resonite runs: Babble's messages follow every face packet
    };
    std::vector<Variant> variants = {
        {0, -1, 0}, {3, -1, 0}, {5, -1, 0},      {6, -1, 0},      {1, -1, 0},
        {0, 1, 1},  {3, 0, 1},  {0, 1, 1, true}, {3, 0, 0, true}, {1, -1, 0, false, 0}};
    for (int avatar = 0; avatar < static_cast<int>(avatars.size()); ++avatar) {
        variants.push_back({0, -1, 2, false, avatar});
        variants.push_back({3, 1, 2, true, avatar});
        variants.push_back({0, 0, 1, false, avatar});
    }
    // Babble's path beside the native eyes derived for VRChat or not, and after an avatar's
    // outputs; mergetype 5 sends no face to any game.
    for (const Variant& resonite : std::initializer_list<Variant>{{0, -1, 0, false, -1, true},
                                                                  {3, 1, 1, true, -1, true},
                                                                  {5, -1, 0, false, -1, true},
                                                                  {0, -1, 2, false, 0, true}}) {
        variants.push_back(resonite);
    }
    for (const auto [mergeType, runMode, nativeEyes, unifiedExpressions, avatar, resonite] :
         variants) {
        // Error lines for the short face packet are formatted as for the log file, then dropped.
        spdlog::logger log("allocations", std::make_shared<spdlog::sinks::null_sink_st>());
        log.set_level(spdlog::level::info);
        avatar::AvatarLink avatarLink;
        avatarLink.outputs = {nativeEyes, unifiedExpressions, runMode == kRunModeLumoToVrc};
        discovery::ResoniteLink resoniteLink;
        resoniteLink.resoniteRunning.store(resonite);
        LumoDataPacketListener listener({osc.Port(),
                                         driver.Port(),
                                         third.Port(),
                                         mergeType,
                                         false,
                                         nativeEyes,
                                         unifiedExpressions,
                                         60,
                                         {},
                                         babble.Port(),
                                         runMode == kRunModeLumoToVrc},
                                        log, avatar >= 0 ? &avatarLink : nullptr, &resoniteLink);
        listener.OpenSenders();
        const IpEndpointName sender(0x7F000001, 40000);
        for (const Datagram& packet : packets) {
            avatar::LayoutSummary summary;
            if (avatar >= 0) {
                auto layout = avatar::BuildAvatarLayout(avatars[static_cast<std::size_t>(avatar)],
                                                        avatarLink.outputs, summary);
                // The read-back check's recorder follows a node of each output, as discovery has
                // it do.
                avatarLink.sentValues.Watch(0, layout->Serial(),
                                            avatar::SentAt{avatar::SentSource::kLayout, 0});
                avatarLink.sentValues.Watch(1, layout->Serial(),
                                            avatar::SentAt{avatar::SentSource::kUnifiedFloats, 0});
                avatarLink.sentValues.Watch(2, layout->Serial(),
                                            avatar::SentAt{avatar::SentSource::kFaceBundle, 7});
                avatarLink.layouts.Post(std::move(layout));
            }
            countingAllocations = true;
            for (int i = 0; i < kRepeats; ++i) {
                listener.ProcessPacket(packet.data(), static_cast<int>(packet.size()), sender);
            }
            countingAllocations = false;
            EXPECT_EQ(allocationsCounted, 0u)
                << "mergetype " << mergeType << ", run mode " << runMode << ", nativeeyes "
                << nativeEyes << ", unifiedexpressions " << unifiedExpressions << ", avatar "
                << avatar << (resonite ? ", Resonite" : "") << ", " << packet.size()
                << "-byte type " << int(packet[2]) << " packet";
            allocationsCounted = 0;
            osc.Drain(std::chrono::milliseconds(1));
            driver.Drain(std::chrono::milliseconds(1));
            third.Drain(std::chrono::milliseconds(1));
            babble.Drain(std::chrono::milliseconds(1));
        }
    }
}

}  // namespace
}  // namespace bridge::tracking
