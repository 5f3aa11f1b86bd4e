#include "edge/replication/registry.hpp"

#include <fmt/format.h>

#include "edge/replication/wire_frame.hpp"

namespace dadur_edge::replication::registry {

std::string RegistryError::to_string() const {
  if (const auto* full = std::get_if<InboundFull>(&value)) {
    return fmt::format("coordinator inbound channel full for peer={} kind={}", full->peer, display_name(full->kind));
  }
  return "replication protocol error: " + std::get<Protocol>(value).error.to_string();
}

boost::asio::awaitable<void> ReplicationRegistry::register_(std::string peer, EnvelopeKind kind,
                                                            std::shared_ptr<ReplicationCoordinator> coordinator) {
  std::shared_ptr<ReplicationCoordinator> replaced;
  {
    auto guard = co_await lock_.write();
    auto& slot = coordinators_[{std::move(peer), kind}];
    replaced = std::move(slot);
    slot = std::move(coordinator);
  }
}

boost::asio::awaitable<void> ReplicationRegistry::deregister(std::string peer, EnvelopeKind kind) {
  std::shared_ptr<ReplicationCoordinator> removed;
  {
    auto guard = co_await lock_.write();
    auto it = coordinators_.find({std::move(peer), kind});
    if (it != coordinators_.end()) {
      removed = std::move(it->second);
      coordinators_.erase(it);
    }
  }
}

boost::asio::awaitable<std::shared_ptr<ReplicationCoordinator>> ReplicationRegistry::get(std::string peer,
                                                                                        EnvelopeKind kind) {
  auto guard = co_await lock_.read();
  auto it = coordinators_.find({std::move(peer), kind});
  co_return it == coordinators_.end() ? nullptr : it->second;
}

boost::asio::awaitable<std::size_t> ReplicationRegistry::len() {
  auto guard = co_await lock_.read();
  co_return coordinators_.size();
}

boost::asio::awaitable<std::expected<RouteOutcome, RegistryError>> ReplicationRegistry::route_inbound_bytes(
    std::string peer, std::span<const std::uint8_t> payload) {
  using Result = std::expected<RouteOutcome, RegistryError>;
  auto unwrapped = wire_frame::try_unwrap(payload);
  if (!unwrapped) co_return Result(RouteOutcome{RouteOutcome::NotReplication{}});
  if (!*unwrapped) {
    co_return Result(std::unexpected(RegistryError{
        RegistryError::Protocol{CoordinatorError{CoordinatorError::Decode{std::move(unwrapped->error())}}}}));
  }
  ReplicationMessage message = std::move(**unwrapped);
  const EnvelopeKind kind = message.kind();
  auto coordinator = co_await get(peer, kind);
  if (!coordinator) co_return Result(RouteOutcome{RouteOutcome::NoCoordinator{kind}});
  if (!coordinator->deliver_inbound(std::move(message))) {
    co_return Result(std::unexpected(RegistryError{RegistryError::InboundFull{std::move(peer), kind}}));
  }
  co_return Result(RouteOutcome{RouteOutcome::Delivered{}});
}

}  // namespace dadur_edge::replication::registry
