// Several edges in one test, each over its own database with every node's keys registered,
// talking HTTP over loopback sockets, and a runner that starts their run loops, runs the test's
// body and stops them again.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/src/base64.hpp"
#include "edge/tests/core_support.hpp"
#include "edge/tests/inbound_support.hpp"
#include "edge/transport/http.hpp"
#include "edge/transport/tests/support.hpp"

namespace dadur_edge::http_edges {

using inbound_testing::Dialect;
using inbound_testing::Store;

struct Node {
  std::string key_id;
  std::unique_ptr<Store> store;
  std::unique_ptr<boost::asio::thread_pool> pool = std::make_unique<boost::asio::thread_pool>(2);
  std::shared_ptr<LocalSigner> signer;
  std::uint16_t port = transport::testing::free_port();
  std::shared_ptr<transport::http::HttpTransport> transport;
  std::shared_ptr<Edge> edge;
  std::mutex mutex;
  std::vector<InlineTextReceived> received;

  Node(std::string id, Dialect dialect, std::uint8_t ed_seed, std::uint8_t pq_seed) : key_id(std::move(id)) {
    store = std::make_unique<Store>(dialect);
    signer = test::seeded_signer(store->tmp, key_id, ed_seed, pq_seed);
  }
  ~Node() {
    edge.reset();
    pool->join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/edge/inbound"; }

  // Registers `other`'s keys in this node's directory.
  void know(const Node& other) {
    const auto keys = other.signer->federation_pubkeys();
    store->add_key(other.key_id, dadur_base::base64::encode(keys.value().ed25519),
                   dadur_base::base64::encode(keys.value().ml_dsa_65.value()), "node", "", true);
  }

  static config::EdgeConfig default_config() {
    config::EdgeConfig cfg;
    cfg.dispatch_poll_interval = std::chrono::milliseconds(20);
    cfg.shutdown_deadline = std::chrono::milliseconds(2000);
    return cfg;
  }

  // The edge with one HTTP transport that knows `peers`; the edge's own inbound dispatch.
  void build(const std::vector<const Node*>& peers, std::shared_ptr<BlobChunkSource> chunks = nullptr,
             config::EdgeConfig cfg = default_config()) {
    transport::http::HttpTransportConfig tc;
    tc.listen_addr = dadur_http::SocketAddress{"127.0.0.1", port};
    for (const Node* p : peers) tc.peers[p->key_id] = p->url();
    tc.timeout = std::chrono::seconds(5);
    transport = transport::http::HttpTransport::create(tc).value();
    auto builder = Edge::builder()
                       .directory(store->directory)
                       .federation_directory(
                           std::const_pointer_cast<dadur_persist::federation::FederationDirectory>(store->federation))
                       .queue(outbound::make_outbound_handle(store->queue, *pool))
                       .signer(signer)
                       .transport(transport)
                       .config(std::move(cfg));
    if (chunks) builder = std::move(builder).blob_chunk_source(std::move(chunks));
    edge = std::move(builder).build().value();
    edge->subscribe_inline_text([this](const InlineTextReceived& r) {
      std::lock_guard lock(mutex);
      received.push_back(r);
      return true;
    });
  }

  std::vector<InlineTextReceived> texts() {
    std::lock_guard lock(mutex);
    return received;
  }

  std::optional<outbound::OutboundRow> row(const std::string& queue_id) {
    std::optional<outbound::OutboundRow> out;
    auto q = edge->queue();
    core_testing::run([&]() -> boost::asio::awaitable<void> {
      auto r = co_await q->outbound_status(queue_id);
      if (r) out = *r;
    });
    return out;
  }

  std::uint64_t received_count(messages::MessageType type) const {
    auto snap = edge->metrics()->snapshot();
    auto it = snap.received.find(type);
    return it == snap.received.end() ? 0 : it->second;
  }
};

// Every node knows every node's keys.
inline void introduce(const std::vector<Node*>& nodes) {
  for (Node* n : nodes) {
    for (const Node* other : nodes) n->know(*other);
  }
}

// Runs the nodes' edges, then `body`; stops the edges and expects every run to return.
inline void run_edges(const std::vector<Node*>& nodes, const std::function<boost::asio::awaitable<void>()>& body,
                      int threads = 4) {
  core_testing::run(
      [&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto ended = std::make_shared<std::atomic<int>>(0);
        std::vector<dadur_base::async::watch::Sender<bool>> stops;
        for (Node* n : nodes) {
          auto [stop, rx] = dadur_base::async::watch::channel(false);
          stops.push_back(std::move(stop));
          boost::asio::co_spawn(
              ex,
              [edge = n->edge, rx = std::move(rx), ended]() -> boost::asio::awaitable<void> {
                co_await Edge::run(edge, rx);
                ++*ended;
              },
              boost::asio::detached);
        }
        for (Node* n : nodes) transport::testing::wait_listening(n->port);
        co_await body();
        for (auto& stop : stops) stop.send(true);
        const int want = static_cast<int>(nodes.size());
        const bool stopped = co_await core_testing::eventually([&] { return ended->load() == want; }, std::chrono::seconds(15));
        EXPECT_TRUE(stopped);
      },
      threads);
}

}  // namespace dadur_edge::http_edges
