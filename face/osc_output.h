#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <spdlog/logger.h>

#include "face/expression_table.h"
#include "platform/udp_sender.h"

namespace bridge::face {

inline constexpr char kParameterAddressPrefix[] = "/avatar/parameters/";
// The longest address a slot's name may make, its terminating zero included; longer names are cut.
inline constexpr std::size_t kMaxParameterAddressSize = 128;
// An OSC bundle's bytes before its first element: "#bundle" and the time tag.
inline constexpr std::size_t kBundleHeaderSize = 16;

// Writes `value` as an OSC float argument at `out`: four big-endian bytes, the float's bits
// unchanged, NaN payloads included.
void WriteBigEndianFloat(char* out, float value);

// The bytes a message at an address of `addressLength` characters takes in a bundle, its size
// field included: with `floatCount` float arguments, or as a boolean when `floatCount` is 0.
std::size_t BundleElementSize(std::size_t addressLength, std::size_t floatCount);

// Writes OscParameterBundles (immediate time tag, one message per enabled slot in slot order,
// then any FloatMessages in their order) into one buffer. A bundle's bytes depend only on which
// slots are enabled, their names and value kinds, and on the messages' addresses and float counts
// (its layout), and on the values: a boolean is its type tag, 'T' or 'F', of the same size either
// way. The writer remembers the layout of the bundle it wrote last and where that bundle's values
// lie, so a bundle of the same layout is made by rewriting the floats and boolean tags in place,
// several floats per message where a message has several; any other bundle is written whole by
// oscpack's OutboundPacketStream. The bytes are the same either way. A
// slot's name pointer and a message's address pointer stand for their characters: they are
// constant strings, so the same pointer means the same characters.
class ParameterBundleWriter {
public:
    // `buffer` (`capacity` bytes, not owned) must outlive the writer, and nothing else may write
    // into it while the writer is in use.
    ParameterBundleWriter(char* buffer, std::size_t capacity);
    ParameterBundleWriter(const ParameterBundleWriter&) = delete;
    ParameterBundleWriter& operator=(const ParameterBundleWriter&) = delete;

    // Writes the bundle for `slots` and `messages` from the buffer's first byte and returns its
    // size. Allocates nothing. Throws what OutboundPacketStream throws when the bundle does not
    // fit.
    std::size_t Write(std::span<const ExpressionSlot> slots,
                      std::span<const FloatMessage> messages = {});

    const char* Data() const { return buffer_; }

    // Bundles of more messages than this are written whole every time.
    static constexpr std::size_t kRememberedMessages = 128;

private:
    struct Message {
        const char* name;  // a slot's name, or a FloatMessage's whole address
        ValueKind kind;
        std::uint8_t floatCount;    // 0 for a boolean slot, 1 for a float slot, else the message's
        std::uint32_t valueOffset;  // of the first float argument, or of a boolean's type tag
    };

    bool SameLayout(std::span<const ExpressionSlot> slots,
                    std::span<const FloatMessage> messages) const;
    std::size_t WriteWhole(std::span<const ExpressionSlot> slots,
                           std::span<const FloatMessage> messages);
    void Remember(std::size_t index, const Message& message);

    char* buffer_;
    std::size_t capacity_;
    bool remembered_ = false;  // the buffer holds the bundle that layout_ describes
    std::size_t size_ = 0;
    std::size_t messageCount_ = 0;
    std::size_t slotMessageCount_ = 0;  // of messageCount_, those that came from slots
    std::array<Message, kRememberedMessages> layout_;
};

// Writes the bundle for `slots`, followed by `messages`, with `writer` and sends it through
// `oscSender` as one datagram. With trace logging on, logs each parameter and message and then,
// after the send, the bundle's first text. Called on the receiver thread only; nothing else may
// use `writer`'s buffer meanwhile (the listener's face bundle is written into `oscSender`'s packet
// buffer).
void SendBundle(platform::UdpSender& oscSender, ParameterBundleWriter& writer,
                std::span<const ExpressionSlot> slots, spdlog::logger& log,
                std::span<const FloatMessage> messages = {});

// The face bundle's sender: SendBundle for `mergeType` 0 or 3 only; any other value sends and
// logs nothing.
inline void SendParameterBundle(platform::UdpSender& oscSender, ParameterBundleWriter& writer,
                                std::span<const ExpressionSlot> slots, std::int32_t mergeType,
                                spdlog::logger& log, std::span<const FloatMessage> messages = {}) {
    if (mergeType != 0 && mergeType != 3) return;
    SendBundle(oscSender, writer, slots, log, messages);
}

// The same with a writer of its own: writes the whole bundle afresh into `oscSender`'s packet
// buffer.
void SendParameterBundle(platform::UdpSender& oscSender, std::span<const ExpressionSlot> slots,
                         std::int32_t mergeType, spdlog::logger& log);

}  // namespace bridge::face
