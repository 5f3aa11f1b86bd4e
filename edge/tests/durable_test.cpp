// Durable sends, the outbound dispatcher and the sweeper against the real queue on both
// dialects: the rows as the database holds them, checked in Python, and what each send outcome
// leaves on the row and in the reachability tracker.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/src/json/parse.hpp"
#include "edge/background.hpp"
#include "edge/content_messages.hpp"
#include "edge/tests/core_support.hpp"
#include "edge/tests/edge_test_support.hpp"
#include "edge/tests/queue_fixture.hpp"

namespace dadur_edge {
namespace {

using namespace core_testing;
using namespace std::chrono_literals;
using test::Dialect;
using test::QueueDb;
using SendResult = ScriptedTransport::SendResult;
namespace json = dadur_base::json;

class DurableTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (GetParam() == Dialect::Postgres) {
      DADUR_REQUIRE_PG();
    }
  }
};

std::shared_ptr<Edge> durable_edge(QueueDb& db, std::shared_ptr<Transport> transport, config::EdgeConfig cfg = {},
                                   std::shared_ptr<events::EventBus> bus = nullptr) {
  auto builder = Edge::builder()
                     .directory(std::make_shared<EmptyDirectory>())
                     .queue(db.handle())
                     .signer(test::seeded_signer(db.tmp(), "node-key", 0x51, 0x52))
                     .transport(std::move(transport))
                     .config(cfg);
  if (bus) builder = std::move(builder).events(bus);
  return std::move(builder).build().value();
}

json::Value rows(const QueueDb& db) { return json::parse(db.rows_json()).value(); }
std::size_t row_count(const QueueDb& db) { return rows(db).as_array()->size(); }

TEST_P(DurableTest, RowCarriesThePolicyAndVerifiesInPython) {
  DADUR_REQUIRE_PYCA();
  QueueDb db(GetParam());
  db.add_key("node-key");
  db.add_key("peer-b");
  auto bus = std::make_shared<events::EventBus>(64);
  auto resource = bus->subscribe_resource();
  auto transport = std::make_shared<ScriptedTransport>("http");
  auto edge = durable_edge(db, transport, {}, bus);

  std::vector<std::expected<std::string, EdgeError>> ids;
  run([&]() -> awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      std::string text = "héllo \"there\" " + std::to_string(i);
      auto id = co_await edge->send_durable_inline("peer-b", std::move(text));
      ids.push_back(std::move(id));
    }
  });
  for (const auto& id : ids) ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(transport->sends, 0);  // nothing goes out until the dispatcher runs

  // One resource event per enqueue, counting durable enqueues since the edge started.
  for (int i = 1; i <= 3; ++i) {
    auto ev = resource.try_recv();
    ASSERT_TRUE(ev) << i;
    EXPECT_EQ(ev->resource_kind, std::optional<std::string>("durable_queue_depth"));
    EXPECT_EQ(ev->unit, std::optional<std::string>("count"));
    EXPECT_EQ(ev->measurement, std::optional<double>(i));
    EXPECT_EQ(ev->message, "durable enqueue (DADUREdge#28 v0.19.0)");
  }
  auto m = edge->metrics()->snapshot();
  EXPECT_EQ(m.sent.at(messages::MessageType::InlineText), 3u);  // counted at enqueue
  EXPECT_EQ(m.durable_queue.at(observability::DeliveryClass::Durable), 3u);

  auto script = test::python_prelude() + R"(
rows = json.loads(sys.stdin.read())
ed = R.raw_public(R.ed25519_key([0x51]*32)); pq = R.raw_public(R.mldsa65_key([0x52]*32))
out = []
for r in rows:
    data = bytes.fromhex(r["env"])
    env = R.read_envelope(data)
    out.append({"id": r["queue_id"], "ok": R.verify_envelope(env, ed, pq),
                "digest": hashlib.sha256(env["body"].encode()).hexdigest().upper() == r["digest"],
                "size": r["body_size_bytes"] == len(data), "type": r["message_type"], "env_type": env["message_type"],
                "schema": r["edge_schema_version"], "env_schema": env["edge_schema_version"],
                "ack": r["requires_ack"], "timeout": r["ack_timeout_seconds"], "attempts": r["max_attempts"],
                "ttl": r["ttl_seconds"], "status": r["status"], "sender": r["sender_key_id"],
                "dest": r["destination_key_id"], "text": json.loads(env["body"])["text"]})
