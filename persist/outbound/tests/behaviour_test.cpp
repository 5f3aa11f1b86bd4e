// The queue's rules beyond the state table, on both dialects: argument checks and their dialect
// differences, exact time boundaries on the queue's clock, the failure report's decision, the
// acknowledgement match per destination, listing filters and limits, identifiers that are no
// UUID, and the enqueue identifiers of one process.
#include <gtest/gtest.h>

#include <set>

#include "persist/outbound/tests/support.hpp"
#include "persist/outbound/timing.hpp"

namespace dadur_persist::outbound::testing {
namespace {

class Behaviour : public ::testing::TestWithParam<DialectKind> {
 protected:
  void SetUp() override {
    if (GetParam() == DialectKind::Postgres && !dadur_testing::pg_server_url()) {
      if (dadur_testing::under_ci()) FAIL() << "DADUR_TEST_PG_URL is not set under CI";
      GTEST_SKIP() << "no PostgreSQL test server";
    }
    q = std::make_unique<QueueDb>(GetParam());
  }
  std::unique_ptr<QueueDb> q;
};

TEST_P(Behaviour, EnqueueArgumentChecks) {
  struct Case {
    std::int32_t max_attempts;
    std::int64_t ttl;
    std::int32_t size;
    bool requires_ack;
    std::optional<std::int64_t> ack_timeout;
    std::string sqlite;    // the InvalidArgument text
    std::string postgres;  // the violated constraint
  };
  const Case cases[] = {
      // Two faults: SQLite reports the first check; PostgreSQL either constraint.
      {0, 60, 0, false, {}, "max_attempts + ttl_seconds must be > 0", ""},
      {0, 60, 10, false, {}, "max_attempts + ttl_seconds must be > 0", "max_attempts_positive"},
      {1, 0, 10, false, {}, "max_attempts + ttl_seconds must be > 0", "ttl_seconds_positive"},
      {1, -5, 10, false, {}, "max_attempts + ttl_seconds must be > 0", "ttl_seconds_positive"},
      {1, 60, 0, false, {}, "body_size_bytes out of range: 0", "body_size_bounded"},
      {1, 60, -1, false, {}, "body_size_bytes out of range: -1", "body_size_bounded"},
      {1, 60, 8388609, false, {}, "body_size_bytes out of range: 8388609", "body_size_bounded"},
      {1, 60, 10, true, {}, "ack_timeout_seconds required when requires_ack=true",
       "ack_timeout_required_when_requires_ack"},
      {1, 60, 10, true, 0, "ack_timeout_seconds required when requires_ack=true",
       "ack_timeout_required_when_requires_ack"},
      {1, 60, 10, true, -5, "ack_timeout_seconds required when requires_ack=true",
       "ack_timeout_required_when_requires_ack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sqlite);
    Enqueue e;
    e.max_attempts = c.max_attempts;
    e.ttl_seconds = c.ttl;
    e.body_size_bytes = c.size;
    e.requires_ack = c.requires_ack;
    e.ack_timeout_seconds = c.ack_timeout;
    auto r = q->try_enqueue(e);
    ASSERT_FALSE(r);
    if (q->is_sqlite()) {
      EXPECT_EQ(r.error().kind(), Error::Kind::InvalidArgument);
      EXPECT_EQ(r.error().to_string(), "invalid argument: " + c.sqlite);
    } else {
      EXPECT_EQ(r.error().kind(), Error::Kind::Backend);
      EXPECT_TRUE(r.error().text().starts_with("enqueue_outbound: ")) << r.error().text();
      if (!c.postgres.empty()) {
        EXPECT_NE(r.error().text().find(c.postgres), std::string::npos) << r.error().text();
      }
    }
  }
  // The bounds themselves are accepted, and requires_ack=false stores any timeout as given.
  for (std::int32_t size : {1, 8388608}) {
    Enqueue e;
    e.body_size_bytes = size;
    EXPECT_TRUE(q->try_enqueue(e));
  }
  Enqueue no_ack;
  const auto id = q->enqueue(no_ack);
  EXPECT_EQ(q->row(id).ack_timeout_seconds, std::nullopt);
  EXPECT_EQ(q->queue().list_outbound({}, 100)->size(), 3u);
}

TEST_P(Behaviour, EnqueueStoresTheRowAsGiven) {
  Enqueue e;
  e.envelope = std::string(3 * 1024 * 1024, 'x');
  e.envelope[17] = '\0';
  e.body_size_bytes = 5;  // never compared with the envelope's length
  e.requires_ack = true;
  e.ack_timeout_seconds = 45;
  e.next_attempt_after = at(30, 1000);
  const auto id = q->enqueue(e);
  const OutboundRow r = q->row(id);
  EXPECT_EQ(r.queue_id, id);
  EXPECT_EQ(r.status, OutboundStatus::Pending);
  EXPECT_EQ(dadur_base::as_chars(r.envelope_bytes), e.envelope);
  EXPECT_EQ(r.body_sha256, e.body_sha256);
  EXPECT_EQ(r.body_size_bytes, 5);
  EXPECT_EQ(r.next_attempt_after, at(30, 1000));
  EXPECT_EQ(r.edge_schema_version, "1.0.0");
  EXPECT_EQ(r.ack_timeout_seconds, 45);
  EXPECT_EQ(r.attempt_count, 0);
  EXPECT_EQ(r.last_attempt_at, std::nullopt);
  EXPECT_EQ(r.claimed_by, std::nullopt);
  if (q->is_sqlite()) {
    EXPECT_EQ(r.enqueued_at, T0);
  }
  // A key that is not registered is the database's foreign-key refusal; no row is left.
  Enqueue stranger;
  stranger.destination = "node-unknown";
  auto refused = q->try_enqueue(stranger);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::Backend);
  EXPECT_TRUE(refused.error().text().starts_with("enqueue_outbound: ")) << refused.error().text();
  EXPECT_EQ(q->queue().list_outbound({}, -1).value_or(std::vector<OutboundRow>{}).size(), q->is_sqlite() ? 1u : 0u);
}

TEST_P(Behaviour, ClaimOrderLimitAndBoundaries) {
  const auto tick = q->tick_nanos();
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    Enqueue e;
    e.next_attempt_after = at(10 - i);  // the last enqueued is the earliest due
    ids.push_back(q->enqueue(e));
  }
  Enqueue later;
  later.next_attempt_after = at(20);
  const auto not_due = q->enqueue(later);
  q->clock().set(at(8));  // rows due at 6, 7, 8 (8 is exactly now: inclusive)
  EXPECT_TRUE(q->queue().claim_pending_outbound(0, 30, "w")->empty());
  auto two = q->queue().claim_pending_outbound(2, 30, "w");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  if (q->is_sqlite()) {
    EXPECT_EQ((*two)[0].queue_id, ids[4]);
    EXPECT_EQ((*two)[1].queue_id, ids[3]);
  } else {
    EXPECT_EQ((std::set<std::string>{(*two)[0].queue_id, (*two)[1].queue_id}), (std::set<std::string>{ids[3], ids[4]}));
  }
  auto rest = q->queue().claim_pending_outbound(-1, 0, "");
  if (q->is_sqlite()) {
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->size(), 1u);  // no limit: every due row
    EXPECT_EQ((*rest)[0].queue_id, ids[2]);
    EXPECT_EQ((*rest)[0].claimed_by, "");
    EXPECT_EQ((*rest)[0].claimed_until, at(8));
  } else {
    ASSERT_FALSE(rest);
    EXPECT_TRUE(rest.error().text().starts_with("claim_pending_outbound: ")) << rest.error().text();
    ASSERT_EQ(q->queue().claim_pending_outbound(10, 0, "")->size(), 1u);
  }
  // A claim that ends exactly now is not released; one tick later it is.
  EXPECT_EQ(q->queue().sweep_expired_claims().value(), 0u);
  q->clock().advance_nanos(tick);
  EXPECT_EQ(q->queue().sweep_expired_claims().value(), 1u);
  const OutboundRow released = q->row(ids[2]);
  EXPECT_EQ(released.status, OutboundStatus::Pending);
  EXPECT_EQ(released.attempt_count, 1);
  EXPECT_EQ(released.next_attempt_after, at(8));
  EXPECT_EQ(q->row(not_due).status, OutboundStatus::Pending);
  // A claim end past the calendar is refused and changes nothing.
  auto huge = q->queue().claim_pending_outbound(10, std::numeric_limits<std::int64_t>::max(), "w");
  ASSERT_FALSE(huge);
  EXPECT_EQ(q->row(ids[2]).status, OutboundStatus::Pending);
}

