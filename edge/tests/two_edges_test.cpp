// Two edges, each over its own database with both keys registered, talking HTTP over loopback
// sockets: a durable send leaves one edge through its dispatcher, arrives at the other, is
// verified and handed to its inline-text subscriber; the answer that names the message's body
// digest acknowledges the sender's row.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "edge/tests/http_edges_support.hpp"

namespace dadur_edge {
namespace {

using namespace core_testing;
using namespace std::chrono_literals;
using http_edges::Dialect;
using http_edges::Node;

class TwoEdgesTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (GetParam() == Dialect::Postgres) {
      DADUR_REQUIRE_PG();
    }
  }
};

TEST_P(TwoEdgesTest, DurableSendAndAcknowledgementOverHttp) {
  // Edge A keeps a SQLite file; edge B the dialect under test.
  Node a("node-a", Dialect::Sqlite, 0x61, 0x62);
  Node b("node-b", GetParam(), 0x63, 0x64);
  http_edges::introduce({&a, &b});
  a.build({&b});
  b.build({&a});

  std::string queue_id;
  std::optional<outbound::OutboundRow> delivered_row;
  run(
      [&]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto [stop_a, rx_a] = dadur_base::async::watch::channel(false);
        auto [stop_b, rx_b] = dadur_base::async::watch::channel(false);
        auto ended = std::make_shared<std::atomic<int>>(0);
        for (auto* pair : {&a, &b}) {
          auto rx = pair == &a ? rx_a : rx_b;
          boost::asio::co_spawn(ex, [edge = pair->edge, rx, ended]() -> awaitable<void> {
            co_await Edge::run(edge, rx);
            ++*ended;
          }, boost::asio::detached);
        }
        transport::testing::wait_listening(a.port);
        transport::testing::wait_listening(b.port);

        // A durable inline text from A: queued, sent by A's dispatcher, verified by B.
        auto id = co_await a.edge->send_durable_inline("node-b", "over the wire");
        EXPECT_TRUE(id) << (id ? "" : id.error().to_string());
        if (!id) co_return;
        queue_id = *id;
        const bool arrived = co_await eventually([&] { return !b.texts().empty(); }, 10s);
        EXPECT_TRUE(arrived);
        const bool awaiting = co_await eventually([&] {
          auto r = a.row(queue_id);
          return r && r->status == outbound::OutboundStatus::AwaitingAck;
        }, 10s);
        EXPECT_TRUE(awaiting);

        // B answers with the body digest of what it received; A matches it to the row.
        auto r = a.row(queue_id);
        EXPECT_TRUE(r);
        if (!r) co_return;
        auto reply = identity::build_envelope_from_text(messages::MessageType::InlineText, "node-b", "node-a",
                                                        "{\"text\":\"got it\"}", r->body_sha256);
        EXPECT_TRUE(reply);
        EXPECT_TRUE(identity::sign_envelope(*b.signer, *reply));
        auto bytes = messages::envelope_to_bytes(*reply);
        auto sent = co_await b.transport->send("node-a", bytes);
        EXPECT_TRUE(sent && sent->is_delivered());
        const bool acked = co_await eventually([&] {
          auto row = a.row(queue_id);
          return row && row->status == outbound::OutboundStatus::Delivered;
        }, 10s);
        EXPECT_TRUE(acked);
        delivered_row = a.row(queue_id);
        // The stored acknowledgement is B's answer to this body: B's own delivery attestation
        // when it came first, else the reply above.
        if (delivered_row) {
          EXPECT_TRUE(delivered_row->ack_envelope_bytes.has_value());
          if (delivered_row->ack_envelope_bytes) {
            auto ack = messages::envelope_from_bytes(*delivered_row->ack_envelope_bytes);
            EXPECT_TRUE(ack.has_value());
            if (ack) {
              EXPECT_TRUE(ack->in_reply_to.has_value());
              if (ack->in_reply_to) {
                EXPECT_TRUE(std::equal(ack->in_reply_to->begin(), ack->in_reply_to->end(),
                                       delivered_row->body_sha256.begin(), delivered_row->body_sha256.end()));
              }
            }
          }
        }

        stop_a.send(true);
        stop_b.send(true);
        const bool stopped = co_await eventually([&] { return ended->load() == 2; }, 15s);
        EXPECT_TRUE(stopped);
      },
      4);

  auto texts = b.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].sender_key_id, "node-a");
  EXPECT_EQ(texts[0].text, "over the wire");
  ASSERT_TRUE(delivered_row);
  EXPECT_EQ(delivered_row->attempt_count, 1);
  EXPECT_EQ(delivered_row->last_transport, std::optional<std::string>("http"));
  // Both sides counted what crossed.
  EXPECT_EQ(a.edge->metrics()->snapshot().sent.at(messages::MessageType::InlineText), 1u);
  EXPECT_EQ(b.edge->metrics()->snapshot().received.at(messages::MessageType::InlineText), 1u);
  EXPECT_GE(a.edge->reachability()->snapshot("node-b").at("http").successes, 1u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, TwoEdgesTest, ::testing::Values(Dialect::Sqlite, Dialect::Postgres),
                         [](const auto& info) { return inbound_testing::dialect_name(info.param); });

}  // namespace
}  // namespace dadur_edge
