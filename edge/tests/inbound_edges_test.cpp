// Two edges over real loopback sockets with the HTTP transport, each on its own SQLite database:
// a durable inline text reaches the subscriber once and its row ends delivered with the
// acknowledgement (the receiver's delivery attestation) stored.
#include <gtest/gtest.h>

#include "edge/tests/http_edges_support.hpp"

namespace dadur_edge {
namespace {

using http_edges::Dialect;
using http_edges::Node;

TEST(InboundEdgesTest, DurableInlineTextIsDeliveredAndAcknowledgedOverHttp) {
  Node a("node-a", Dialect::Sqlite, 0x81, 0x82), b("node-b", Dialect::Sqlite, 0x83, 0x84);
  http_edges::introduce({&a, &b});
  config::EdgeConfig cfg = Node::default_config();
  cfg.dispatch_poll_interval = std::chrono::milliseconds(50);
  a.build({&b}, nullptr, cfg);
  b.build({&a}, nullptr, cfg);
  auto texts = std::make_shared<std::vector<std::string>>();
  auto texts_lock = std::make_shared<std::mutex>();
  b.edge->subscribe_inline_text([texts, texts_lock](const InlineTextReceived& r) {
    std::lock_guard lock(*texts_lock);
    texts->push_back(r.sender_key_id + ":" + r.text);
    return true;
  });
  std::string queue_id;
  bool delivered = false;
  core_testing::run(
      [&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto [stop_tx, stop_rx] = dadur_base::async::watch::channel(false);
        std::atomic<int> ended{0};
        for (auto* n : {&a, &b}) {
          boost::asio::co_spawn(ex, Edge::run(n->edge, stop_rx), [&](std::exception_ptr, auto) { ended.fetch_add(1); });
        }
        co_await core_testing::sleep_for(std::chrono::milliseconds(200));
        InlineTextDurable body{"hello over http"};
        auto sent = co_await a.edge->send_durable("node-b", body);
        EXPECT_TRUE(sent) << (sent ? "" : sent.error().to_string());
        if (sent) queue_id = *sent;
        auto q = a.edge->queue();
        for (int i = 0; i < 200 && !delivered; ++i) {
          co_await core_testing::sleep_for(std::chrono::milliseconds(50));
          dadur_persist::outbound::OutboundFilter filter;
          auto rows = co_await q->list_outbound(filter, 100);
          if (!rows) continue;
          for (const auto& r : *rows) {
            if (r.queue_id == queue_id && r.status == dadur_persist::outbound::OutboundStatus::Delivered) {
              delivered = true;
              EXPECT_TRUE(r.ack_envelope_bytes.has_value());
              if (r.ack_envelope_bytes) {
                auto ack = messages::envelope_from_bytes(*r.ack_envelope_bytes).value();
                EXPECT_EQ(ack.message_type, messages::MessageType::DeliveryAttestation);
                EXPECT_EQ(ack.signing_key_id, "node-b");
                EXPECT_TRUE(ack.in_reply_to && *ack.in_reply_to == r.body_sha256);
              }
            }
          }
        }
        stop_tx.send(true);
        co_await core_testing::eventually([&] { return ended.load() == 2; }, std::chrono::seconds(10));
      },
      4);
  EXPECT_TRUE(delivered);
  std::lock_guard lock(*texts_lock);
  EXPECT_EQ(*texts, std::vector<std::string>{"node-a:hello over http"});
}

}  // namespace
}  // namespace dadur_edge