TEST_P(Behaviour, FailureReportDecision) {
  const auto tick = q->tick_nanos();
  struct Case {
    const char* name;
    std::int32_t max_attempts;
    int claims;
    std::int64_t age_ticks_past_ttl;  // age = ttl + this many ticks (negative: younger)
    std::optional<AbandonedReason> reason;
  };
  const Case cases[] = {
      {"young, budget left", 3, 1, -1'000'000, std::nullopt},
      {"budget used", 1, 1, -1'000'000, AbandonedReason::MaxAttempts},
      {"budget passed", 1, 3, -1'000'000, AbandonedReason::MaxAttempts},
      {"exactly the ttl", 3, 1, 0, std::nullopt},
      {"one tick past the ttl", 3, 1, 1, AbandonedReason::TtlExpired},
      {"expired and spent", 1, 1, 1, AbandonedReason::TtlExpired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    q->clear();
    q->clock().set(at(0));
    Enqueue e;
    e.max_attempts = c.max_attempts;
    e.ttl_seconds = 60;
    const auto id = q->enqueue(e);
    q->pin_enqueued_at(id, at(0));
    for (int i = 0; i < c.claims; ++i) {
      ASSERT_EQ(q->queue().claim_pending_outbound(1, -1, "w")->size(), 1u);
      if (i + 1 < c.claims) {
        ASSERT_EQ(q->queue().sweep_expired_claims().value(), 1u);
      }
    }
    q->clock().set(at(60));
    q->clock().advance_nanos(static_cast<__int128>(c.age_ticks_past_ttl) * tick);
    auto out = q->queue().mark_transport_failed(id, "timeout", "late", "http", at(100000));
    ASSERT_TRUE(out) << out.error().to_string();
    const OutboundRow r = q->row(id);
    EXPECT_EQ(r.last_error_class, "timeout");
    EXPECT_EQ(r.claimed_until, std::nullopt);
    if (c.reason) {
      EXPECT_TRUE(out->is_abandoned());
      EXPECT_EQ(r.status, OutboundStatus::Abandoned);
      EXPECT_EQ(r.abandoned_reason, c.reason);
      EXPECT_EQ(r.next_attempt_after, at(0));
    } else {
      EXPECT_EQ(out->attempt(), c.claims);
      EXPECT_EQ(r.status, OutboundStatus::Pending);
      EXPECT_EQ(r.next_attempt_after, at(100000));  // stored even beyond the row's expiry
    }
  }
}

TEST_P(Behaviour, AckTimeoutAndTtlBoundaries) {
  const auto tick = q->tick_nanos();
  auto awaiting = [&](std::int32_t max_attempts, std::int64_t ttl) {
    q->clear();
    q->clock().set(at(0));
    Enqueue e;
    e.requires_ack = true;
    e.ack_timeout_seconds = 30;
    e.max_attempts = max_attempts;
    e.ttl_seconds = ttl;
    const auto id = q->enqueue(e);
    q->pin_enqueued_at(id, at(0));
    EXPECT_EQ(q->queue().claim_pending_outbound(1, 60, "w")->size(), 1u);
    EXPECT_TRUE(q->queue().mark_transport_delivered(id, "http"));
    return id;
  };
  {
    SCOPED_TRACE("exactly the ack timeout, then one tick more");
    const auto id = awaiting(3, 3600);
    q->clock().set(at(30));
    EXPECT_EQ(q->queue().sweep_ack_timeouts().value(), 0u);
    q->clock().advance_nanos(tick);
    EXPECT_EQ(q->queue().sweep_ack_timeouts().value(), 1u);
    const OutboundRow r = q->row(id);
    EXPECT_EQ(r.status, OutboundStatus::Pending);
    EXPECT_EQ(r.attempt_count, 1);
    EXPECT_EQ(r.next_attempt_after, *plus_seconds(at(30, static_cast<std::uint32_t>(tick)), 60));
    EXPECT_EQ(q->queue().sweep_ack_timeouts().value(), 0u);
  }
  {
    SCOPED_TRACE("budget used");
    const auto id = awaiting(1, 3600);
    q->clock().set(at(31));
    EXPECT_EQ(q->queue().sweep_ack_timeouts().value(), 1u);
    EXPECT_EQ(q->row(id).abandoned_reason, AbandonedReason::MaxAttempts);
  }
  {
    SCOPED_TRACE("ttl passed wins over the budget");
    const auto id = awaiting(1, 20);
    q->clock().set(at(31));
    EXPECT_EQ(q->queue().sweep_ack_timeouts().value(), 1u);
    const OutboundRow r = q->row(id);
    EXPECT_EQ(r.abandoned_reason, AbandonedReason::TtlExpired);
    EXPECT_EQ(r.last_error_class, "ack_timeout");
    EXPECT_EQ(r.last_error_detail, "no ACK before ack_timeout_seconds expired");
  }
  {
    SCOPED_TRACE("the ttl sweep at exactly the ttl, then one tick more");
    const auto id = awaiting(3, 100);
    q->clock().set(at(100));
    EXPECT_EQ(q->queue().sweep_ttl_expired().value(), 0u);
    q->clock().advance_nanos(tick);
    EXPECT_EQ(q->queue().sweep_ttl_expired().value(), 1u);
    const OutboundRow r = q->row(id);
    EXPECT_EQ(r.abandoned_reason, AbandonedReason::TtlExpired);
    EXPECT_EQ(r.last_error_class, std::nullopt);
    // Replayed, it is pending again and the next sweep abandons it again.
    q->clock().advance_seconds(5);
    ASSERT_TRUE(q->queue().replay_abandoned(id));
    const OutboundRow replayed = q->row(id);
    EXPECT_EQ(replayed.status, OutboundStatus::Pending);
    EXPECT_EQ(replayed.last_transport, "http");
    EXPECT_EQ(replayed.transport_delivered_at, at(0));
    EXPECT_EQ(replayed.last_attempt_at, at(0));
    EXPECT_EQ(q->queue().sweep_ttl_expired().value(), 1u);
    EXPECT_EQ(q->row(id).abandoned_at, q->clock().now());
  }
}

TEST_P(Behaviour, AcknowledgementMatchesItsOwnDestination) {
  // One body queued for two destinations.
  Enqueue e;
  e.requires_ack = true;
  e.ack_timeout_seconds = 30;
  e.destination = "node-b";
  const auto to_b = q->enqueue(e);
  e.destination = "node-c";
  const auto to_c = q->enqueue(e);
  ASSERT_EQ(q->queue().match_ack_to_outbound(e.body_sha256).value(), std::nullopt);  // not yet awaiting
  ASSERT_EQ(q->queue().claim_pending_outbound(10, 60, "w")->size(), 2u);
  ASSERT_TRUE(q->queue().mark_transport_delivered(to_b, "http"));
  ASSERT_TRUE(q->queue().mark_transport_delivered(to_c, "http"));

  EXPECT_EQ(q->queue().match_ack_to_outbound(e.body_sha256, "node-a").value(), std::nullopt);
  EXPECT_EQ(q->queue().match_ack_to_outbound(hash_of(99)).value(), std::nullopt);
  for (const auto& [signer, id] : {std::pair{"node-c", to_c}, std::pair{"node-b", to_b}}) {
    auto row = q->queue().match_ack_to_outbound(e.body_sha256, std::string_view(signer));
    ASSERT_TRUE(row && *row) << signer;
    EXPECT_EQ((*row)->queue_id, id);
    ASSERT_TRUE(q->queue().mark_ack_received(id, {}));
    const OutboundRow done = q->row(id);
    EXPECT_EQ(done.status, OutboundStatus::Delivered);
    EXPECT_EQ(done.ack_envelope_bytes, dadur_base::Bytes{});  // empty, not NULL
    EXPECT_EQ(done.ack_received_at, done.delivered_at);
    auto again = q->queue().mark_ack_received(id, dadur_base::as_bytes("x"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), fmt::format("invalid state transition: queue_id {} not in 'awaiting_ack'", id));
  }
  EXPECT_EQ(q->queue().match_ack_to_outbound(e.body_sha256).value(), std::nullopt);
}

TEST_P(Behaviour, ListingFiltersOrderAndLimits) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    q->clock().set(at(i));
    Enqueue e;
    e.destination = i % 2 ? "node-c" : "node-b";
    e.message_type = i == 3 ? "x' OR '1'='1" : "Ping";
    ids.push_back(q->enqueue(e));
    q->pin_enqueued_at(ids.back(), at(i));
  }
  ASSERT_TRUE(q->queue().cancel_outbound(ids[1]));
  auto ids_of = [](const Result<std::vector<OutboundRow>>& rows) {
    std::vector<std::string> out;
    EXPECT_TRUE(rows) << rows.error().to_string();
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.queue_id);
    }
    return out;
  };
  EXPECT_EQ(ids_of(q->queue().list_outbound({}, 100)), ids);
  EXPECT_EQ(ids_of(q->queue().list_outbound({}, 2)), (std::vector{ids[0], ids[1]}));
  EXPECT_TRUE(ids_of(q->queue().list_outbound({}, 0)).empty());
  OutboundFilter f;
  f.status = OutboundStatus::Abandoned;
  f.destination_key_id = "node-c";
  EXPECT_EQ(ids_of(q->queue().list_outbound(f, 100)), (std::vector{ids[1]}));
  OutboundFilter after;
  after.enqueued_after = at(2);
  after.sender_key_id = "node-a";
  EXPECT_EQ(ids_of(q->queue().list_outbound(after, 100)), (std::vector{ids[2], ids[3]}));
  OutboundFilter quoted;
  quoted.message_type = "x' OR '1'='1";
  EXPECT_EQ(ids_of(q->queue().list_outbound(quoted, 100)), (std::vector{ids[3]}));
  auto negative = q->queue().list_outbound({}, -1);
  if (q->is_sqlite()) {
    EXPECT_EQ(ids_of(negative), ids);
  } else {
    ASSERT_FALSE(negative);
    EXPECT_TRUE(negative.error().text().starts_with("list_outbound: ")) << negative.error().text();
  }
}

