#include "edge/replication/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "edge/replication/directory.hpp"

namespace dadur_edge::replication::runtime {

using boost::asio::awaitable;

std::string ReplicationRuntimeError::to_string() const {
  return "replication runtime has shut down; peer mutation is no longer accepted";
}

awaitable<std::shared_ptr<ReplicationRuntime>> ReplicationRuntime::start(
    std::vector<ReplicationPeer> peers, std::shared_ptr<const dadur_persist::engine::Engine> engine,
    std::shared_ptr<Transport> transport, ReplicationRuntimeConfig config) {
  scheduler::ReplicationScheduler scheduler(config.interval, config.round_timeout);
  auto handle = scheduler.install_control_channel();
  auto [stop_tx, stop_rx] = dadur_base::async::watch::channel(false);
  auto runtime = std::make_shared<ReplicationRuntime>(std::move(transport), config, std::move(handle), std::move(stop_tx));
  std::weak_ptr<ReplicationRuntime> weak = runtime;
  auto members = [weak]() -> std::vector<std::string> {
    auto self = weak.lock();
    return self ? self->members() : std::vector<std::string>{};
  };
  runtime->bridge_ = FederationDirectoryReplicationBridge::with_config(std::move(engine), std::move(members),
                                                                       config.cache_capacity, config.operational_limit);
  for (const auto& peer : peers) {
    auto coordinator = runtime->build_coordinator(peer.peer_key_id, peer.kind, false);
    scheduler.add_initiator(coordinator);
    runtime->initiators_.insert({peer.peer_key_id, peer.kind});
    runtime->add_member(peer.peer_key_id, peer.kind);
    co_await runtime->registry_->register_(peer.peer_key_id, peer.kind, coordinator);
  }
  auto [done_tx, done_rx] = dadur_base::async::oneshot::channel<bool>();
  auto done = std::make_shared<dadur_base::async::oneshot::Sender<bool>>(std::move(done_tx));
  runtime->scheduler_task_ = std::make_shared<dadur_base::async::oneshot::Receiver<bool>>(std::move(done_rx));
  auto body = [scheduler = std::move(scheduler), stop = std::move(stop_rx)]() mutable -> awaitable<void> {
    co_await scheduler::ReplicationScheduler::run_until_cancelled(scheduler, stop);
  };
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, std::move(body),
                        [done](std::exception_ptr) { done->send(true); });
  co_return runtime;
}

std::shared_ptr<ReplicationCoordinator> ReplicationRuntime::build_coordinator(const std::string& peer, EnvelopeKind kind,
                                                                              bool responder) {
  auto provider = std::make_shared<DirectoryStateAdapter>(bridge_);
  auto applier = std::make_shared<MutableDirectoryStateAdapter>(bridge_);
  return std::make_shared<ReplicationCoordinator>(peer, kind, std::move(provider), std::move(applier), transport_,
                                                  responder);
}

void ReplicationRuntime::add_member(const std::string& peer, EnvelopeKind kind) {
  std::lock_guard lock(members_lock_);
  member_pairs_[{peer, kind}] = true;
}

void ReplicationRuntime::remove_member(const std::string& peer, EnvelopeKind kind) {
  std::lock_guard lock(members_lock_);
  member_pairs_.erase({peer, kind});
}

std::vector<std::string> ReplicationRuntime::members() const {
  std::lock_guard lock(members_lock_);
  std::vector<std::string> out;
  for (const auto& [pair, present] : member_pairs_) {
    if (out.empty() || out.back() != pair.first) out.push_back(pair.first);
  }
  return out;
}

awaitable<std::set<std::pair<std::string, EnvelopeKind>>> ReplicationRuntime::initiators() {
  auto guard = co_await initiators_lock_.lock();
  co_return initiators_;
}

awaitable<ReplicationRuntime::Result> ReplicationRuntime::register_initiator_peer(std::string peer, EnvelopeKind kind) {
  {
    auto guard = co_await initiators_lock_.lock();
    if (!initiators_.insert({peer, kind}).second) co_return Result{};
  }
  auto coordinator = build_coordinator(peer, kind, false);
  add_member(peer, kind);
  co_await registry_->register_(peer, kind, coordinator);
  auto refused = co_await scheduler_.add_initiator(std::move(coordinator));
  if (refused) co_return std::unexpected(ReplicationRuntimeError{});
  co_return Result{};
}

awaitable<void> ReplicationRuntime::register_peer(std::string peer, EnvelopeKind kind) {
  auto coordinator = build_coordinator(peer, kind, true);
  add_member(peer, kind);
  co_await registry_->register_(std::move(peer), kind, std::move(coordinator));
}

awaitable<ReplicationRuntime::Result> ReplicationRuntime::remove_peer(std::string peer, EnvelopeKind kind) {
  bool was_initiated = false;
  {
    auto guard = co_await initiators_lock_.lock();
    was_initiated = initiators_.erase({peer, kind}) > 0;
  }
  if (was_initiated) {
    auto refused = co_await scheduler_.remove_initiator(peer, kind);
    if (refused) co_return std::unexpected(ReplicationRuntimeError{});
  }
  remove_member(peer, kind);
  co_await registry_->deregister(std::move(peer), kind);
  co_return Result{};
}

awaitable<ReplicationRuntime::Result> ReplicationRuntime::set_peers(std::vector<ReplicationPeer> desired) {
  std::set<std::pair<std::string, EnvelopeKind>> wanted;
  for (auto& p : desired) wanted.insert({std::move(p.peer_key_id), p.kind});
  std::set<std::pair<std::string, EnvelopeKind>> current;
  {
    auto guard = co_await initiators_lock_.lock();
    current = initiators_;
  }
  for (const auto& pair : wanted) {
    if (current.contains(pair)) continue;
    auto added = co_await register_initiator_peer(pair.first, pair.second);
    if (!added) co_return added;
  }
  for (const auto& pair : current) {
    if (wanted.contains(pair)) continue;
    auto removed = co_await remove_peer(pair.first, pair.second);
    if (!removed) co_return removed;
  }
  co_return Result{};
}

awaitable<void> ReplicationRuntime::stop() {
  stop_.send(true);
  if (auto task = std::exchange(scheduler_task_, nullptr)) (void)co_await task->receive();
}

}  // namespace dadur_edge::replication::runtime
