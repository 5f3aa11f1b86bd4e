#include "node/replication_reconcile.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/src/async/select.hpp"
#include "base/src/log.hpp"
#include "node/peer.hpp"
#include "persist/engine/engine.hpp"
#include "persist/engine/pqc_completion.hpp"
#include "persist/store/async.hpp"

namespace dadur_server::replication_reconcile {

namespace {

constexpr std::string_view kTarget = "dadur_server::replication_reconcile";
constexpr std::string_view kBootTarget = "dadur_server::compose";

using boost::asio::awaitable;
using dadur_base::async::branches;
using dadur_base::async::wait_any;
using dadur_edge::replication::EnvelopeKind;
using dadur_edge::replication::ReplicationPeer;
using Clock = std::chrono::steady_clock;

class EngineTarget final : public ReconcileTarget {
 public:
  EngineTarget(std::shared_ptr<const dadur_persist::engine::Engine> engine,
               std::shared_ptr<dadur_edge::replication::ReplicationRuntime> runtime, std::string node_key_id)
      : engine_(std::move(engine)), runtime_(std::move(runtime)), node_key_id_(std::move(node_key_id)) {}

  awaitable<std::expected<std::vector<std::string>, std::string>> candidates() override {
    co_return co_await peer::replication_peers_from_consent(engine_, node_key_id_);
  }
  awaitable<std::expected<Lookup, std::string>> lookup(std::string key_id) override {
    const dadur_persist::engine::BackendDispatch backend = engine_->backend();
    auto found = co_await dadur_persist::store::run_blocking(dadur_persist::engine::blocking_pool(), [&] {
      return dadur_persist::engine::pqc::directory_of(backend)->lookup_public_key(key_id);
    });
    if (!found) co_return std::unexpected(found.error().to_string());
    co_return *found ? Lookup::Found : Lookup::Missing;
  }
  awaitable<std::expected<void, std::string>> set_peers(std::vector<ReplicationPeer> desired) override {
    if (!runtime_) co_return std::expected<void, std::string>{};
    auto done = co_await runtime_->set_peers(std::move(desired));
    if (!done) co_return std::unexpected(done.error().to_string());
    co_return std::expected<void, std::string>{};
  }

 private:
  std::shared_ptr<const dadur_persist::engine::Engine> engine_;
  std::shared_ptr<dadur_edge::replication::ReplicationRuntime> runtime_;
  std::string node_key_id_;
};

std::uint64_t period_of(const dadur_base::async::watch::Receiver<config_reconcile::ResolvedConfig>& config) {
  const std::uint64_t secs = config.borrow().replication_reconcile_secs;
  return secs == 0 ? 30 : secs;
}

awaitable<void> sleep_until(Clock::time_point at) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, at);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

bool stop_requested(const dadur_base::async::watch::Receiver<bool>& stop) {
  return stop.borrow() || !stop.sender_alive();
}

awaitable<void> run(std::shared_ptr<ReconcileTarget> target,
                    dadur_base::async::watch::Receiver<config_reconcile::ResolvedConfig> config,
                    std::shared_ptr<dadur_base::async::Notify> wake, dadur_base::async::watch::Receiver<bool> stop) {
  std::uint64_t period = period_of(config);
  auto start = Clock::now();
  auto next_tick = start;  // the first tick fires at once
  dadur_base::log::info(kTarget,
                        "VUV-driven replication reconciler started (consent objects are the topology; API writes VUV, "
                        "this loop converges the live runtime via set_peers — no restart; cadence from config:* "
                        "replication.reconcile_secs)",
                        {{"period_secs", period}});
  for (;;) {
    if (stop_requested(stop)) break;
    const std::size_t which = co_await wait_any(branches([&]() -> awaitable<void> { (void)co_await stop.changed(); },
                                                         [&]() -> awaitable<void> { co_await wake->notified(); },
                                                         [&]() -> awaitable<void> { co_await sleep_until(next_tick); }));
    if (which == 0 || stop_requested(stop)) {
      if (stop_requested(stop)) break;
      continue;
    }
    if (which == 1) {
      dadur_base::log::debug(kTarget, "reconcile nudged (VUV changed) — reconciling now");
    } else {
      // A tick: the cadence is read again; a change replaces the timer (its first tick is now).
      const std::uint64_t wanted = period_of(config);
      if (wanted != period) {
        period = wanted;
        start = Clock::now();
        next_tick = start;
        dadur_base::log::info(kTarget, "replication reconcile cadence retuned from config:* (hot)",
                              {{"period_secs", period}});
      }
      // Skip ticks missed while reconciling: the next multiple of the period from the start.
      const auto step = std::chrono::seconds(period);
      next_tick = start + ((Clock::now() - start) / step + 1) * step;
    }
    auto done = co_await reconcile_once(*target);
    if (!done) {
      dadur_base::log::warn(kTarget, "replication reconcile tick failed — skipping", {{"error", done.error()}});
    }
  }
  dadur_base::log::info(kTarget, "replication reconciler shutting down");
}

}  // namespace