TEST_P(Behaviour, IdentifiersThatNameNoRowOrNoUuid) {
  const auto id = q->enqueue();
  for (const std::string& bad : {std::string("abc"), q->unknown_id()}) {
    SCOPED_TRACE(bad);
    auto status = q->queue().outbound_status(bad);
    auto replay = q->queue().replay_abandoned(bad);
    auto cancel = q->queue().cancel_outbound(bad);
    auto delivered = q->queue().mark_transport_delivered(bad, "http");
    auto failed = q->queue().mark_transport_failed(bad, "c", "d", "http", at(0));
    auto resolved = q->queue().mark_replay_resolved(bad);
    auto acked = q->queue().mark_ack_received(bad, {});
    // Both dialects alike: an id in no UUID form names no row on PostgreSQL either.
    EXPECT_EQ(status.value(), std::nullopt);
    EXPECT_EQ(replay.error().to_string(), fmt::format("invalid state transition: queue_id {} not in 'abandoned'", bad));
    EXPECT_TRUE(cancel);
    EXPECT_EQ(delivered.error().kind(), Error::Kind::InvalidTransition);
    EXPECT_EQ(failed.error().kind(), Error::Kind::InvalidTransition);
    EXPECT_TRUE(resolved);
    EXPECT_EQ(acked.error().kind(), Error::Kind::InvalidTransition);
  }
  // PostgreSQL compares identifiers as UUIDs: the upper-case text finds the row.
  if (!q->is_sqlite()) {
    std::string upper = id;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto row = q->queue().outbound_status(upper);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->queue_id, id);
  }
}

