#pragma once

#include <cstdint>
#include <span>

#include <spdlog/logger.h>

#include "face/expression_table.h"
#include "tracking/udp_sender.h"

namespace bridge::face {

inline constexpr char kParameterAddressPrefix[] = "/avatar/parameters/";

// Writes one OSC bundle (immediate time tag) with a message per enabled slot, in slot order, into
// `oscSender`'s packet buffer and sends it as one datagram. Sends only for `mergeType` 0 or 3.
// Builds the bundle in place: allocates nothing. Called on the receiver thread only.
void SendParameterBundle(tracking::UdpSender& oscSender, std::span<const ExpressionSlot> slots,
                         std::int32_t mergeType, spdlog::logger& log);

}  // namespace bridge::face
