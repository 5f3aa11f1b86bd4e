#include "edge/replication/wire_frame.hpp"

namespace dadur_edge::replication::wire_frame {

std::vector<std::uint8_t> wrap_at_version(const ReplicationMessage& message, std::uint8_t version) {
  std::vector<std::uint8_t> frame(MAGIC.begin(), MAGIC.end());
  frame.push_back(version);
  const auto body = message.to_bytes();
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

std::optional<std::expected<ReplicationMessage, ProtocolError>> try_unwrap(std::span<const std::uint8_t> payload) {
  if (payload.size() < 4 || std::string_view(reinterpret_cast<const char*>(payload.data()), 4) != MAGIC) {
    return std::nullopt;
  }
  if (payload.size() == 4) {
    return std::unexpected(ProtocolError{
        ProtocolError::Decode{"replication frame truncated \u2014 magic present but version byte missing"}});
  }
  const std::uint8_t version = payload[4];
  if (version != 1 && version != 2) return std::unexpected(ProtocolError{ProtocolError::UnknownVersion{version}});
  return ReplicationMessage::from_bytes(
      std::string_view(reinterpret_cast<const char*>(payload.data()) + 5, payload.size() - 5));
}

}  // namespace dadur_edge::replication::wire_frame
