/*
 * Hands made-up datagrams straight to a listener's ProcessPacket and checks what reaches real
 * loopback UDP sockets and a recorded log. ListenerRig ties this together: its sinks supply the
 * ports the listener is configured with, and its Process adds a sender address that the test
 * chooses. The senders have to be opened with OpenSenders before packets are processed. Draining a
 * sink or reading the log afterwards gives the result to compare. A table covers routing by merge
 * type and packet type; the tests after it cover header checks, log texts, the record limit,
 * sender filtering and odd ports.
 */
#include "tracking/packet_listener.h"

#include <gtest/gtest.h>

#include <regex>

#include <ip/IpEndpointName.h>

#include "support/recording_log.h"
#include "support/udp_sink.h"
#include "tools/tracking_packets.h"

namespace bridge::tracking {
namespace {

using fixtures::Datagram;
using fixtures::RecordingLog;
using fixtures::UdpSink;

constexpr unsigned long kLoopbackSender = 0x7F000001;  // 127.0.0.1

// The filler depends on position, so a shifted or shortened copy does not compare equal: byte 16
// is 112, and byte 37 is 259 cut to 3. The header bytes are written over it afterwards by index,
// so size must be at least 3.
Datagram Packet(std::uint8_t type, int size) {
    Datagram bytes(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    bytes[0] = 0x13;
    bytes[1] = 0x33;
    bytes[2] = static_cast<char>(type);
    return bytes;
}

// The 72 weights run from 0.00 to 0.71 and all differ, so no two slots hold the same value.
Datagram FacePacket() {
    std::vector<float> weights(72);
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<float>(i) / 100.0f;
    return tools::MakeFacePacket(weights, true);
}

// A listener whose three senders aim at loopback sinks.
struct ListenerRig {
    explicit ListenerRig(std::int32_t mergeType, bool allowRemote = false,
                         spdlog::level::level_enum level = spdlog::level::trace)
        : log(level),
          listener({osc.Port(), driver.Port(), third.Port(), mergeType, allowRemote}, log.logger) {
        // Done in the constructor so that a test can call Process at once.
        listener.OpenSenders();
    }

    // The sender is an address in host byte order, as in kLoopbackSender.
    void Process(const Datagram& bytes, unsigned long sender = kLoopbackSender) {
        listener.ProcessPacket(bytes.data(), static_cast<int>(bytes.size()),
                               IpEndpointName(sender, 40000));
    }

    // Declaration order matters: members are built from top to bottom, and the listener's
    // constructor reads the sinks' ports and the logger. Destruction runs the other way, so the
    // listener goes first.
    UdpSink osc, driver, third;
    RecordingLog log;
    LumoDataPacketListener listener;
};

// Comparing a whole drained list with this checks count and content together; a datagram sent
// twice fails just as a changed one does.
std::vector<Datagram> Only(const Datagram& datagram) { return {datagram}; }

// kWhole means the datagram unchanged, kFaceRecord the datagram without its 16-byte header.
enum class ThirdGets { kNothing, kWhole, kFaceRecord };

struct RouteCase {
    std::int32_t mergeType;
    const char* packet;
    bool toDriver;
    ThirdGets toThird;
    bool oscBundle;
};

// A name without a branch here falls through to a packet of type 7, which is how "type7" works. A
// new name in the table needs its own branch, or its row tests type 7 instead.
Datagram NamedPacket(const std::string& name) {
    if (name == "type1") return Packet(wire::kDriverPacket, 100);
    if (name == "body") return tools::MakeBodyPacket(std::vector<std::int32_t>{7, -3});
    if (name == "face") return FacePacket();
    if (name == "short face") return Packet(wire::kFacePacket, 500);
    return Packet(7, 100);
}

// In these rows type 1 and body packets reach the driver whatever the merge type. The merge type
// decides about the rest: 0 and 3 turn a full face packet into OSC, 5 copies even unknown types to
// the third port, and 6 passes on face records alone.
TEST(PacketRouting, EachMergeTypeSendsEachPacketWhereItBelongs) {
    const RouteCase cases[] = {
        {0, "type1", true, ThirdGets::kNothing, false},
        {0, "body", true, ThirdGets::kNothing, false},
        {0, "face", false, ThirdGets::kNothing, true},
        {0, "short face", false, ThirdGets::kNothing, false},
        {0, "type7", false, ThirdGets::kNothing, false},
        {3, "face", false, ThirdGets::kNothing, true},
        {3, "body", true, ThirdGets::kNothing, false},
        {5, "type1", true, ThirdGets::kWhole, false},
        {5, "body", true, ThirdGets::kWhole, false},
        {5, "face", false, ThirdGets::kWhole, false},
        {5, "type7", false, ThirdGets::kWhole, false},
        {6, "face", false, ThirdGets::kFaceRecord, false},
        {6, "short face", false, ThirdGets::kFaceRecord, false},
        {6, "body", true, ThirdGets::kNothing, false},
        {6, "type7", false, ThirdGets::kNothing, false},
        {1, "face", false, ThirdGets::kNothing, false},
        {2, "face", false, ThirdGets::kNothing, false},
        {2, "body", true, ThirdGets::kNothing, false},
        {4, "face", false, ThirdGets::kNothing, false},
        {-1, "type1", true, ThirdGets::kNothing, false},
    };
    for (const RouteCase& route : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "mergetype " << route.mergeType << ", " << route.packet);
        // A new rig for each row keeps datagrams of one row out of the next row's counts.
        ListenerRig rig(route.mergeType, false, spdlog::level::info);
        const Datagram packet = NamedPacket(route.packet);
        rig.Process(packet);

        const auto toDriver = rig.driver.Drain();
        EXPECT_EQ(toDriver, route.toDriver ? Only(packet) : std::vector<Datagram>{});
        const auto toThird = rig.third.Drain();
        switch (route.toThird) {
            case ThirdGets::kNothing: EXPECT_TRUE(toThird.empty()); break;
            case ThirdGets::kWhole: EXPECT_EQ(toThird, Only(packet)); break;
            case ThirdGets::kFaceRecord:
                // The 500-byte short face packet, for example, must arrive as its last 484 bytes.
                EXPECT_EQ(toThird, Only(Datagram(packet.begin() + 16, packet.end())));
                break;
        }
        // The OSC output is counted here, not compared.
        EXPECT_EQ(rig.osc.Drain().size(), route.oscBundle ? 1u : 0u);
    }
}

TEST(PacketRouting, InvalidHeadersAreLoggedAndGoNowhere) {
    Datagram badMagic = Packet(wire::kDriverPacket, 100);
    badMagic[1] = 0x34;
    Datagram swappedMagic = Packet(wire::kDriverPacket, 100);
    std::swap(swappedMagic[0], swappedMagic[1]);
    // The one-byte datagram has no second magic byte to read, so its expected error is about
    // length, not about the head.
    const std::pair<Datagram, std::string> cases[] = {
        {Packet(wire::kDriverPacket, 16), "error msg len"},
        {Datagram{0x13}, "error msg len"},
        {badMagic, "error msg head"},
        {swappedMagic, "error msg head"},
    };
    for (const auto& [packet, error] : cases) {
        // Merge type 5 forwards even unknown types to the third port, so an empty sink there shows
        // that the packet was dropped before routing.
        ListenerRig rig(5);
        rig.Process(packet);
        // The rig logs at trace level, so comparing the full list also shows that a rejected
        // packet gets no cost line.
        EXPECT_EQ(rig.log.sink->Lines(),
                  (std::vector<fixtures::LogLine>{{spdlog::level::err, error}}));
        EXPECT_TRUE(rig.driver.Drain().empty());
        EXPECT_TRUE(rig.third.Drain().empty());
    }
}

TEST(PacketRouting, SeventeenBytesIsTheShortestPacketAndHeaderTailIsIgnored) {
    ListenerRig rig(0);
    Datagram packet = Packet(wire::kDriverPacket, 17);
    // Bytes 3 to 15 are the header after the type; byte 16, the single payload byte, keeps its
    // filler.
    for (int i = 3; i < 16; ++i) packet[static_cast<std::size_t>(i)] = '\xFF';
    rig.Process(packet);
    EXPECT_EQ(rig.driver.Drain(), Only(packet));
}

// Replaces the number in the cost line so that whole lines can be compared.
std::vector<std::string> TextsWithCostMasked(fixtures::RecordingSink& sink) {
    std::vector<std::string> texts = sink.Texts();
    for (std::string& text : texts) {
        // The pattern is anchored at both ends and includes the trailing space, so a cost line of
        // another shape stays as it is and fails the comparison.
        text = std::regex_replace(text, std::regex("^ProcessPacket  cost  [0-9]+ $"),
                                  "ProcessPacket  cost  N ");
    }
    return texts;
}

TEST(PacketRouting, TraceLinesNameWhatWasSentAndWhatItCost) {
    struct Case {
        std::int32_t mergeType;
        Datagram packet;
        std::vector<std::string> lines;
    };
    const Datagram body = tools::MakeBodyPacket(std::vector<std::int32_t>{7, -3});
    // Texts must match to the letter, double spaces included. A minus sign takes the place of the
    // space before a role, hence "role 7" but "role-3". The body packet's 304 bytes are the
    // 16-byte header and 288 bytes for two records. Merge type 0 lists the roles twice, merge type
    // 5 once.
    const std::vector<Case> cases = {
        {0,
         Packet(wire::kDriverPacket, 100),
         {"send  1 data to driver size  100", "ProcessPacket  cost  N "}},
        {0, Packet(7, 100), {"ProcessPacket  cost  N "}},
        {0,
         body,
         {"send  4 data to driver size  304", "TrackingDataHeader role 7",
          "TrackingDataHeader role-3", "TrackingDataHeader role 7", "TrackingDataHeader role-3",
          "ProcessPacket  cost  N "}},
        {5,
         body,
         {"send  4 data to driver size  304", "TrackingDataHeader role 7",
          "TrackingDataHeader role-3", "send  4 data to thrid OnlyBridge",
          "ProcessPacket  cost  N "}},
        {6,
         Packet(wire::kFacePacket, 500),
         {"send  2 data to thrid V_1Bridge", "ProcessPacket  cost  N "}},
        {0, Packet(wire::kFacePacket, 911), {"error face msg len  911", "ProcessPacket  cost  N "}},
    };
    for (const Case& c : cases) {
        ListenerRig rig(c.mergeType);
        rig.Process(c.packet);
        EXPECT_EQ(TextsWithCostMasked(*rig.log.sink), c.lines) << "mergetype " << c.mergeType;
    }
}

TEST(PacketRouting, BodyRecordsBeyondTwelveAreForwardedButNotExamined) {
    std::vector<std::int32_t> roles(28);
    for (std::size_t i = 0; i < roles.size(); ++i) roles[i] = static_cast<std::int32_t>(i);
    Datagram packet = tools::MakeBodyPacket(roles);
    packet.resize(4098, '\x01');  // the longest datagram the receiver takes: 28 records and a tail
    ListenerRig rig(0);
    rig.Process(packet);

    EXPECT_EQ(rig.driver.Drain(), Only(packet));
    const auto texts = rig.log.sink->Texts();
    const auto roleLines = std::count_if(texts.begin(), texts.end(), [](const std::string& text) {
        return text.starts_with("TrackingDataHeader role");
    });
    // Merge type 0 logs each examined record twice, hence the factor. Roles equal their index, so
    // role 11 belongs to the twelfth record, the last one examined.
    EXPECT_EQ(roleLines, 2 * wire::kMaxBodyRecords);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "TrackingDataHeader role 11"), 2);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "TrackingDataHeader role 12"), 0);
}

