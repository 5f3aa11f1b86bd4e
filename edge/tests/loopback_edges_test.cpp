// Two edges over real loopback TCP sockets, each on its own database, with failures injected at
// the receiving side: a refusal of a given class, a stalled connection (the sender times out)
// and a connection closed without an answer each leave the sender's durable row waiting for a
// retry with that class, and once the receiver answers again every row ends delivered, each text
// reaching the subscriber once.
#include <gtest/gtest.h>

#include "edge/tests/http_edges_support.hpp"
#include "edge/tests/loopback_tcp.hpp"

namespace dadur_edge {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using http_edges::Dialect;
using http_edges::Node;
using loopback::LoopbackTcpTransport;

class LoopbackEdgesTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (GetParam() == Dialect::Postgres) {
      DADUR_REQUIRE_PG();
    }
  }
};

std::shared_ptr<Edge> build_edge(Node& n, std::shared_ptr<Transport> transport) {
  config::EdgeConfig cfg = Node::default_config();
  cfg.retry_base_delay = 300ms;
  cfg.retry_max_delay = 600ms;
  return Edge::builder()
      .directory(n.store->directory)
      .federation_directory(std::const_pointer_cast<dadur_persist::federation::FederationDirectory>(n.store->federation))
      .queue(outbound::make_outbound_handle(n.store->queue, *n.pool))
      .signer(n.signer)
      .transport(std::move(transport))
      .config(cfg)
      .build()
      .value();
}

std::optional<outbound::OutboundRow> row_of(const std::shared_ptr<Edge>& edge, const std::string& id) {
  for (auto& r : inbound_testing::EdgeHarness::rows_of(edge)) {
    if (r.queue_id == id) return r;
  }
  return std::nullopt;
}

TEST_P(LoopbackEdgesTest, InjectedFailuresThenDelivery) {
  Node a("node-a", Dialect::Sqlite, 0x61, 0x62);
  Node b("node-b", GetParam(), 0x63, 0x64);
  http_edges::introduce({&a, &b});
  auto a_tcp = std::make_shared<LoopbackTcpTransport>("tcp", a.port, std::map<std::string, std::uint16_t>{{"node-b", b.port}},
                                                      500ms);
  auto b_tcp = std::make_shared<LoopbackTcpTransport>("tcp", b.port, std::map<std::string, std::uint16_t>{{"node-a", a.port}},
                                                      500ms);
  a.edge = build_edge(a, a_tcp);
  b.edge = build_edge(b, b_tcp);
  std::mutex mutex;
  std::vector<std::string> texts;
  b.edge->subscribe_inline_text([&](const InlineTextReceived& r) {
    std::lock_guard lock(mutex);
    texts.push_back(r.text);
    return true;
  });

  struct Fault {
    const char* text;
    LoopbackTcpTransport::Fault fault;
    std::string error_class;
  };
  const Fault faults[] = {{"refused", LoopbackTcpTransport::Fault::Refuse, "rate_limited"},
                          {"stalled", LoopbackTcpTransport::Fault::Stall, "timeout"},
                          {"closed", LoopbackTcpTransport::Fault::Close, "io"}};
  std::map<std::string, std::string> ids;
  std::map<std::string, std::optional<outbound::OutboundRow>> failed;
  std::map<std::string, std::optional<outbound::OutboundRow>> final_rows;

  http_edges::run_edges({&a, &b}, [&]() -> awaitable<void> {
    for (const auto& f : faults) {
      b_tcp->inject(f.fault, "rate_limited", "slow down");
      auto id = co_await a.edge->send_durable_inline("node-b", f.text);
      EXPECT_TRUE(id) << (id ? "" : id.error().to_string());
      if (!id) co_return;
      ids[f.text] = *id;
      const std::string queue_id = *id;
      const bool seen = co_await core_testing::eventually([&] {
        auto r = row_of(a.edge, queue_id);
        return r && r->last_error_class.has_value();
      }, 10s);
      EXPECT_TRUE(seen) << f.text;
      failed[f.text] = row_of(a.edge, queue_id);
      // Hold the row back from its retry until the next fault is in place.
      b_tcp->inject(f.fault, "rate_limited", "slow down");
    }
    b_tcp->inject(LoopbackTcpTransport::Fault::None);
    const bool delivered = co_await core_testing::eventually([&] {
      for (const auto& [text, id] : ids) {
        auto r = row_of(a.edge, id);
        if (!r || r->status != outbound::OutboundStatus::Delivered) return false;
      }
      return true;
    }, 20s);
    EXPECT_TRUE(delivered);
    for (const auto& [text, id] : ids) final_rows[text] = row_of(a.edge, id);
  });

  for (const auto& f : faults) {
    ASSERT_TRUE(failed[f.text]) << f.text;
    const auto& row = *failed[f.text];
    EXPECT_EQ(row.last_error_class, std::optional<std::string>(f.error_class)) << f.text;
    EXPECT_EQ(row.last_transport, std::optional<std::string>("tcp")) << f.text;
    EXPECT_GE(row.attempt_count, 1) << f.text;
    ASSERT_TRUE(final_rows[f.text]) << f.text;
    EXPECT_EQ(final_rows[f.text]->status, outbound::OutboundStatus::Delivered) << f.text;
    EXPECT_TRUE(final_rows[f.text]->ack_envelope_bytes.has_value()) << f.text;
  }
  // Each text reached B's subscriber exactly once, whatever the failed attempts before.
  std::lock_guard lock(mutex);
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"closed", "refused", "stalled"}));
  auto attempts = a.edge->reachability()->snapshot("node-b").at("tcp");
  EXPECT_GE(attempts.attempts - attempts.successes, 3u);
  EXPECT_GE(attempts.successes, 3u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, LoopbackEdgesTest, ::testing::Values(Dialect::Sqlite, Dialect::Postgres),
                         [](const auto& info) { return inbound_testing::dialect_name(info.param); });

}  // namespace
}  // namespace dadur_edge
