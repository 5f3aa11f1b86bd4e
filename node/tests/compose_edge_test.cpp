// The node's edge over its Dadezaver transport on a loopback address: the keystore and transport
// log lines with the snapshot's flags, a transport identity that survives a rebuild, the edge run
// task stopping on its shutdown channel, and the failures that end the start.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/src/base64.hpp"
#include "base/src/log.hpp"
#include "dadur-keyring/src/pqc.hpp"
#include "dadur-keyring/src/signer.hpp"
#include "dadur-verify-core/src/fedcode.hpp"
#include "node/compose.hpp"
#include "edge/edge.hpp"
#include "node/compose_edge.hpp"
#include "persist/engine/tests/support.hpp"
#include "testing/src/testing.hpp"

namespace dadur_server {
namespace {

namespace fs = std::filesystem;
using dadur_persist::engine::Engine;
using dadur_persist::engine::testing::node_engine;
using dadur_persist::engine::testing::run;

struct Logged {
  Logged() {
    token = dadur_base::log::add_observer([this](const auto& r) {
      if (r.target != compose::LOG_TARGET) return;
      std::lock_guard lock(mutex);
      records.push_back(r);
    });
  }
  ~Logged() { dadur_base::log::remove_observer(token); }
  std::optional<dadur_base::log::Record> find(std::string_view prefix) {
    std::lock_guard lock(mutex);
    for (const auto& r : records)
      if (r.message.rfind(prefix, 0) == 0) return r;
    return std::nullopt;
  }
  int token;
  std::mutex mutex;
  std::vector<dadur_base::log::Record> records;
};

class EdgeComposition : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = config::ServerConfig::from_home(tmp_ / "home", "node-a");
    ASSERT_TRUE(config_.ensure_dirs());
    config_.listen = *config::SocketAddr::parse("127.0.0.1:0");
    auto ed = compose::federation_signer(config_);
    auto ml = compose::federation_pqc_signer(config_);
    ASSERT_TRUE(ed && ml);
    hardware_ = std::shared_ptr<dadur_keyring::HardwareSigner>(std::move(*ed));
    pqc_ = *ml;
    config_.key_id = dadur_verify_core::fedcode::derive_key_id("node-a", *hardware_->public_key());
    engine_ = std::make_shared<const Engine>(node_engine("sqlite:///" + (tmp_ / "e.db").string(), tmp_.path()));
  }

  std::expected<std::shared_ptr<compose::NodeEdge>, NodeError> build(compose::EdgeFlags flags) {
    return run(compose::build_edge(engine_, hardware_, pqc_, config_, flags));
  }

  dadur_testing::TempDir tmp_;
  config::ServerConfig config_;
  std::shared_ptr<dadur_keyring::HardwareSigner> hardware_;
  std::shared_ptr<dadur_keyring::PqcSigner> pqc_;
  std::shared_ptr<const Engine> engine_;
};

TEST_F(EdgeComposition, BuildsOverTheTransportAndStopsOnItsChannel) {
  compose::TransportPublicKeys first;
  for (const bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    Logged logged;
    auto edge = build({flag, flag});
    ASSERT_TRUE(edge) << edge.error().to_string();

    const auto keystore = logged.find("transport-identity keystore opened");
    ASSERT_TRUE(keystore);
    EXPECT_EQ(keystore->fields, "hardware_backed=false dir=" + (config_.identity_dir / "keyring").string());
    const auto nat = logged.find("dadezaver NAT-traversal infra configured");
    ASSERT_TRUE(nat);
    EXPECT_TRUE(nat->message.ends_with("transport-node forwarding + store-and-forward propagation")) << nat->message;
    const std::string value = flag ? "true" : "false";
    EXPECT_EQ(nat->fields, "transport_node=" + value + " store_and_forward=" + value);
    const auto built = logged.find("shared dadezaver edge runtime built");
    ASSERT_TRUE(built);
    EXPECT_EQ(built->fields, "ret=127.0.0.1:0");

    // The transport identity's keys: two 32-byte keys, the same after a rebuild on this home.
    const auto keys = compose::transport_public_keys(**edge);
    EXPECT_EQ(dadur_base::base64::decode(keys.x25519_b64)->size(), 32u);
    EXPECT_EQ(dadur_base::base64::decode(keys.ed25519_b64)->size(), 32u);
    if (first.x25519_b64.empty()) {
      first = keys;
    } else {
      EXPECT_EQ(keys.x25519_b64, first.x25519_b64);
      EXPECT_EQ(keys.ed25519_b64, first.ed25519_b64);
    }

    // The run task ends once its shutdown channel changes.
    boost::asio::io_context io;
    auto [stop_tx, stop_rx] = dadur_base::async::watch::channel(false);
    JoinHandle task = compose::spawn_edge_task(io.get_executor(), *edge, std::move(stop_rx));
    auto joined = boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { co_await task.join(); }, boost::asio::use_future);
    std::thread runner([&] { io.run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop_tx.send(true);
    EXPECT_EQ(joined.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the edge did not stop";
    io.stop();
    runner.join();
  }
}

TEST_F(EdgeComposition, DialsEachBootstrapPeer) {
  // Two plain TCP listeners stand in for peers; each gets the transport's outgoing connection.
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> peers;
  int accepted = 0;
  std::vector<boost::asio::ip::tcp::socket> sockets;
  for (int i = 0; i < 2; ++i) {
    auto acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    config_.bootstrap_peers.push_back(
        *config::SocketAddr::parse("127.0.0.1:" + std::to_string(acceptor->local_endpoint().port())));
    acceptor->async_accept([&](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (!ec) {
        ++accepted;
        sockets.push_back(std::move(socket));
      }
    });
    peers.push_back(std::move(acceptor));
  }
  auto edge = build({true, true});
  ASSERT_TRUE(edge) << edge.error().to_string();
  // A hang guard only: the dials normally arrive at once.
  for (int turn = 0; turn < 600 && accepted < 2; ++turn) io.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(accepted, 2);
}

// On a PostgreSQL engine the edge works on that database: the federation directory it carries
// finds the key registered through the engine, and the mesh transport is up on the listen address.
TEST_F(EdgeComposition, BuildsOverAPostgresEngine) {
  DADUR_REQUIRE_PG();
  dadur_testing::PgDatabase pg;
  engine_ = std::make_shared<const Engine>(node_engine(pg.url(), tmp_.path()));
  const std::string own_key = dadur_persist::engine::testing::register_self(*engine_);
  Logged logged;
  auto edge = build({true, true});
  ASSERT_TRUE(edge) << edge.error().to_string();
  ASSERT_TRUE(logged.find("shared dadezaver edge runtime built"));
  const auto shared = compose::shared_edge(**edge);
  ASSERT_TRUE(shared->federation_directory());
  auto found = shared->federation_directory()->lookup_public_key(own_key);
  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->key_id, own_key);
  EXPECT_TRUE(shared->queue());
}

TEST_F(EdgeComposition, KeyringPathBlockedEndsTheStart) {
  fs::remove_all(config_.identity_dir / "keyring");
  std::ofstream(config_.identity_dir / "keyring") << "not a directory";
  auto edge = build({true, true});
  ASSERT_FALSE(edge);
  EXPECT_EQ(edge.error().to_string().rfind("create " + (config_.identity_dir / "keyring").string(), 0), 0u)
      << edge.error().to_string();
}

}  // namespace
}  // namespace dadur_server
