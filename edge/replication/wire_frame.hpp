// The replication frame: "KRPL", a version byte (1 or 2) and the message's JSON, filling the
// whole transport payload.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "edge/replication/protocol.hpp"

namespace dadur_edge::replication::wire_frame {

inline constexpr std::string_view MAGIC = "KRPL";

// The magic, the version byte as given, then the message's bytes.
std::vector<std::uint8_t> wrap_at_version(const ReplicationMessage& message, std::uint8_t version);

// None when the payload is no frame (shorter than 4 bytes or another magic); otherwise the
// message or why the frame cannot be read.
std::optional<std::expected<ReplicationMessage, ProtocolError>> try_unwrap(std::span<const std::uint8_t> payload);

}  // namespace dadur_edge::replication::wire_frame