print(json.dumps(out))
)";
  auto out = json::parse(dadur_testing::run_python(dadur_testing::pyca_python(), script, db.rows_json())).value();
  ASSERT_EQ(out.as_array()->size(), 3u);
  int i = 0;
  for (const auto& r : *out.as_array()) {
    EXPECT_EQ(r["id"], json::Value(*ids[i]));
    EXPECT_EQ(r["ok"], json::Value(true));
    EXPECT_EQ(r["digest"], json::Value(true));
    EXPECT_EQ(r["size"], json::Value(true));
    EXPECT_EQ(r["type"], json::Value("InlineText"));
    EXPECT_EQ(r["env_type"], json::Value("InlineText"));
    EXPECT_EQ(r["schema"], json::Value("1.0.0"));
    EXPECT_EQ(r["env_schema"], json::Value("v1_0_0"));
    EXPECT_EQ(r["ack"], json::Value(1));
    EXPECT_EQ(r["timeout"], json::Value(60));
    EXPECT_EQ(r["attempts"], json::Value(20));
    EXPECT_EQ(r["ttl"], json::Value(86400));
    EXPECT_EQ(r["status"], json::Value("pending"));
    EXPECT_EQ(r["sender"], json::Value("node-key"));
    EXPECT_EQ(r["dest"], json::Value("peer-b"));
    EXPECT_EQ(r["text"], json::Value("héllo \"there\" " + std::to_string(i)));
    ++i;
  }
  // Due at once: a claim takes all three.
  std::vector<outbound::OutboundRow> claimed;
  run([&]() -> awaitable<void> { claimed = (co_await db.handle()->claim_pending_outbound(10, 30, "t")).value(); });
  EXPECT_EQ(claimed.size(), 3u);
}

TEST_P(DurableTest, FailuresLeaveNoRowAndNoCount) {
  QueueDb db(GetParam());
  db.add_key("node-key");
  db.add_key("peer-b");
  auto transport = std::make_shared<ScriptedTransport>("http");

  // The size rule at its boundary: exactly the limit passes, one byte more is refused.
  EXPECT_TRUE(check_envelope_size(4096, 4096));
  EXPECT_TRUE(check_envelope_size(0, 0));
  auto one_over = check_envelope_size(4097, 4096);
  ASSERT_FALSE(one_over);
  EXPECT_EQ(one_over.error().kind(), EdgeError::Kind::Config);
  EXPECT_EQ(one_over.error().to_string(), "config error: envelope 4097 bytes exceeds max_body_bytes 4096");

  // Sends applying it. One envelope is measured; the nonce (16 numbers of one to three digits)
  // and the sent_at fraction (up to nine digits) move the size of the next ones by less than 40
  // bytes, so a limit 100 bytes above fits every one and 100 bytes below none.
  std::size_t size = 0;
  {
    auto probe = durable_edge(db, transport);
    run([&]() -> awaitable<void> {
      auto bytes = co_await probe->build_signed_envelope("peer-b", messages::MessageType::InlineText, "{\"text\":\"x\"}");
      size = bytes.value().size();
    });
  }
  const InlineTextDurable x{"x"};
  const std::size_t before = row_count(db);
  config::EdgeConfig roomy;
  roomy.max_body_bytes = size + 100;
  auto fits = durable_edge(db, transport, roomy);
  constexpr std::size_t fitted = 3;
  for (std::size_t i = 0; i < fitted; ++i) {
    std::expected<std::string, EdgeError> id;
    run([&]() -> awaitable<void> { id = co_await fits->send_durable("peer-b", x); });
    ASSERT_TRUE(id) << id.error().to_string();
    std::optional<outbound::OutboundRow> row;
    run([&]() -> awaitable<void> { row = (co_await db.handle()->outbound_status(*id)).value(); });
    ASSERT_TRUE(row);
    EXPECT_LE(static_cast<std::size_t>(row->body_size_bytes), size + 100);
    EXPECT_GE(static_cast<std::size_t>(row->body_size_bytes), size - 100);
  }
  EXPECT_EQ(row_count(db), before + fitted);
  EXPECT_EQ(fits->metrics()->snapshot().durable_queue.at(observability::DeliveryClass::Durable), fitted);

  config::EdgeConfig tight;
  tight.max_body_bytes = size - 100;
  auto over = durable_edge(db, transport, tight);
  for (int i = 0; i < 3; ++i) {
    std::expected<std::string, EdgeError> id;
    run([&]() -> awaitable<void> { id = co_await over->send_durable("peer-b", x); });
    ASSERT_FALSE(id);
    // The refusal names the envelope's own size and the limit.
    const std::string text = id.error().to_string();
    const std::string prefix = "config error: envelope ";
    const std::string suffix = fmt::format(" bytes exceeds max_body_bytes {}", size - 100);
    ASSERT_TRUE(text.starts_with(prefix) && text.ends_with(suffix)) << text;
    const auto refused_size = std::stoull(text.substr(prefix.size(), text.size() - prefix.size() - suffix.size()));
    EXPECT_GT(refused_size, size - 100);
    EXPECT_LT(refused_size, size + 100);
  }
  EXPECT_EQ(row_count(db), before + fitted);  // the refused sends left no row
  EXPECT_TRUE(over->metrics()->snapshot().durable_queue.empty());  // and were not counted
  EXPECT_TRUE(over->metrics()->snapshot().sent.empty());

  // The queue refuses a destination it has no key for: the persist error, nothing counted.
  auto bus = std::make_shared<events::EventBus>(8);
  auto resource = bus->subscribe_resource();
  auto plain = durable_edge(db, transport, {}, bus);
  std::expected<std::string, EdgeError> refused;
  run([&]() -> awaitable<void> { refused = co_await plain->send_durable("stranger", x); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EdgeError::Kind::Persist);
  EXPECT_TRUE(refused.error().to_string().starts_with("persist error: enqueue_outbound: ")) << refused.error().to_string();
  EXPECT_TRUE(plain->metrics()->snapshot().sent.empty());
  EXPECT_FALSE(resource.try_recv());

  // Above the queue's own 8 MiB bound the edge's limit (raised here) lets it through and the
  // queue refuses it.
  config::EdgeConfig big;
  big.max_body_bytes = 16u << 20;
  auto large = durable_edge(db, transport, big);
  std::expected<std::string, EdgeError> too_big;
  const InlineTextDurable huge{std::string(8u << 20, 'a')};
  run([&]() -> awaitable<void> { too_big = co_await large->send_durable("peer-b", huge); });
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().to_string().starts_with("persist error: enqueue_outbound: ")) << too_big.error().to_string();
  EXPECT_EQ(row_count(db), before + fitted);

  // A refused scope leaves nothing either.
  std::expected<std::string, EdgeError> scoped;
  const std::optional<CohortScope> family = CohortScope{cohort_scope::Family{}};
  run([&]() -> awaitable<void> { scoped = co_await plain->send_durable_with_cohort_scope("peer-b", x, family); });
  ASSERT_FALSE(scoped);
  EXPECT_EQ(scoped.error().kind(), EdgeError::Kind::CohortScopeRecipientRefused);
  EXPECT_EQ(row_count(db), before + fitted);
}

