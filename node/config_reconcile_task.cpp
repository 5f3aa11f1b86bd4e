// The asynchronous half of the resolved configuration: `resolve` over the node's stored entries
// and the reconciler task that keeps the published snapshot current.
#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/src/async/select.hpp"
#include "base/src/log.hpp"
#include "node/config_reconcile.hpp"
#include "node/graph_config_store.hpp"
#include "persist/engine/engine.hpp"

namespace dadur_server::config_reconcile {

namespace gc = graph_config;
using dadur_persist::engine::Engine;

boost::asio::awaitable<ResolvedConfig> resolve(std::shared_ptr<const Engine> engine, std::string key_id) {
  auto rows = co_await gc::live_config_rows(*engine, std::move(key_id));
  co_return resolve_with([&](std::string_view key) -> std::expected<std::optional<gc::ConfigValue>, std::string> {
    if (!rows) return std::unexpected(rows.error());
    const gc::StoredRow* winner = gc::latest_for_key(*rows, key);
    if (winner == nullptr) return std::optional<gc::ConfigValue>{};
    return std::optional<gc::ConfigValue>{winner->entry.value};
  });
}

namespace {

boost::asio::awaitable<void> reconcile_loop(std::shared_ptr<const Engine> engine, std::string key_id,
                                            std::shared_ptr<dadur_base::async::Notify> nudge,
                                            dadur_base::async::watch::Receiver<bool> shutdown,
                                            dadur_base::async::watch::Sender<ResolvedConfig> config_tx) {
  using clock = std::chrono::steady_clock;
  const auto period = std::chrono::seconds(RECONCILE_PERIOD_SECS);
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  auto next_tick = clock::now();  // the first pass is due at once
  dadur_base::log::info(LOG_TARGET,
                        "VUV-driven config reconciler started (config:* objects are the desired runtime config; API "
                        "writes VUV, this loop re-resolves + republishes the live snapshot — scorer knobs are hot, "
                        "transport/mode are boot-structural)",
                        {{"period_secs", std::to_string(RECONCILE_PERIOD_SECS)}});
  for (;;) {
    bool sender_alive = true;
    auto tick = [&]() -> boost::asio::awaitable<void> {
      timer.expires_at(next_tick);
      boost::system::error_code ec;
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) throw boost::system::system_error(ec);
    };
    auto nudged = [&]() -> boost::asio::awaitable<void> { co_await nudge->notified(); };
    auto stop = [&]() -> boost::asio::awaitable<void> { sender_alive = co_await shutdown.changed(); };
    auto which_branches = dadur_base::async::branches(tick, nudged, stop);
    const std::size_t which = co_await dadur_base::async::wait_any(std::move(which_branches));
    if (which == 2) {
      if (!sender_alive || shutdown.borrow()) {
        dadur_base::log::info(LOG_TARGET, "config reconciler shutting down");
        co_return;
      }
      continue;
    }
    if (which == 0) {
      // Missed ticks are skipped: the next one stays on the period's grid, after now.
      const auto now = clock::now();
      next_tick += period;
      while (next_tick <= now) next_tick += period;
    } else {
      dadur_base::log::debug(LOG_TARGET, "config reconcile nudged (VUV changed) — reconciling now");
    }
    ResolvedConfig fresh = co_await resolve(engine, key_id);
    config_tx.send_if_modified([&](ResolvedConfig& current) {
      if (current == fresh) return false;
      dadur_base::log::info(LOG_TARGET,
                            "config snapshot changed — republished (scorer knobs apply next cycle; transport/mode "
                            "apply next boot)",
                            {{"resolved", fresh.debug_string()}});
      current = fresh;
      return true;
    });
  }
}

}  // namespace

JoinHandle spawn(const boost::asio::any_io_executor& executor, std::shared_ptr<const Engine> engine, std::string key_id,
                 std::shared_ptr<dadur_base::async::Notify> reconcile_nudge,
                 dadur_base::async::watch::Receiver<bool> shutdown,
                 dadur_base::async::watch::Sender<ResolvedConfig> config_tx) {
  return spawn_task(executor, reconcile_loop(std::move(engine), std::move(key_id), std::move(reconcile_nudge),
                                             std::move(shutdown), std::move(config_tx)));
}

}  // namespace dadur_server::config_reconcile
