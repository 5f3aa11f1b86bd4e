#include "edge/replication/coordinator.hpp"

#include "edge/replication/wire_frame.hpp"

namespace dadur_edge::replication::coordinator {

std::string CoordinatorError::to_string() const {
  if (const auto* t = std::get_if<TransportFailed>(&value)) return "transport: " + t->error.to_string();
  if (const auto* d = std::get_if<Decode>(&value)) return "replication protocol decode: " + d->error.to_string();
  return "no round in progress \u2014 late or mis-routed inbound message";
}

ReplicationCoordinator::ReplicationCoordinator(std::string peer, EnvelopeKind kind,
                                               std::shared_ptr<summary::StateProvider> provider,
                                               std::shared_ptr<summary::StateApplier> applier,
                                               std::shared_ptr<Transport> transport, bool responder)
    : peer_(std::move(peer)),
      transport_(std::move(transport)),
      provider_(std::move(provider)),
      applier_(std::move(applier)),
      session_(kind, responder),
      responder_(responder),
      kind_(kind) {}

std::expected<void, CoordinatorError> ReplicationCoordinator::deliver_inbound(ReplicationMessage message) {
  if (!inbound_.try_send(message)) return std::unexpected(CoordinatorError{CoordinatorError::NoRoundInProgress{}});
  return {};
}

boost::asio::awaitable<std::optional<ReplicationMessage>> ReplicationCoordinator::recv_inbound() {
  auto guard = co_await receiver_lock_.lock();
  co_return co_await inbound_.receive();
}

boost::asio::awaitable<DriveStep> ReplicationCoordinator::drive_round_step(std::optional<ReplicationMessage> inbound) {
  auto session_guard = co_await session_lock_.lock();
  session::SessionOutcome outcome;
  if (!inbound) {
    outcome = co_await session_.start_round(*provider_);
  } else {
    auto applier_guard = co_await applier_lock_.lock();
    const ReplicationMessage message = std::move(*inbound);
    outcome = co_await session_.on_message(message, *provider_, *applier_);
  }
  if (auto* send = std::get_if<session::SessionOutcome::Send>(&outcome.value)) {
    co_return DriveStep{DriveStep::Send{std::move(send->messages)}};
  }
  if (auto* applied = std::get_if<session::Applied>(&outcome.value)) {
    session_.reset();
    co_return DriveStep{*applied};
  }
  co_return DriveStep{DriveStep::Refused{}};
}

boost::asio::awaitable<std::expected<void, CoordinatorError>> ReplicationCoordinator::send_message(
    const ReplicationMessage& message) {
  auto frame = wire_frame::wrap_at_version(message, frame_version_for(message.kind()));
  std::string peer = peer_;
  auto sent = co_await transport_->send(std::move(peer), std::move(frame));
  if (!sent) co_return std::unexpected(CoordinatorError{CoordinatorError::TransportFailed{std::move(sent.error())}});
  co_return std::expected<void, CoordinatorError>{};
}

boost::asio::awaitable<std::optional<std::uint64_t>> ReplicationCoordinator::session_expected() {
  auto guard = co_await session_lock_.lock();
  co_return session_.expected();
}

}  // namespace dadur_edge::replication::coordinator
