// Feeds arbitrary datagrams to LumoDataPacketListener::ProcessPacket under every routing mode,
// both log levels that matter and both sender checks, and checks that whatever it forwards is what
// came in and that every OSC bundle it sends parses.
//
// Input: byte 0 chooses the MergeType (0, 3, 5, 6 or another value), byte 1 holds flags (bit 0
// trace level, bit 1 a sender on another machine, bit 2 allowRemote, bit 3 -lumo_to_vrc's
// viveInFaceBundle); the rest is the datagram.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <ip/IpEndpointName.h>
#include <spdlog/sinks/null_sink.h>

#include "face/osc_output.h"
#include "platform/receive_socket.h"
#include "support/osc_reader.h"
#include "tracking/packet_listener.h"

namespace {

using namespace bridge;

constexpr std::array<std::int32_t, 5> kMergeTypes = {0, 3, tracking::kMergeOnlyBridge,
                                                     tracking::kMergeV1Bridge, 7};

// A loopback socket on an ephemeral port standing in for VRChat, the driver or the third program.
class Sink {
public:
    Sink() {
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::abort();
        }
        port_ = ntohs(address.sin_port);
    }

    int Port() const { return port_; }

    // Throws away whatever is queued, so each input starts from an empty socket.
    void Discard() {
        while (::recv(socket_, buffer_.data(), buffer_.size(), MSG_DONTWAIT) >= 0) {
        }
    }

    // The next datagram; a datagram the listener sent is queued before its send returns, so the
    // time-out only matters when the machine is very busy.
    std::vector<char> Receive() {
        pollfd wait{socket_, POLLIN, 0};
        if (::poll(&wait, 1, 5000) != 1) return {};
        const ssize_t received = ::recv(socket_, buffer_.data(), buffer_.size(), 0);
        if (received < 0) return {};
        return {buffer_.begin(), buffer_.begin() + received};
    }

private:
    int socket_ = -1;
    int port_ = 0;
    std::array<char, 65536> buffer_{};
};

void Expect(bool condition) {
    if (!condition) __builtin_trap();
}

void ExpectDatagram(Sink& sink, const char* bytes, std::size_t size) {
    const std::vector<char> received = sink.Receive();
    Expect(received.size() == size && std::memcmp(received.data(), bytes, size) == 0);
}

// The bundle must parse with oscpack's reader and carry one message per enabled slot.
void ExpectParameterBundle(Sink& sink, const face::ExpressionTable& expressions) {
    const std::vector<char> bundle = sink.Receive();
    Expect(!bundle.empty());
    std::size_t enabled = 0;
    for (const face::ExpressionSlot& slot : expressions.Slots()) enabled += slot.enabled ? 1 : 0;
    const fixtures::ParsedPacket packet = fixtures::ReadOsc(bundle);
    Expect(packet.problem.empty());
    Expect(packet.isBundle);
    Expect(packet.messages.size() == enabled);
    for (const fixtures::ParsedMessage& message : packet.messages) {
        Expect(message.address.starts_with(face::kParameterAddressPrefix));
        Expect(message.typeTags.size() == 1);
    }
}

// One listener per MergeType, allowRemote and viveInFaceBundle choice, opened once: making the
// sockets for every input would cost more than the packet itself. As in the running bridge, a
// listener's expression table carries over from one datagram to the next.
struct Rig {
    Rig() {
        for (std::size_t merge = 0; merge < kMergeTypes.size(); ++merge) {
            for (int allowRemote = 0; allowRemote < 2; ++allowRemote) {
                for (int vive = 0; vive < 2; ++vive) {
                    auto& listener = listeners[merge][static_cast<std::size_t>(allowRemote)]
                                              [static_cast<std::size_t>(vive)];
                    listener = std::make_unique<tracking::LumoDataPacketListener>(
                        tracking::ListenerSettings{osc.Port(), driver.Port(), third.Port(),
                                                   kMergeTypes[merge], allowRemote == 1, 0, false,
                                                   60, face::GazeMapping(), 0, vive == 1},
                        *log);
                    listener->OpenSenders();
                }
            }
        }
    }

    Sink osc, driver, third;
    std::shared_ptr<spdlog::logger> log =
        std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_st>());
    std::array<std::array<std::array<std::unique_ptr<tracking::LumoDataPacketListener>, 2>, 2>,
               kMergeTypes.size()>
        listeners;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t inputSize) {
    static Rig rig;
    if (inputSize < 3) return 0;
    const std::size_t mergeChoice = input[0] % kMergeTypes.size();
    const std::int32_t mergeType = kMergeTypes[mergeChoice];
    const std::uint8_t flags = input[1];
    const bool trace = (flags & 1) != 0;
    const bool remoteSender = (flags & 2) != 0;
    const bool allowRemote = (flags & 4) != 0;
    const bool viveInFaceBundle = (flags & 8) != 0;
    // The receive loop hands over 1 to kMaxDatagramSize bytes and skips anything longer.
    const std::size_t size = inputSize - 2;
    if (size > platform::ReceiveSocket::kMaxDatagramSize) return 0;
    // A copy of exactly the datagram's size, so that a read past its end is caught.
    const std::unique_ptr<char[]> datagram = std::make_unique<char[]>(size);
    std::memcpy(datagram.get(), input + 2, size);

    rig.log->set_level(trace ? spdlog::level::trace : spdlog::level::info);
    tracking::LumoDataPacketListener& listener =
        *rig.listeners[mergeChoice][allowRemote ? 1 : 0][viveInFaceBundle ? 1 : 0];
    rig.osc.Discard();
    rig.driver.Discard();
    rig.third.Discard();

    const unsigned long sender =
        remoteSender ? 0xC0A80017 : 0x7F000001;  // 192.168.0.23 : 127.0.0.1
    listener.ProcessPacket(datagram.get(), static_cast<int>(size), IpEndpointName(sender, 40000));

    // What must have come out, from the header alone.
    const char* bytes = datagram.get();
    const bool accepted = allowRemote || !remoteSender;
    if (!accepted ||
        wire::CheckHeader(bytes, static_cast<int>(size)) != wire::HeaderCheck::kValid) {
        return 0;
    }
    const std::uint8_t type = wire::PacketTypeOf(bytes);
    if (type == wire::kDriverPacket || type == wire::kBodyPacket) {
        ExpectDatagram(rig.driver, bytes, size);
    }
    if (mergeType == tracking::kMergeOnlyBridge) {
        ExpectDatagram(rig.third, bytes, size);
    } else if (mergeType == tracking::kMergeV1Bridge && type == wire::kFacePacket) {
        ExpectDatagram(rig.third, bytes + wire::kPacketHeaderSize, size - wire::kPacketHeaderSize);
    }
    if ((mergeType == 0 || mergeType == 3) && type == wire::kFacePacket &&
        size == wire::kFacePacketSize) {
        ExpectParameterBundle(rig.osc, listener.Expressions());
    }
    return 0;
}