TEST(PacketRouting, DatagramsFromOtherMachinesAreDroppedUnlessAllowed) {
    const Datagram packet = Packet(wire::kDriverPacket, 100);
    const unsigned long remoteSender = 0xC0A80105;  // 192.168.1.5
    {
        ListenerRig rig(5);
        rig.Process(packet, remoteSender);
        EXPECT_EQ(rig.log.sink->Lines(),
                  (std::vector<fixtures::LogLine>{{spdlog::level::err, "error msg sender"}}));
        EXPECT_TRUE(rig.driver.Drain().empty());
        EXPECT_TRUE(rig.third.Drain().empty());
    }
    {
        ListenerRig rig(5);
        rig.Process(packet, 0x7F010203);  // all of 127.0.0.0/8 is this machine
        EXPECT_EQ(rig.driver.Drain(), Only(packet));
    }
    {
        ListenerRig rig(5, /*allowRemote=*/true);
        rig.Process(packet, remoteSender);
        EXPECT_EQ(rig.driver.Drain(), Only(packet));
        EXPECT_EQ(rig.third.Drain(), Only(packet));
    }
}

TEST(PacketRouting, ConfiguredPortsAboveSixteenBitsUseTheirLowBits) {
    UdpSink driver;
    RecordingLog log;
    // A sink on port 50000 would be configured as 115536, whose low 16 bits are 50000 again. The
    // other two ports are placeholders, since merge type 0 sends a type 1 packet to the driver
    // alone.
    LumoDataPacketListener listener({1, driver.Port() + 65536, 1, 0, false}, log.logger);
    listener.OpenSenders();
    const Datagram packet = Packet(wire::kDriverPacket, 100);
    listener.ProcessPacket(packet.data(), 100, IpEndpointName(kLoopbackSender, 40000));
    EXPECT_EQ(driver.Drain(), Only(packet));
}

TEST(PacketRouting, SendsToPortsWhereNobodyListensAreIgnored) {
    std::int32_t deadPort;
    {
        // Binding a sink and closing it again yields a port number on which nothing listens any
        // more.
        UdpSink closed;
        deadPort = closed.Port();
    }
    UdpSink third;
    RecordingLog log(spdlog::level::info);
    LumoDataPacketListener listener({deadPort, deadPort, third.Port(), 5, false}, log.logger);
    listener.OpenSenders();
    const Datagram packet = Packet(wire::kDriverPacket, 100);
    // A connected UDP socket may report a refused datagram at a later send, so one packet would
    // not be enough to show the effect. The third port must still get all five, and nothing may be
    // logged at info level or above.
    for (int i = 0; i < 5; ++i) {
        listener.ProcessPacket(packet.data(), 100, IpEndpointName(kLoopbackSender, 40000));
    }
    EXPECT_EQ(third.Drain().size(), 5u);
    EXPECT_TRUE(log.sink->Lines().empty());
}

}  // namespace
}  // namespace bridge::tracking
