// Test support for the durable outbound queue: a migrated database of either dialect with the
// federation keys the queue's foreign keys need, the queue over it on a clock the test sets, and
// shorthands for enqueueing and reading rows.
#pragma once

#include <fmt/format.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "persist/outbound/queue.hpp"
#include "persist/store/postgres/outbound_queue.hpp"
#include "persist/store/sqlite/outbound_queue.hpp"
#include "persist/store/tests/dialects.hpp"

namespace dadur_persist::outbound::testing {

using store::store_testing::Dialect;
using store::store_testing::DialectKind;
using types::Instant;
using types::Sha256;

// A clock that stands still until the test moves it.
class ManualClock {
 public:
  explicit ManualClock(Instant start) : now_(start) {}
  Instant now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void set(Instant t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }
  void advance_seconds(std::int64_t s) { advance_nanos(static_cast<__int128>(s) * 1'000'000'000); }
  void advance_nanos(__int128 n) {
    std::lock_guard lock(mutex_);
    const __int128 total = static_cast<__int128>(now_.unix_seconds) * 1'000'000'000 + now_.nanos + n;
    now_.unix_seconds = static_cast<std::int64_t>(total / 1'000'000'000);
    now_.nanos = static_cast<std::uint32_t>(total % 1'000'000'000);
  }

 private:
  mutable std::mutex mutex_;
  Instant now_;
};

// 2026-01-01T00:00:00Z.
inline constexpr Instant T0{1'767'225'600, 0};

inline Instant at(std::int64_t seconds_after_t0, std::uint32_t nanos = 0) {
  return Instant{T0.unix_seconds + seconds_after_t0, nanos};
}

inline Sha256 hash_of(std::uint8_t seed) {
  Sha256 h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(seed + i);
  return h;
}

inline std::string federation_key_sql(const Dialect& db, const std::string& key_id) {
  return fmt::format(
      "INSERT INTO {} (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, valid_from, "
      "registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
      "persist_row_hash) VALUES ('{}', 'AAAA', 'hybrid', 'node', 'ref', '2024-01-01T00:00:00Z', '{{}}', {}, 'sig', "
      "'{}', '2024-01-01T00:00:00Z', 'h')",
      db.t("zuzadezuz.federation_keys"), key_id, db.bytes("00"), key_id);
}

// The enqueue arguments the tests vary.
struct Enqueue {
  std::string sender = "node-a";
  std::string destination = "node-b";
  std::string message_type = "RoririEventsBatch";
  std::string envelope = "{\"envelope\":1}";
  Sha256 body_sha256 = hash_of(1);
  std::int32_t body_size_bytes = 14;
  bool requires_ack = false;
  std::optional<std::int64_t> ack_timeout_seconds;
  std::int32_t max_attempts = 5;
  std::int64_t ttl_seconds = 3600;
  std::optional<Instant> next_attempt_after;  // the clock's now when absent
};

class QueueDb {
 public:
  // `sqlite_file`: keep the SQLite database in a file so other programs can open it.
  explicit QueueDb(DialectKind kind, bool sqlite_file = true) : db_(kind, sqlite_file), clock_(std::make_shared<ManualClock>(T0)) {
    for (const char* key : {"node-a", "node-b", "node-c"}) add_key(key);
    queue_ = make_queue(clock_);
  }

  std::shared_ptr<OutboundQueue> make_queue(std::shared_ptr<ManualClock> clock) const {
    Clock read = [clock] { return clock->now(); };
    if (db_.is_sqlite()) return std::make_shared<store::sqlite::SqliteOutboundQueue>(db_.sqlite(), read);
    return std::make_shared<store::postgres::PostgresOutboundQueue>(db_.postgres(), read);
  }
  // A queue on the system clock.
  std::shared_ptr<OutboundQueue> make_system_queue() const {
    if (db_.is_sqlite()) return std::make_shared<store::sqlite::SqliteOutboundQueue>(db_.sqlite());
    return std::make_shared<store::postgres::PostgresOutboundQueue>(db_.postgres());
  }

  void add_key(const std::string& key_id) const {
    auto failed = db_.exec(federation_key_sql(db_, key_id));
    ASSERT_FALSE(failed) << *failed;
  }

  const Dialect& db() const { return db_; }
  bool is_sqlite() const { return db_.is_sqlite(); }
  OutboundQueue& queue() const { return *queue_; }
  const std::shared_ptr<OutboundQueue>& queue_ptr() const { return queue_; }
  ManualClock& clock() const { return *clock_; }
  // The smallest step each dialect stores: nanoseconds in SQLite, microseconds in PostgreSQL.
  __int128 tick_nanos() const { return is_sqlite() ? 1 : 1000; }
  // The table's name in the dialect.
  std::string table() const { return db_.t("zuzadezuz.edge_outbound_queue"); }
  // A queue identifier that names no row, in the dialect's form.
  std::string unknown_id() const { return is_sqlite() ? "ffffffff-1" : "00000000-0000-4000-8000-000000000000"; }

  // Removes every queue row.
  void clear() const {
    auto failed = db_.exec("DELETE FROM " + table());
    ASSERT_FALSE(failed) << *failed;
  }
  // Sets one column of one row to an SQL expression, as another writer might.
  void set_column(const std::string& queue_id, const std::string& column, const std::string& sql_value) const {
    auto failed = db_.exec(fmt::format("UPDATE {} SET {} = {} WHERE queue_id = '{}'", table(), column, sql_value, queue_id));
    ASSERT_FALSE(failed) << *failed;
  }
  // A time literal of the dialect.
  std::string time_sql(const Instant& t) const {
    const std::string text = store::sqlite::outbound_time_text(t);
    return is_sqlite() ? "'" + text + "'" : "'" + text + "'::timestamptz";
  }
  // The enqueue time is the database server's clock in PostgreSQL: pin it to `t` in both dialects.
  void pin_enqueued_at(const std::string& queue_id, const Instant& t) const { set_column(queue_id, "enqueued_at", time_sql(t)); }

  Result<std::string> try_enqueue(const Enqueue& e) const {
    return queue_->enqueue_outbound(e.sender, e.destination, e.message_type, "1.0.0", dadur_base::as_bytes(e.envelope),
                                    e.body_sha256, e.body_size_bytes, e.requires_ack, e.ack_timeout_seconds,
                                    e.max_attempts, e.ttl_seconds, e.next_attempt_after.value_or(clock_->now()));
  }
  std::string enqueue(const Enqueue& e = {}) const {
    auto id = try_enqueue(e);
    EXPECT_TRUE(id.has_value()) << id.error().to_string();
    return id.value_or("");
  }
  OutboundRow row(const std::string& queue_id) const {
    auto r = queue_->outbound_status(queue_id);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(r && r->has_value()) << "no row " << queue_id;
    return r && *r ? **r : OutboundRow{};
  }

 private:
  Dialect db_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<OutboundQueue> queue_;
};

}  // namespace dadur_persist::outbound::testing
