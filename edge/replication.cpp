#include "edge/replication.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

namespace dadur_edge::replication {

namespace wire_frame {

std::optional<std::expected<ReplicationMessage, FrameError>> try_unwrap(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 4 || std::string_view(reinterpret_cast<const char*>(bytes.data()), 4) != MAGIC) {
    return std::nullopt;
  }
  if (bytes.size() == 4) {
    return std::unexpected(FrameError{"replication frame truncated \u2014 magic present but version byte missing"});
  }
  const std::uint8_t version = bytes[4];
  if (version < 1 || version > 2) {
    return std::unexpected(FrameError{fmt::format("unsupported replication frame version: {}", version)});
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()) + 5, bytes.size() - 5);
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (ec) return std::unexpected(FrameError{fmt::format("replication message decode: {}", ec.message())});
  const auto* obj = v.if_object();
  const boost::json::value* type = obj ? obj->if_contains("type") : nullptr;
  const boost::json::value* kind = obj ? obj->if_contains("kind") : nullptr;
  if (type == nullptr || !type->is_string()) {
    return std::unexpected(FrameError{"replication message decode: missing field `type`"});
  }
  if (kind == nullptr || !kind->is_string()) {
    return std::unexpected(FrameError{"replication message decode: missing field `kind`"});
  }
  return ReplicationMessage{std::string(type->as_string()), EnvelopeKind{std::string(kind->as_string())},
                            std::string(text)};
}

}  // namespace wire_frame

std::string RegistryError::to_string() const {
  if (kind == Kind::CoordinatorFull) {
    return fmt::format("coordinator inbound channel full for peer={} kind={}", peer, envelope_kind.name);
  }
  return fmt::format("replication protocol error: {}", protocol_error);
}

boost::asio::awaitable<void> ReplicationRegistry::insert(std::string peer, EnvelopeKind kind,
                                                         std::shared_ptr<ReplicationCoordinator> coordinator) {
  auto guard = co_await lock_.write();
  coordinators_[{std::move(peer), std::move(kind)}] = std::move(coordinator);
}

boost::asio::awaitable<std::shared_ptr<ReplicationCoordinator>> ReplicationRegistry::get(std::string_view peer,
                                                                                        const EnvelopeKind& kind) {
  auto guard = co_await lock_.read();
  auto it = coordinators_.find({std::string(peer), kind});
  co_return it == coordinators_.end() ? nullptr : it->second;
}

}  // namespace dadur_edge::replication