INSTANTIATE_TEST_SUITE_P(BothDialects, Behaviour, ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres),
                         store::store_testing::dialect_name);

TEST(SqliteQueueIds, OneProcessNeverRepeatsAnIdentifier) {
  // A clock that stands still: each enqueue still gets an identifier of its own.
  QueueDb q(DialectKind::Sqlite);
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.insert(q.enqueue());
  EXPECT_EQ(ids.size(), 50u);
  const std::string pid = fmt::format("{:x}", ::getpid());
  for (const auto& id : ids) EXPECT_TRUE(id.ends_with("-" + pid)) << id;
  // The form: nanoseconds and process id in lower-case hexadecimal.
  EXPECT_EQ(store::sqlite::make_queue_id(1'700'000'000'000'000'001, 255), "17979cfe362a0001-ff");
  const auto first = store::sqlite::next_queue_id_nanos(Instant{1'700'000'000, 1});
  EXPECT_GE(first, 1'700'000'000'000'000'001);
  EXPECT_EQ(store::sqlite::next_queue_id_nanos(Instant{1'700'000'000, 1}), first + 1);
  EXPECT_EQ(store::sqlite::next_queue_id_nanos(Instant{1'800'000'000, 0}), 1'800'000'000'000'000'000);
}

}  // namespace
}  // namespace dadur_persist::outbound::testing

namespace dadur_persist::outbound::testing {
namespace {

TEST(PostgresQueue, NoPooledConnectionIsThePoolError) {
  // Nothing listens on port 1: each operation fails at its one checkout, before any statement.
  auto backend = store::PostgresBackend::connect("postgres://dadur@127.0.0.1:1/none?connect_timeout=2");
  ASSERT_TRUE(backend);
  store::postgres::PostgresOutboundQueue queue(*backend);
  for (const auto& error : {queue.sweep_ttl_expired().error(), queue.outbound_status("00000000-0000-4000-8000-000000000000").error(),
                            queue.claim_pending_outbound(1, 1, "w").error()}) {
    EXPECT_EQ(error.kind(), Error::Kind::Backend);
    EXPECT_TRUE(error.text().starts_with("pool: ")) << error.text();
  }
}

}  // namespace
}  // namespace dadur_persist::outbound::testing