// Each outcome of a send leaves the row and the reachability record the dispatcher promises.
TEST_P(DurableTest, DispatcherOutcomesOnTheRealQueue) {
  QueueDb db(GetParam());
  db.add_key("node-key");
  const std::vector<std::pair<std::string, SendResult>> outcomes = {
      {"p-delivered", TransportSendOutcome::delivered()},
      {"p-queued", TransportSendOutcome::queued()},
      {"p-replay", TransportSendOutcome::rejected("replay_detected", "seen")},
      {"p-limited", TransportSendOutcome::rejected("rate_limited", "HTTP 429")},
      {"p-timeout", std::unexpected(TransportError::timeout(2s))},
      {"p-unreachable", std::unexpected(TransportError::unreachable("connection refused"))},
  };
  for (const auto& [peer, _] : outcomes) db.add_key(peer);
  auto first = std::make_shared<ScriptedTransport>("http");
  auto second = std::make_shared<ScriptedTransport>("second");
  first->answer = [&](const std::string& destination) {
    for (const auto& [peer, answer] : outcomes) {
      if (peer == destination) return answer;
    }
    return SendResult(TransportSendOutcome::delivered());
  };
  auto edge = Edge::builder()
                  .directory(std::make_shared<EmptyDirectory>())
                  .queue(db.handle())
                  .signer(test::seeded_signer(db.tmp(), "node-key", 0x51, 0x52))
                  .transport(first)
                  .transport(second)
                  .build()
                  .value();
  std::map<std::string, std::string> ids;
  run([&]() -> awaitable<void> {
    for (const auto& [peer, _] : outcomes) {
      const InlineTextDurable body{peer};
      auto id = co_await edge->send_durable(peer, body);
      ids[peer] = id.value();
    }
  });

  DispatcherSettings settings;
  settings.claim_owner = "edge-test";
  settings.retry_base_delay = 10s;
  const auto before = dadur_base::rfc3339::Instant::now();
  run([&]() -> awaitable<void> {
    auto claimed = (co_await db.handle()->claim_pending_outbound(32, 30, settings.claim_owner)).value();
    EXPECT_EQ(claimed.size(), outcomes.size());
    for (const auto& row : claimed) {
      co_await dispatch_one(db.handle(), edge->transports(), edge->reachability(), row, settings);
    }
  });
  const auto after = dadur_base::rfc3339::Instant::now();
  EXPECT_EQ(first->sends, static_cast<int>(outcomes.size()));
  EXPECT_EQ(second->sends, 0);

  struct Expect {
    outbound::OutboundStatus status;
    std::optional<std::string> error_class;
    bool reach_success;
  };
  const std::map<std::string, Expect> expected = {
      {"p-delivered", {outbound::OutboundStatus::AwaitingAck, std::nullopt, true}},
      {"p-queued", {outbound::OutboundStatus::AwaitingAck, std::nullopt, true}},
      {"p-replay", {outbound::OutboundStatus::Delivered, std::nullopt, true}},
      {"p-limited", {outbound::OutboundStatus::Pending, "rate_limited", false}},
      {"p-timeout", {outbound::OutboundStatus::Pending, "timeout", false}},
      {"p-unreachable", {outbound::OutboundStatus::Pending, "unreachable", false}},
  };
  for (const auto& [peer, want] : expected) {
    std::optional<outbound::OutboundRow> row;
    run([&]() -> awaitable<void> { row = (co_await db.handle()->outbound_status(ids[peer])).value(); });
    ASSERT_TRUE(row) << peer;
    EXPECT_EQ(row->status, want.status) << peer;
    EXPECT_EQ(row->last_error_class, want.error_class) << peer;
    auto reach = edge->reachability()->snapshot(peer);
    ASSERT_EQ(reach.count("http"), 1u) << peer;
    EXPECT_EQ(reach.at("http").successes, want.reach_success ? 1u : 0u) << peer;
    EXPECT_EQ(reach.count("second"), 0u) << peer;
    if (want.status == outbound::OutboundStatus::Pending) {
      EXPECT_EQ(reach.at("http").last_error, want.error_class) << peer;
      EXPECT_EQ(row->last_transport, std::optional<std::string>("http")) << peer;
      // The claim counted attempt 1, so the failure schedules attempt 2: twice the 10 s base,
      // scaled by 0.88..1.12, in whole seconds.
      const auto lo = before.unix_seconds + 17;
      const auto hi = after.unix_seconds + 23;
      EXPECT_GE(row->next_attempt_after.unix_seconds, lo) << peer;
      EXPECT_LE(row->next_attempt_after.unix_seconds, hi) << peer;
    }
  }
}

