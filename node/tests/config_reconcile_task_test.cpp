// The configuration reconciler as it runs in the node: a pass at start, a pass after each nudge
// (long before its 30-second period), republishing only a changed snapshot, and its two ways to
// stop.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/src/async/notify.hpp"
#include "base/src/async/watch.hpp"
#include "node/config_reconcile.hpp"
#include "node/graph_config_store.hpp"
#include "persist/engine/tests/support.hpp"

namespace dadur_server {
namespace {

using namespace dadur_persist::engine::testing;
using dadur_persist::engine::Engine;
using namespace std::chrono_literals;
namespace gc = graph_config;
using config_reconcile::ResolvedConfig;

class Reconciler : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_shared<const Engine>(node_engine("sqlite:///" + (dir_.path() / "e.db").string(), dir_.path()));
    key_id_ = register_self(*engine_);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  void set(std::string key, std::string_view value) {
    auto written = run(gc::set_config(*engine_, key_id_, std::move(key), *gc::ConfigValue::from_text(value), "wa-owner",
                                      gc::ConfigScope::Local));
    ASSERT_TRUE(written.has_value()) << written.error();
  }

  // Starts the reconciler with the defaults published.
  void start() {
    auto [config_tx, config_rx] = dadur_base::async::watch::channel(ResolvedConfig{});
    auto [stop_tx, stop_rx] = dadur_base::async::watch::channel(false);
    rx_.emplace(std::move(config_rx));
    stop_tx_.emplace(std::move(stop_tx));
    task_ = config_reconcile::spawn(io_.get_executor(), engine_, key_id_, nudge_, std::move(stop_rx), std::move(config_tx));
  }

  // Whether a new snapshot is published within `within`.
  bool published_within(std::chrono::milliseconds within) {
    auto changed = boost::asio::co_spawn(io_, rx_->changed(), boost::asio::use_future);
    if (changed.wait_for(within) != std::future_status::ready) {
      // Leave the waiter to a later publication; the receiver copy stays valid.
      pending_.push_back(std::move(changed));
      return false;
    }
    return changed.get();
  }

  bool joined_within(std::chrono::milliseconds within) {
    auto joined = boost::asio::co_spawn(io_, task_.join(), boost::asio::use_future);
    return joined.wait_for(within) == std::future_status::ready;
  }

  dadur_testing::TempDir dir_;
  std::shared_ptr<const Engine> engine_;
  std::string key_id_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<dadur_base::async::Notify> nudge_ = std::make_shared<dadur_base::async::Notify>();
  std::optional<dadur_base::async::watch::Receiver<ResolvedConfig>> rx_;
  std::optional<dadur_base::async::watch::Sender<bool>> stop_tx_;
  std::vector<std::future<bool>> pending_;
  JoinHandle task_;
};

TEST_F(Reconciler, FirstPassAtOnceThenOnePassPerNudge) {
  set("node.alias", "\"alpha\"");
  start();
  // The pass at start picks up what is stored.
  ASSERT_TRUE(published_within(10s));
  EXPECT_EQ(rx_->borrow().node_alias, "alpha");

  // Each write's nudge republishes at once, well before the 30-second period.
  for (const std::string alias : {"beta", "gamma"}) {
    set("node.alias", "\"" + alias + "\"");
    const auto before = std::chrono::steady_clock::now();
    nudge_->notify_one();
    ASSERT_TRUE(published_within(10s)) << alias;
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_EQ(rx_->borrow().node_alias, alias);
  }

  // A nudge without a change publishes nothing; a later change still does.
  nudge_->notify_one();
  EXPECT_FALSE(published_within(1500ms));
  set("auth.admin_key_ids", "[\"k1\"]");
  nudge_->notify_one();
  pending_.back().wait_for(10s);
  EXPECT_EQ(rx_->borrow().admin_key_ids, std::vector<std::string>{"k1"});
  EXPECT_EQ(rx_->borrow().node_alias, "gamma");

  stop_tx_->send(true);
  EXPECT_TRUE(joined_within(10s));
}

TEST_F(Reconciler, StopsWhenTheShutdownSenderIsGone) {
  start();
  stop_tx_.reset();
  EXPECT_TRUE(joined_within(10s));
}

}  // namespace
}  // namespace dadur_server
