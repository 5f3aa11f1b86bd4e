// The row readers over rows that another program wrote (the sqlite3 and psql clients), and the
// stored time texts of SQLite checked by Python's own date-time reader.
#include <gtest/gtest.h>

#include <random>

#include "persist/outbound/tests/support.hpp"

namespace dadur_persist::outbound::testing {
namespace {

class ReaderFixture {
 protected:
  void open(DialectKind kind) {
    q = std::make_unique<QueueDb>(kind);
    if (!q->is_sqlite()) {
      // Rows the table's checks would refuse, as an older or foreign writer might have left them.
      for (const char* c : {"status_must_be_known", "abandoned_reason_must_be_known", "body_sha256_correct_length"}) {
        auto failed = cli(fmt::format("ALTER TABLE {} DROP CONSTRAINT {}", q->table(), c));
        ASSERT_FALSE(failed) << *failed;
      }
    }
  }
  std::optional<std::string> cli(const std::string& sql) const {
    return q->db().exec_with_cli(q->is_sqlite() ? "PRAGMA ignore_check_constraints = ON; " + sql : sql);
  }
  // Seeds one column of a fresh row through the command-line client.
  std::string seeded(const std::string& column, const std::string& value) {
    const auto id = q->enqueue();
    auto failed = cli(fmt::format("UPDATE {} SET {} = {} WHERE queue_id = '{}'", q->table(), column, value, id));
    EXPECT_FALSE(failed) << *failed;
    return id;
  }
  std::unique_ptr<QueueDb> q;
};

class Readers : public ReaderFixture, public ::testing::TestWithParam<DialectKind> {
 protected:
  void SetUp() override {
    if (GetParam() == DialectKind::Postgres && !dadur_testing::pg_server_url()) {
      if (dadur_testing::under_ci()) FAIL() << "DADUR_TEST_PG_URL is not set under CI";
      GTEST_SKIP() << "no PostgreSQL test server";
    }
    open(GetParam());
  }
};

class SqliteReaders : public ReaderFixture, public ::testing::Test {
 protected:
  void SetUp() override { open(DialectKind::Sqlite); }
};

TEST_P(Readers, RowsThatDoNotRead) {
  struct Case {
    std::string column, value;
    std::string sqlite;    // parts of the SQLite conversion error
    std::string postgres;  // the PostgreSQL Backend text
  };
  const Case cases[] = {
      {"status", "'Pending'", "index 8 from Text: unknown status: Pending",
       "unknown status in edge_outbound_queue: Pending"},
      {"status", "'queued'", "index 8 from Text: unknown status: queued", "unknown status in edge_outbound_queue: queued"},
      {"abandoned_reason", "'expired'", "index 15 from Text: unknown abandoned_reason: expired",
       "unknown abandoned_reason: expired"},
      {"body_sha256", q->db().bytes(std::string(62, 'a')), "index 6 from Blob: body_sha256 wrong length: 31",
       "body_sha256 wrong length: 31 (expected 32)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    q->clear();
    const auto id = seeded(c.column, c.value);
    q->enqueue();  // a sound row beside it: the listing still fails as a whole
    auto status = q->queue().outbound_status(id);
    auto listed = q->queue().list_outbound({}, 100);
    ASSERT_FALSE(status);
    ASSERT_FALSE(listed);
    EXPECT_EQ(status.error().kind(), Error::Kind::Backend);
    if (q->is_sqlite()) {
      EXPECT_TRUE(status.error().text().starts_with("outbound_status: ")) << status.error().text();
      EXPECT_NE(status.error().text().find(c.sqlite), std::string::npos) << status.error().text();
      EXPECT_NE(listed.error().text().find(c.sqlite), std::string::npos) << listed.error().text();
    } else {
      EXPECT_EQ(status.error().text(), c.postgres);
      EXPECT_EQ(listed.error().text(), c.postgres);
    }
  }
  // A pending row without a reason reads with none.
  q->clear();
  EXPECT_EQ(q->row(q->enqueue()).abandoned_reason, std::nullopt);
}

TEST_P(Readers, ClaimThatMeetsAnUnreadableRow) {
  // Two due rows, one of which does not read back.
  const auto sound = q->enqueue();
  const auto broken = seeded("abandoned_reason", "'expired'");
  auto claim = q->queue().claim_pending_outbound(10, 60, "w");
  ASSERT_FALSE(claim);
  const auto statuses = q->db().query(fmt::format("SELECT status FROM {} ORDER BY status", q->table()));
  ASSERT_EQ(statuses.size(), 2u);
  if (q->is_sqlite()) {
    // Read back inside the transaction: the whole claim is undone.
    EXPECT_TRUE(claim.error().text().starts_with("claim_pending_outbound: ")) << claim.error().text();
    EXPECT_EQ(statuses[0][0], "pending");
    EXPECT_EQ(statuses[1][0], "pending");
  } else {
    // Decoded after the commit: the rows stay claimed until their claims end.
    EXPECT_EQ(claim.error().text(), "unknown abandoned_reason: expired");
    EXPECT_EQ(statuses[0][0], "sending");
    EXPECT_EQ(statuses[1][0], "sending");
  }
  (void)sound;
  (void)broken;
}

TEST_F(SqliteReaders, ValuesAndTimeTexts) {
  EXPECT_TRUE(q->row(seeded("requires_ack", "2")).requires_ack);
  auto bad_ttl = q->queue().outbound_status(seeded("ttl_seconds", "'abc'"));
  ASSERT_FALSE(bad_ttl);
  EXPECT_NE(bad_ttl.error().text().find("ttl_seconds"), std::string::npos) << bad_ttl.error().text();
  q->clear();
  // SQLite's own form is UTC; an offset is converted.
  EXPECT_EQ(q->row(seeded("enqueued_at", "'2026-01-01 00:00:00'")).enqueued_at, T0);
  EXPECT_EQ(q->row(seeded("next_attempt_after", "'2026-01-01T02:00:00+02:00'")).next_attempt_after, T0);
  q->clear();

  // A time that reads as no date-time fails every operation that reads it; it is never "now".
  const auto id = seeded("enqueued_at", "'yesterday'");
  auto status = q->queue().outbound_status(id);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().text().find("not a date-time: yesterday"), std::string::npos) << status.error().text();
  auto ttl = q->queue().sweep_ttl_expired();
  ASSERT_FALSE(ttl);
  EXPECT_TRUE(ttl.error().text().starts_with("sweep_ttl_expired: ")) << ttl.error().text();
  ASSERT_EQ(q->db().exec(fmt::format("UPDATE {} SET status = 'sending' WHERE queue_id = '{}'", q->table(), id)),
            std::nullopt);
  auto failed = q->queue().mark_transport_failed(id, "io", "x", "http", T0);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("mark_transport_failed: ")) << failed.error().text();
  q->set_column(id, "status", "'awaiting_ack'");
  q->set_column(id, "enqueued_at", "'2026-01-01T00:00:00+00:00'");
  q->set_column(id, "transport_delivered_at", "'soon'");
  q->set_column(id, "ack_timeout_seconds", "1");
  q->clock().set(at(100));
  auto ack = q->queue().sweep_ack_timeouts();
  ASSERT_FALSE(ack);
  EXPECT_TRUE(ack.error().text().starts_with("sweep_ack_timeouts: ")) << ack.error().text();
  EXPECT_EQ(q->db().query(fmt::format("SELECT status FROM {} WHERE queue_id = '{}'", q->table(), id))[0][0],
            "awaiting_ack");
}

TEST_F(SqliteReaders, TimeTextsAgreeWithPython) {
  // The listed texts, then random instants across the nanosecond digits.
  std::vector<Instant> instants{T0, Instant{T0.unix_seconds, 500'000'000}, Instant{T0.unix_seconds, 1'000},
                                Instant{T0.unix_seconds, 1}};
  std::mt19937_64 rng(42);
  for (int i = 0; i < 60; ++i) {
    const std::uint32_t nanos = static_cast<std::uint32_t>(rng() % 1'000'000'000);
    const std::uint32_t rounded[] = {nanos, nanos / 1000 * 1000, nanos / 1'000'000 * 1'000'000, 0};
    instants.push_back(Instant{T0.unix_seconds + static_cast<std::int64_t>(rng() % 3), rounded[i % 4]});
  }
  std::string expected;
  for (const Instant& t : instants) {
    Enqueue e;
    e.next_attempt_after = t;
    q->enqueue(e);
    expected += fmt::format("{}\n", t.unix_seconds * 1'000'000'000LL + t.nanos);
  }
  const auto texts = dadur_testing::run_process(
      {"sqlite3", "-cmd", ".timeout 10000", q->db().sqlite_path(), fmt::format("SELECT next_attempt_after FROM {}", q->table())});
  ASSERT_EQ(texts.exit_code, 0) << texts.err;
  EXPECT_NE(texts.out.find("2026-01-01T00:00:00+00:00\n"), std::string::npos);
  EXPECT_NE(texts.out.find("2026-01-01T00:00:00.500+00:00\n"), std::string::npos);
  EXPECT_NE(texts.out.find("2026-01-01T00:00:00.000001+00:00\n"), std::string::npos);
  EXPECT_NE(texts.out.find("2026-01-01T00:00:00.000000001+00:00\n"), std::string::npos);
  const std::string script = R"(
import sys
from datetime import datetime, timezone
texts, nanos = sys.stdin.read().split("--\n")
texts = texts.split("\n")[:-1]
nanos = [int(n) for n in nanos.split("\n")[:-1]]
assert len(texts) == len(nanos), (len(texts), len(nanos))
epoch = datetime(1970, 1, 1, tzinfo=timezone.utc)
checked = 0
for text, n in zip(texts, nanos):
    assert text.endswith("+00:00"), text
    frac = text[19:-6]
    assert frac == "" or (frac[0] == "." and len(frac) - 1 in (3, 6, 9)), text
    if len(frac) <= 7:
        d = datetime.fromisoformat(text) - epoch
        assert (d.days * 86400 + d.seconds) * 10**9 + d.microseconds * 1000 == n, (text, n)
        checked += 1
order_texts = sorted(range(len(texts)), key=lambda i: texts[i])
assert [nanos[i] for i in order_texts] == sorted(nanos), "text order differs from time order"
print(checked)
)";
  const std::string out = dadur_testing::run_python(dadur_testing::system_python(), script, texts.out + "--\n" + expected);
  EXPECT_GE(std::stoi(out), 10);
}

INSTANTIATE_TEST_SUITE_P(BothDialects, Readers, ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres),
                         store::store_testing::dialect_name);

}  // namespace
}  // namespace dadur_persist::outbound::testing
