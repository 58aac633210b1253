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

// Writes OscParameterBundles (immediate time tag, one message per enabled slot in slot order)
// into one buffer. A bundle's bytes depend only on which slots are enabled, their names, value
// kinds and booleans (its layout), and on the float values. The writer remembers the layout of
// the bundle it wrote last and where that bundle's floats lie, so a bundle of the same layout is
// made by rewriting the floats in place; any other bundle is written whole by oscpack's
// OutboundPacketStream. The bytes are the same either way. A slot's name pointer stands for its
// name: names are constant strings, so the same pointer means the same characters.
class ParameterBundleWriter {
public:
    // `buffer` (`capacity` bytes, not owned) must outlive the writer, and nothing else may write
    // into it while the writer is in use.
    ParameterBundleWriter(char* buffer, std::size_t capacity);
    ParameterBundleWriter(const ParameterBundleWriter&) = delete;
    ParameterBundleWriter& operator=(const ParameterBundleWriter&) = delete;

    // Writes the bundle for `slots` from the buffer's first byte and returns its size. Allocates
    // nothing. Throws what OutboundPacketStream throws when the bundle does not fit.
    std::size_t Write(std::span<const ExpressionSlot> slots);

    const char* Data() const { return buffer_; }

private:
    struct Message {
        const char* name;
        ValueKind kind;
        bool boolValue;
        std::uint32_t floatOffset;  // of the float argument; used for kFloatValue only
    };

    bool SameLayout(std::span<const ExpressionSlot> slots) const;
    std::size_t WriteWhole(std::span<const ExpressionSlot> slots);

    char* buffer_;
    std::size_t capacity_;
    bool remembered_ = false;  // the buffer holds the bundle that layout_ describes
    std::size_t size_ = 0;
    std::size_t messageCount_ = 0;
    std::array<Message, kSlotCount> layout_;
};

// Writes the bundle for `slots` with `writer` and sends it through `oscSender` as one datagram,
// for `mergeType` 0 or 3 only; any other value sends and logs nothing. With trace logging on,
// logs each parameter and then, after the send, the bundle's first text. Called on the receiver
// thread only; `writer` must write into `oscSender`'s packet buffer.
void SendParameterBundle(platform::UdpSender& oscSender, ParameterBundleWriter& writer,
                         std::span<const ExpressionSlot> slots, std::int32_t mergeType,
                         spdlog::logger& log);

// The same with a writer of its own: writes the whole bundle afresh into `oscSender`'s packet
// buffer.
void SendParameterBundle(platform::UdpSender& oscSender, std::span<const ExpressionSlot> slots,
                         std::int32_t mergeType, spdlog::logger& log);

}  // namespace bridge::face