std::shared_ptr<ReconcileTarget> engine_target(std::shared_ptr<const dadur_persist::engine::Engine> engine,
                                               std::shared_ptr<dadur_edge::replication::ReplicationRuntime> runtime,
                                               std::string node_key_id) {
  return std::make_shared<EngineTarget>(std::move(engine), std::move(runtime), std::move(node_key_id));
}

awaitable<std::expected<std::vector<ReplicationPeer>, std::string>> desired_peers(ReconcileTarget& target,
                                                                                 bool at_boot) {
  auto candidates = co_await target.candidates();
  if (!candidates) co_return std::unexpected(std::move(candidates.error()));
  std::vector<ReplicationPeer> desired;
  for (const auto& candidate : *candidates) {
    auto found = co_await target.lookup(candidate);
    if (!found) {
      if (at_boot) {
        dadur_base::log::warn(kBootTarget, "directory lookup for a consent peer failed at boot — skipping it",
                              {{"peer_key_id", candidate}, {"error", found.error()}});
      } else {
        dadur_base::log::warn(kTarget, "directory lookup for a consent peer failed — skipping it this tick",
                              {{"peer_key_id", candidate}, {"error", found.error()}});
      }
      continue;
    }
    if (*found == ReconcileTarget::Lookup::Missing) {
      if (at_boot) {
        dadur_base::log::warn(kBootTarget,
                              "consent:replication for an UNADMITTED peer key at boot — skipping (register the peer's "
                              "self-signed key via POST /v1/federation/peering)",
                              {{"peer_key_id", candidate}});
      } else {
        dadur_base::log::warn(kTarget,
                              "consent:replication observed for an UNADMITTED peer key — skipping reconcile for it "
                              "(register the peer's self-signed key first via POST /v1/federation/peering)",
                              {{"peer_key_id", candidate}});
      }
      continue;
    }
    desired.push_back(ReplicationPeer{candidate, EnvelopeKind::Attestation});
  }
  co_return desired;
}

awaitable<std::expected<void, std::string>> reconcile_once(ReconcileTarget& target) {
  auto desired = co_await desired_peers(target, false);
  if (!desired) co_return std::unexpected(std::move(desired.error()));
  const std::size_t n = desired->size();
  auto set = co_await target.set_peers(std::move(*desired));
  if (!set) co_return std::unexpected("replication set_peers failed to converge: " + set.error());
  dadur_base::log::info(kTarget, "replication converged to " + std::to_string(n) + " consent peers",
                        {{"consent_peers", n}});
  co_return std::expected<void, std::string>{};
}

JoinHandle spawn(const boost::asio::any_io_executor& executor, std::shared_ptr<ReconcileTarget> target,
                 dadur_base::async::watch::Receiver<config_reconcile::ResolvedConfig> config,
                 std::shared_ptr<dadur_base::async::Notify> wake, dadur_base::async::watch::Receiver<bool> stop) {
  return spawn_task(executor, run(std::move(target), std::move(config), std::move(wake), std::move(stop)));
}

}  // namespace dadur_server::replication_reconcile