// An edge stopped mid-send leaves rows 'sending'; the next edge's first sweep releases them once
// their claim has expired and its dispatcher sends them.
TEST_P(DurableTest, NextEdgeReleasesAndSendsRowsLeftSending) {
  QueueDb db(GetParam());
  db.add_key("node-key");
  db.add_key("peer-b");
  auto transport = std::make_shared<ScriptedTransport>("http");
  auto edge = durable_edge(db, transport);
  run([&]() -> awaitable<void> {
    const InlineTextDurable left{"left"};
    for (int i = 0; i < 3; ++i) {
      auto id = co_await edge->send_durable("peer-b", left);
      EXPECT_TRUE(id);
    }
    // The first edge claims them for one second and stops before sending anything.
    auto claimed = (co_await db.handle()->claim_pending_outbound(32, 1, "edge-old")).value();
    EXPECT_EQ(claimed.size(), 3u);
  });
  const auto left_rows = rows(db);
  for (const auto& r : *left_rows.as_array()) EXPECT_EQ(r["status"], json::Value("sending"));
  std::this_thread::sleep_for(2100ms);

  auto [stop, stop_rx] = dadur_base::async::watch::channel(false);
  DispatcherSettings settings;
  settings.claim_owner = "edge-new";
  settings.poll_interval = 20ms;
  run([&]() -> awaitable<void> {
    auto sweeps = std::make_shared<std::atomic<bool>>(false);
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, [h = db.handle(), rx = stop_rx, sweeps]() -> awaitable<void> {
      co_await run_sweeps(h, rx);
      *sweeps = true;
    }, boost::asio::detached);
    auto dispatching = std::make_shared<std::atomic<bool>>(true);
    boost::asio::co_spawn(ex, [h = db.handle(), t = edge->transports(), settings, rx = stop_rx,
                               r = edge->reachability(), dispatching]() -> awaitable<void> {
      co_await run_dispatcher(h, t, settings, rx, r);
      *dispatching = false;
    }, boost::asio::detached);
    const bool sent = co_await eventually([&] { return transport->sends >= 3; });
    EXPECT_TRUE(sent);
    stop.send(true);
    // Both tasks end before the queue goes away.
    const bool ended = co_await eventually([&] { return sweeps->load() && !dispatching->load(); });
    EXPECT_TRUE(ended);
  });
  const auto sent_rows = rows(db);
  for (const auto& r : *sent_rows.as_array()) {
    EXPECT_EQ(r["status"], json::Value("awaiting_ack"));
    EXPECT_EQ(r["last_transport"], json::Value("http"));
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, DurableTest, ::testing::Values(Dialect::Sqlite, Dialect::Postgres),
                         [](const auto& info) { return std::string(test::dialect_name(info.param)); });

}  // namespace
}  // namespace dadur_edge
