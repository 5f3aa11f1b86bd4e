#include "persist/store/sqlite/outbound_queue.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "base/src/result.hpp"
#include "base/src/utf8.hpp"
#include "persist/outbound/timing.hpp"
#include "persist/store/sqlite.hpp"

namespace dadur_persist::store::sqlite {

namespace {

namespace rfc3339 = dadur_base::rfc3339;
namespace ob = dadur_persist::outbound;
using ob::Error;
using ob::OutboundRow;
using ob::Result;
using ob::types::Instant;

template <typename T>
using Read = std::expected<T, SqliteError>;

// The 28 columns in record order; `queue_id` is position 0, `body_sha256` 6, `status` 8 and
// `abandoned_reason` 15.
constexpr std::string_view SELECT_ROW =
    "SELECT queue_id, sender_key_id, destination_key_id, message_type, edge_schema_version, envelope_bytes, "
    "body_sha256, body_size_bytes, status, enqueued_at, next_attempt_after, last_attempt_at, "
    "transport_delivered_at, delivered_at, abandoned_at, abandoned_reason, attempt_count, max_attempts, "
    "ttl_seconds, last_error_class, last_error_detail, last_transport, requires_ack, ack_timeout_seconds, "
    "ack_envelope_bytes, ack_received_at, claimed_until, claimed_by FROM edge_outbound_queue";

constexpr std::int64_t ACK_RETRY_DELAY_SECONDS = 60;

Error backend_error(std::string_view operation, const SqliteError& e) {
  return Error::backend(fmt::format("{}: {}", operation, e.message));
}

Error not_in(std::string_view queue_id, std::string_view state) {
  return Error::invalid_transition(fmt::format("queue_id {} not in '{}'", queue_id, state));
}

// ---- reading columns ----

class Columns {
 public:
  explicit Columns(const Statement& row) : row_(row) {}

  Read<int> expect(std::string_view name, Storage accepted, bool nullable) const {
    const auto i = row_.column_index(name);
    if (!i) return std::unexpected(invalid_column_name(name));
    const Storage s = row_.column_storage(*i);
    if (s == accepted || (s == Storage::Null && nullable)) return *i;
    return std::unexpected(invalid_column_type(*i, name, to_string(s)));
  }
  Read<std::string> text(std::string_view name) const {
    const int i = DADUR_TRY(expect(name, Storage::Text, false));
    return text_at(i);
  }
  Read<std::optional<std::string>> opt_text(std::string_view name) const {
    const int i = DADUR_TRY(expect(name, Storage::Text, true));
    if (row_.column_is_null(i)) return std::nullopt;
    return DADUR_TRY(text_at(i));
  }
  Read<std::int64_t> i64(std::string_view name) const {
    const int i = DADUR_TRY(expect(name, Storage::Integer, false));
    return row_.column_int64(i);
  }
  Read<std::optional<std::int64_t>> opt_i64(std::string_view name) const {
    const int i = DADUR_TRY(expect(name, Storage::Integer, true));
    if (row_.column_is_null(i)) return std::nullopt;
    return row_.column_int64(i);
  }
  Read<std::int32_t> i32(std::string_view name) const {
    const int i = DADUR_TRY(expect(name, Storage::Integer, false));
    const std::int64_t v = row_.column_int64(i);
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(integer_out_of_range(i, v));
    }
    return static_cast<std::int32_t>(v);
  }
  Read<dadur_base::Bytes> blob(std::string_view name) const {
    const int i = DADUR_TRY(expect(name, Storage::Blob, false));
    return blob_at(i);
  }
  Read<std::optional<dadur_base::Bytes>> opt_blob(std::string_view name) const {
    const int i = DADUR_TRY(expect(name, Storage::Blob, true));
    if (row_.column_is_null(i)) return std::nullopt;
    return blob_at(i);
  }
  Read<Instant> time(std::string_view name) const {
    const int i = DADUR_TRY(expect(name, Storage::Text, false));
    return time_at(i);
  }
  Read<std::optional<Instant>> opt_time(std::string_view name) const {
    const int i = DADUR_TRY(expect(name, Storage::Text, true));
    if (row_.column_is_null(i)) return std::nullopt;
    return DADUR_TRY(time_at(i));
  }

 private:
  Read<std::string> text_at(int i) const {
    const std::string_view bytes = row_.column_text_view(i);
    if (auto bad = dadur_base::utf8::first_invalid(bytes)) {
      return std::unexpected(
          conversion_failure(i, Storage::Text, fmt::format("invalid utf-8 sequence at byte offset {}", *bad)));
    }
    return std::string(bytes);
  }
  dadur_base::Bytes blob_at(int i) const {
    sqlite3_stmt* stmt = row_.handle();
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
    const int size = sqlite3_column_bytes(stmt, i);
    if (data == nullptr || size <= 0) return {};
    return dadur_base::Bytes(data, data + size);
  }
  Read<Instant> time_at(int i) const {
    const std::string_view text = row_.column_text_view(i);
    auto instant = parse_rfc3339(text);
    if (!instant) {
      return std::unexpected(conversion_failure(
          i, Storage::Text, fmt::format("not a date-time: {}: {}", text, rfc3339::to_string(instant.error()))));
    }
    return *instant;
  }

  const Statement& row_;
};

// ---- binding and running statements ----

std::expected<void, SqliteError> bind_optional(Statement& stmt, int index, std::optional<std::int64_t> value) {
  if (value) return stmt.bind(index, *value);
  return stmt.bind_null(index);
}

// Steps a bound statement to its end; the number of rows it changed.
std::expected<std::uint64_t, SqliteError> run(Connection& conn, Statement& stmt) {
  while (DADUR_TRY(stmt.step())) {
  }
  return static_cast<std::uint64_t>(conn.changes());
}

std::expected<std::uint64_t, SqliteError> execute(Connection& conn, std::string_view sql,
                                                  std::initializer_list<Value> params) {
  auto stmt = DADUR_TRY(conn.prepare(sql));
  DADUR_TRY_VOID(bind_all(stmt, std::span<const Value>(params.begin(), params.size())));
  return run(conn, stmt);
}

// Runs `work()` (returning Result<T>) inside "BEGIN IMMEDIATE" ... "COMMIT"; a transaction left
// open by a failure is rolled back (a failed rollback is ignored).
template <typename F>
auto immediate_transaction(Connection& conn, std::string_view operation, F&& work) -> decltype(work()) {
  if (auto begun = conn.execute_batch("BEGIN IMMEDIATE"); !begun) {
    return std::unexpected(backend_error(operation, begun.error()));
  }
  auto result = std::forward<F>(work)();
  if (result) {
    if (auto committed = conn.execute_batch("COMMIT"); !committed) {
      result = std::unexpected(backend_error(operation, committed.error()));
    }
  }
  if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
  return result;
}

std::optional<OutboundRow> none_row() { return std::nullopt; }

// Steps a bound full-row statement once and reads its row, if any.
Read<std::optional<OutboundRow>> read_optional_row(Statement& stmt) {
  if (!DADUR_TRY(stmt.step())) return none_row();
  return DADUR_TRY(sqlite_row_to_outbound_row(stmt));
}

Read<std::vector<OutboundRow>> read_all_rows(Statement& stmt) {
  std::vector<OutboundRow> rows;
  while (DADUR_TRY(stmt.step())) rows.push_back(DADUR_TRY(sqlite_row_to_outbound_row(stmt)));
  return rows;
}

std::atomic<std::int64_t> last_queue_id_nanos{std::numeric_limits<std::int64_t>::min()};

// The instant's nanoseconds since the epoch, 0 outside the signed 64-bit range.
std::int64_t epoch_nanos(const Instant& t) {
  const __int128 n = static_cast<__int128>(t.unix_seconds) * 1'000'000'000 + t.nanos;
  if (n < std::numeric_limits<std::int64_t>::min() || n > std::numeric_limits<std::int64_t>::max()) return 0;
  return static_cast<std::int64_t>(n);
}

}  // namespace

std::string outbound_time_text(const Instant& instant) {
  return rfc3339::format(instant, rfc3339::Fraction::Auto, rfc3339::Zone::PlusZero);
}

std::string make_queue_id(std::int64_t nanos, std::uint32_t pid) {
  // A negative count is written as its two's-complement bits, as a 64-bit hexadecimal would be.
  return fmt::format("{:x}-{:x}", static_cast<std::uint64_t>(nanos), pid);
}

std::int64_t next_queue_id_nanos(const Instant& now) {
  const std::int64_t reading = epoch_nanos(now);
  std::int64_t last = last_queue_id_nanos.load(std::memory_order_relaxed);
  for (;;) {
    const std::int64_t next = (last != std::numeric_limits<std::int64_t>::min() && reading <= last &&
                               last < std::numeric_limits<std::int64_t>::max())
                                  ? last + 1
                                  : std::max(reading, last);
    if (last_queue_id_nanos.compare_exchange_weak(last, next, std::memory_order_relaxed)) return next;
  }
}

std::expected<OutboundRow, SqliteError> sqlite_row_to_outbound_row(const Statement& row) {
  const Columns c(row);
  OutboundRow out;

  const int status_at = DADUR_TRY(c.expect("status", Storage::Text, false));
  const std::string status = DADUR_TRY(c.text("status"));
  auto parsed_status = ob::types::parse_outbound_status(status);
  if (!parsed_status) {
    return std::unexpected(conversion_failure(status_at, Storage::Text, fmt::format("unknown status: {}", status)));
  }
  out.status = *parsed_status;

  if (auto reason = DADUR_TRY(c.opt_text("abandoned_reason"))) {
    auto parsed = ob::types::parse_abandoned_reason(*reason);
    if (!parsed) {
      const int at = DADUR_TRY(c.expect("abandoned_reason", Storage::Text, true));
      return std::unexpected(
          conversion_failure(at, Storage::Text, fmt::format("unknown abandoned_reason: {}", *reason)));
    }
    out.abandoned_reason = *parsed;
  }

  const int hash_at = DADUR_TRY(c.expect("body_sha256", Storage::Blob, false));
  const dadur_base::Bytes hash = DADUR_TRY(c.blob("body_sha256"));
  if (hash.size() != out.body_sha256.size()) {
    return std::unexpected(
        conversion_failure(hash_at, Storage::Blob, fmt::format("body_sha256 wrong length: {}", hash.size())));
  }
  std::copy(hash.begin(), hash.end(), out.body_sha256.begin());

  out.queue_id = DADUR_TRY(c.text("queue_id"));
  out.sender_key_id = DADUR_TRY(c.text("sender_key_id"));
  out.destination_key_id = DADUR_TRY(c.text("destination_key_id"));
  out.message_type = DADUR_TRY(c.text("message_type"));
  out.edge_schema_version = DADUR_TRY(c.text("edge_schema_version"));
  out.envelope_bytes = DADUR_TRY(c.blob("envelope_bytes"));
  out.body_size_bytes = DADUR_TRY(c.i32("body_size_bytes"));
  out.enqueued_at = DADUR_TRY(c.time("enqueued_at"));
  out.next_attempt_after = DADUR_TRY(c.time("next_attempt_after"));
  out.last_attempt_at = DADUR_TRY(c.opt_time("last_attempt_at"));
  out.transport_delivered_at = DADUR_TRY(c.opt_time("transport_delivered_at"));
  out.delivered_at = DADUR_TRY(c.opt_time("delivered_at"));
  out.abandoned_at = DADUR_TRY(c.opt_time("abandoned_at"));
  out.attempt_count = DADUR_TRY(c.i32("attempt_count"));
  out.max_attempts = DADUR_TRY(c.i32("max_attempts"));
  out.ttl_seconds = DADUR_TRY(c.i64("ttl_seconds"));
  out.last_error_class = DADUR_TRY(c.opt_text("last_error_class"));
  out.last_error_detail = DADUR_TRY(c.opt_text("last_error_detail"));
  out.last_transport = DADUR_TRY(c.opt_text("last_transport"));
  out.requires_ack = DADUR_TRY(c.i64("requires_ack")) != 0;
  out.ack_timeout_seconds = DADUR_TRY(c.opt_i64("ack_timeout_seconds"));
  out.ack_envelope_bytes = DADUR_TRY(c.opt_blob("ack_envelope_bytes"));
  out.ack_received_at = DADUR_TRY(c.opt_time("ack_received_at"));
  out.claimed_until = DADUR_TRY(c.opt_time("claimed_until"));
  out.claimed_by = DADUR_TRY(c.opt_text("claimed_by"));
  return out;
}

SqliteOutboundQueue::SqliteOutboundQueue(std::shared_ptr<const SqliteBackend> backend, outbound::Clock clock)
    : backend_(std::move(backend)), clock_(std::move(clock)) {}

Result<std::string> SqliteOutboundQueue::enqueue_outbound(
    std::string_view sender_key_id, std::string_view destination_key_id, std::string_view message_type,
    std::string_view edge_schema_version, dadur_base::ByteView envelope_bytes, const ob::types::Sha256& body_sha256,
    std::int32_t body_size_bytes, bool requires_ack, std::optional<std::int64_t> ack_timeout_seconds,
    std::int32_t max_attempts, std::int64_t ttl_seconds, Instant initial_next_attempt_after) const {
  if (max_attempts <= 0 || ttl_seconds <= 0) {
    return std::unexpected(Error::invalid_argument("max_attempts + ttl_seconds must be > 0"));
  }
  if (body_size_bytes < 1 || body_size_bytes > ob::types::MAX_BODY_SIZE_BYTES) {
    return std::unexpected(Error::invalid_argument(fmt::format("body_size_bytes out of range: {}", body_size_bytes)));
  }
  if (requires_ack && (!ack_timeout_seconds || *ack_timeout_seconds <= 0)) {
    return std::unexpected(Error::invalid_argument("ack_timeout_seconds required when requires_ack=true"));
  }
  const std::string queue_id = make_queue_id(next_queue_id_nanos(clock_()), static_cast<std::uint32_t>(::getpid()));
  const std::string enqueued_at = outbound_time_text(clock_());
  const std::string next_attempt_after = outbound_time_text(initial_next_attempt_after);

  auto inserted = backend_->with_connection([&](Connection& conn) -> std::expected<void, SqliteError> {
    auto stmt = DADUR_TRY(conn.prepare(
        "INSERT INTO edge_outbound_queue (queue_id, sender_key_id, destination_key_id, message_type, "
        "edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, "
        "next_attempt_after, max_attempts, ttl_seconds, requires_ack, ack_timeout_seconds) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending', ?9, ?10, ?11, ?12, ?13, ?14)"));
    DADUR_TRY_VOID(stmt.bind(1, std::string_view(queue_id)));
    DADUR_TRY_VOID(stmt.bind(2, sender_key_id));
    DADUR_TRY_VOID(stmt.bind(3, destination_key_id));
    DADUR_TRY_VOID(stmt.bind(4, message_type));
    DADUR_TRY_VOID(stmt.bind(5, edge_schema_version));
    DADUR_TRY_VOID(stmt.bind_blob(6, envelope_bytes));
    DADUR_TRY_VOID(stmt.bind_blob(7, body_sha256));
    DADUR_TRY_VOID(stmt.bind(8, std::int64_t{body_size_bytes}));
    DADUR_TRY_VOID(stmt.bind(9, std::string_view(enqueued_at)));
    DADUR_TRY_VOID(stmt.bind(10, std::string_view(next_attempt_after)));
    DADUR_TRY_VOID(stmt.bind(11, std::int64_t{max_attempts}));
    DADUR_TRY_VOID(stmt.bind(12, ttl_seconds));
    DADUR_TRY_VOID(stmt.bind(13, std::int64_t{requires_ack ? 1 : 0}));
    DADUR_TRY_VOID(bind_optional(stmt, 14, ack_timeout_seconds));
    DADUR_TRY(run(conn, stmt));
    return {};
  });
  if (!inserted) return std::unexpected(backend_error("enqueue_outbound", inserted.error()));
  return queue_id;
}

Result<std::vector<OutboundRow>> SqliteOutboundQueue::claim_pending_outbound(std::int64_t batch_size,
                                                                             std::int64_t claim_duration_seconds,
                                                                             std::string_view claimed_by) const {
  constexpr std::string_view OP = "claim_pending_outbound";
  const Instant now = clock_();
  const auto claim_end = ob::plus_seconds(now, claim_duration_seconds);
  if (!claim_end) {
    return std::unexpected(
        Error::invalid_argument(fmt::format("claim_duration_seconds out of range: {}", claim_duration_seconds)));
  }
  const std::string now_text = outbound_time_text(now);
  const std::string end_text = outbound_time_text(*claim_end);

  return backend_->with_connection([&](Connection& conn) {
    return immediate_transaction(conn, OP, [&]() -> Result<std::vector<OutboundRow>> {
      auto claim = [&]() -> Read<std::vector<OutboundRow>> {
        auto select = DADUR_TRY(conn.prepare(
            "SELECT queue_id FROM edge_outbound_queue WHERE status = 'pending' AND next_attempt_after <= ?1 "
            "ORDER BY next_attempt_after ASC LIMIT ?2"));
        DADUR_TRY_VOID(select.bind(1, std::string_view(now_text)));
        DADUR_TRY_VOID(select.bind(2, batch_size));
        const std::vector<std::string> ids = DADUR_TRY(collect_text_column(select));

        auto update = DADUR_TRY(conn.prepare(
            "UPDATE edge_outbound_queue SET status = 'sending', last_attempt_at = ?1, "
            "attempt_count = attempt_count + 1, claimed_until = ?2, claimed_by = ?3 WHERE queue_id = ?4"));
        for (const std::string& id : ids) {
          DADUR_TRY_VOID(update.reset());
          DADUR_TRY_VOID(update.bind(1, std::string_view(now_text)));
          DADUR_TRY_VOID(update.bind(2, std::string_view(end_text)));
          DADUR_TRY_VOID(update.bind(3, claimed_by));
          DADUR_TRY_VOID(update.bind(4, std::string_view(id)));
          DADUR_TRY(run(conn, update));
        }

        auto read = DADUR_TRY(conn.prepare(fmt::format("{} WHERE queue_id = ?1", SELECT_ROW)));
        std::vector<OutboundRow> rows;
        rows.reserve(ids.size());
        for (const std::string& id : ids) {
          DADUR_TRY_VOID(read.reset());
          DADUR_TRY_VOID(read.bind(1, std::string_view(id)));
          auto row = DADUR_TRY(read_optional_row(read));
          if (!row) return std::unexpected(no_rows());
          rows.push_back(std::move(*row));
        }
        return rows;
      };
      auto rows = claim();
      if (!rows) return std::unexpected(backend_error(OP, rows.error()));
      return std::move(*rows);
    });
  });
}

Result<std::uint64_t> SqliteOutboundQueue::sweep_expired_claims() const {
  const std::string now = outbound_time_text(clock_());
  auto changed = backend_->with_connection([&](Connection& conn) {
    return execute(conn,
                   "UPDATE edge_outbound_queue SET status = 'pending', claimed_until = NULL, claimed_by = NULL "
                   "WHERE status = 'sending' AND claimed_until < ?1",
                   {now});
  });
  if (!changed) return std::unexpected(backend_error("sweep_expired_claims", changed.error()));
  return *changed;
}

Result<void> SqliteOutboundQueue::mark_transport_delivered(std::string_view queue_id,
                                                           std::string_view transport) const {
  const std::string now = outbound_time_text(clock_());
  auto changed = backend_->with_connection([&](Connection& conn) {
    return execute(conn,
                   "UPDATE edge_outbound_queue SET "
                   "status = CASE WHEN requires_ack THEN 'awaiting_ack' ELSE 'delivered' END, "
                   "transport_delivered_at = ?1, delivered_at = CASE WHEN requires_ack THEN NULL ELSE ?1 END, "
                   "last_transport = ?2, claimed_until = NULL, claimed_by = NULL "
                   "WHERE queue_id = ?3 AND status = 'sending'",
                   {now, std::string(transport), std::string(queue_id)});
  });
  if (!changed) return std::unexpected(backend_error("mark_transport_delivered", changed.error()));
  if (*changed == 0) return std::unexpected(not_in(queue_id, "sending"));
  return {};
}

Result<ob::TransportFailureOutcome> SqliteOutboundQueue::mark_transport_failed(std::string_view queue_id,
                                                                               std::string_view error_class,
                                                                               std::string_view error_detail,
                                                                               std::string_view transport,
                                                                               Instant next_attempt_after) const {
  constexpr std::string_view OP = "mark_transport_failed";
  const Instant now = clock_();
  const std::string now_text = outbound_time_text(now);
  const std::string next_text = outbound_time_text(next_attempt_after);

  return backend_->with_connection([&](Connection& conn) {
    return immediate_transaction(conn, OP, [&]() -> Result<ob::TransportFailureOutcome> {
      struct Found {
        std::int32_t attempt_count;
        std::int32_t max_attempts;
        Instant enqueued_at;
        std::int64_t ttl_seconds;
      };
      auto lookup = [&]() -> Read<std::optional<Found>> {
        auto stmt = DADUR_TRY(conn.prepare(
            "SELECT attempt_count, max_attempts, enqueued_at, ttl_seconds FROM edge_outbound_queue "
            "WHERE queue_id = ?1 AND status = 'sending'"));
        DADUR_TRY_VOID(stmt.bind(1, queue_id));
        if (!DADUR_TRY(stmt.step())) return std::nullopt;
        const Columns c(stmt);
        return Found{DADUR_TRY(c.i32("attempt_count")), DADUR_TRY(c.i32("max_attempts")),
                     DADUR_TRY(c.time("enqueued_at")), DADUR_TRY(c.i64("ttl_seconds"))};
      };
      auto found = lookup();
      if (!found) return std::unexpected(backend_error(OP, found.error()));
      if (!*found) return std::unexpected(not_in(queue_id, "sending"));
      const Found& row = **found;

      const auto reason =
          ob::abandon_reason(row.enqueued_at, now, row.ttl_seconds, row.attempt_count, row.max_attempts);
      std::expected<std::uint64_t, SqliteError> updated;
      if (reason) {
        updated = execute(conn,
                          "UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, "
                          "abandoned_reason = ?2, last_error_class = ?3, last_error_detail = ?4, last_transport = ?5, "
                          "claimed_until = NULL, claimed_by = NULL WHERE queue_id = ?6",
                          {now_text, std::string(ob::types::to_string(*reason)), std::string(error_class),
                           std::string(error_detail), std::string(transport), std::string(queue_id)});
      } else {
        updated = execute(conn,
                          "UPDATE edge_outbound_queue SET status = 'pending', next_attempt_after = ?1, "
                          "last_error_class = ?2, last_error_detail = ?3, last_transport = ?4, "
                          "claimed_until = NULL, claimed_by = NULL WHERE queue_id = ?5",
                          {next_text, std::string(error_class), std::string(error_detail), std::string(transport),
                           std::string(queue_id)});
      }
      if (!updated) return std::unexpected(backend_error(OP, updated.error()));
      if (reason) return ob::TransportFailureOutcome::abandoned();
      return ob::TransportFailureOutcome::retrying(row.attempt_count);
    });
  });
}

Result<void> SqliteOutboundQueue::mark_replay_resolved(std::string_view queue_id) const {
  const std::string now = outbound_time_text(clock_());
  auto changed = backend_->with_connection([&](Connection& conn) {
    return execute(conn,
                   "UPDATE edge_outbound_queue SET status = 'delivered', delivered_at = ?1, claimed_until = NULL, "
                   "claimed_by = NULL WHERE queue_id = ?2 AND status NOT IN ('delivered', 'abandoned')",
                   {now, std::string(queue_id)});
  });
  if (!changed) return std::unexpected(backend_error("mark_replay_resolved", changed.error()));
  return {};
}

Result<std::optional<OutboundRow>> SqliteOutboundQueue::match_ack_to_outbound(
    const ob::types::Sha256& in_reply_to_sha256, std::optional<std::string_view> destination_key_id) const {
  const std::string sql =
      fmt::format("{} WHERE body_sha256 = ?1 AND status = 'awaiting_ack'{} LIMIT 1", SELECT_ROW,
                  destination_key_id ? " AND destination_key_id = ?2" : "");
  auto row = backend_->with_connection([&](Connection& conn) -> Read<std::optional<OutboundRow>> {
    auto stmt = DADUR_TRY(conn.prepare(sql));
    DADUR_TRY_VOID(stmt.bind_blob(1, in_reply_to_sha256));
    if (destination_key_id) DADUR_TRY_VOID(stmt.bind(2, *destination_key_id));
    return read_optional_row(stmt);
  });
  if (!row) return std::unexpected(backend_error("match_ack_to_outbound", row.error()));
  return std::move(*row);
}

Result<void> SqliteOutboundQueue::mark_ack_received(std::string_view queue_id,
                                                    dadur_base::ByteView ack_envelope_bytes) const {
  const std::string now = outbound_time_text(clock_());
  auto changed = backend_->with_connection([&](Connection& conn) -> std::expected<std::uint64_t, SqliteError> {
    auto stmt = DADUR_TRY(conn.prepare(
        "UPDATE edge_outbound_queue SET status = 'delivered', ack_envelope_bytes = ?1, ack_received_at = ?2, "
        "delivered_at = ?2 WHERE queue_id = ?3 AND status = 'awaiting_ack'"));
    DADUR_TRY_VOID(stmt.bind_blob(1, ack_envelope_bytes));
    DADUR_TRY_VOID(stmt.bind(2, std::string_view(now)));
    DADUR_TRY_VOID(stmt.bind(3, queue_id));
    return run(conn, stmt);
  });
  if (!changed) return std::unexpected(backend_error("mark_ack_received", changed.error()));
  if (*changed == 0) return std::unexpected(not_in(queue_id, "awaiting_ack"));
  return {};
}

Result<std::uint64_t> SqliteOutboundQueue::sweep_ack_timeouts() const {
  constexpr std::string_view OP = "sweep_ack_timeouts";
  const Instant now = clock_();
  const std::string now_text = outbound_time_text(now);
  const auto retry_at = ob::plus_seconds(now, ACK_RETRY_DELAY_SECONDS);
  const std::string retry_text = outbound_time_text(retry_at.value_or(now));

  return backend_->with_connection([&](Connection& conn) {
    return immediate_transaction(conn, OP, [&]() -> Result<std::uint64_t> {
      auto sweep = [&]() -> Read<std::uint64_t> {
        struct Candidate {
          std::string queue_id;
          std::optional<Instant> delivered;
          std::optional<std::int64_t> ack_timeout_seconds;
          std::int32_t attempt_count;
          std::int32_t max_attempts;
          Instant enqueued_at;
          std::int64_t ttl_seconds;
        };
        std::vector<Candidate> candidates;
        {
          // A coarse pre-filter in whole seconds keeps every row that may have timed out (and every
          // row whose time SQLite cannot read, so that its read fails below); the exact test is
          // made here.
          auto select = DADUR_TRY(conn.prepare(
              "SELECT queue_id, transport_delivered_at, ack_timeout_seconds, attempt_count, max_attempts, "
              "enqueued_at, ttl_seconds FROM edge_outbound_queue WHERE status = 'awaiting_ack' "
              "AND (unixepoch(transport_delivered_at) IS NULL "
              "OR unixepoch(transport_delivered_at) + ack_timeout_seconds <= unixepoch(?1))"));
          DADUR_TRY_VOID(select.bind(1, std::string_view(now_text)));
          while (DADUR_TRY(select.step())) {
            const Columns c(select);
            candidates.push_back(Candidate{DADUR_TRY(c.text("queue_id")), DADUR_TRY(c.opt_time("transport_delivered_at")),
                                           DADUR_TRY(c.opt_i64("ack_timeout_seconds")), DADUR_TRY(c.i32("attempt_count")),
                                           DADUR_TRY(c.i32("max_attempts")), DADUR_TRY(c.time("enqueued_at")),
                                           DADUR_TRY(c.i64("ttl_seconds"))});
          }
        }
        auto abandon = DADUR_TRY(conn.prepare(
            "UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, abandoned_reason = ?2, "
            "last_error_class = 'ack_timeout', last_error_detail = 'no ACK before ack_timeout_seconds expired' "
            "WHERE queue_id = ?3"));
        auto retry = DADUR_TRY(conn.prepare(
            "UPDATE edge_outbound_queue SET status = 'pending', next_attempt_after = ?1, "
            "last_error_class = 'ack_timeout', last_error_detail = 'no ACK before ack_timeout_seconds expired' "
            "WHERE queue_id = ?2"));
        std::uint64_t count = 0;
        for (const Candidate& row : candidates) {
          // A row without a delivery time never times out (it cannot arise from the queue's own
          // transitions); nor does one without an acknowledgement timeout.
          if (!row.delivered || !row.ack_timeout_seconds) continue;
          if (!ob::longer_than(*row.delivered, now, *row.ack_timeout_seconds)) continue;
          const auto reason =
              ob::abandon_reason(row.enqueued_at, now, row.ttl_seconds, row.attempt_count, row.max_attempts);
          if (reason) {
            DADUR_TRY_VOID(abandon.reset());
            DADUR_TRY_VOID(abandon.bind(1, std::string_view(now_text)));
            DADUR_TRY_VOID(abandon.bind(2, ob::types::to_string(*reason)));
            DADUR_TRY_VOID(abandon.bind(3, std::string_view(row.queue_id)));
            DADUR_TRY(run(conn, abandon));
          } else {
            DADUR_TRY_VOID(retry.reset());
            DADUR_TRY_VOID(retry.bind(1, std::string_view(retry_text)));
            DADUR_TRY_VOID(retry.bind(2, std::string_view(row.queue_id)));
            DADUR_TRY(run(conn, retry));
          }
          ++count;
        }
        return count;
      };
      auto count = sweep();
      if (!count) return std::unexpected(backend_error(OP, count.error()));
      return *count;
    });
  });
}

Result<std::uint64_t> SqliteOutboundQueue::sweep_ttl_expired() const {
  constexpr std::string_view OP = "sweep_ttl_expired";
  const Instant now = clock_();
  const std::string now_text = outbound_time_text(now);

  return backend_->with_connection([&](Connection& conn) {
    return immediate_transaction(conn, OP, [&]() -> Result<std::uint64_t> {
      auto sweep = [&]() -> Read<std::uint64_t> {
        std::vector<std::string> expired;
        {
          // The same coarse pre-filter on the age; the exact test is made here.
          auto select = DADUR_TRY(conn.prepare(
              "SELECT queue_id, enqueued_at, ttl_seconds FROM edge_outbound_queue "
              "WHERE status NOT IN ('delivered', 'abandoned') "
              "AND (unixepoch(enqueued_at) IS NULL OR unixepoch(enqueued_at) + ttl_seconds <= unixepoch(?1))"));
          DADUR_TRY_VOID(select.bind(1, std::string_view(now_text)));
          while (DADUR_TRY(select.step())) {
            const Columns c(select);
            std::string id = DADUR_TRY(c.text("queue_id"));
            const Instant enqueued_at = DADUR_TRY(c.time("enqueued_at"));
            const std::int64_t ttl_seconds = DADUR_TRY(c.i64("ttl_seconds"));
            if (ob::longer_than(enqueued_at, now, ttl_seconds)) expired.push_back(std::move(id));
          }
        }
        auto update = DADUR_TRY(conn.prepare(
            "UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, abandoned_reason = 'ttl_expired', "
            "claimed_until = NULL, claimed_by = NULL WHERE queue_id = ?2"));
        for (const std::string& id : expired) {
          DADUR_TRY_VOID(update.reset());
          DADUR_TRY_VOID(update.bind(1, std::string_view(now_text)));
          DADUR_TRY_VOID(update.bind(2, std::string_view(id)));
          DADUR_TRY(run(conn, update));
        }
        return static_cast<std::uint64_t>(expired.size());
      };
      auto count = sweep();
      if (!count) return std::unexpected(backend_error(OP, count.error()));
      return *count;
    });
  });
}

Result<std::optional<OutboundRow>> SqliteOutboundQueue::outbound_status(std::string_view queue_id) const {
  const std::string sql = fmt::format("{} WHERE queue_id = ?1", SELECT_ROW);
  auto row = backend_->with_connection([&](Connection& conn) -> Read<std::optional<OutboundRow>> {
    auto stmt = DADUR_TRY(conn.prepare(sql));
    DADUR_TRY_VOID(stmt.bind(1, queue_id));
    return read_optional_row(stmt);
  });
  if (!row) return std::unexpected(backend_error("outbound_status", row.error()));
  return std::move(*row);
}

Result<std::vector<OutboundRow>> SqliteOutboundQueue::list_outbound(const ob::OutboundFilter& filter,
                                                                    std::int64_t limit) const {
  std::vector<std::string> conditions{"1=1"};
  std::vector<Value> params;
  auto add = [&](std::string_view column_test, Value value) {
    params.push_back(std::move(value));
    conditions.push_back(fmt::format("{}{}", column_test, params.size()));
  };
  if (filter.status) add("status = ?", std::string(ob::types::to_string(*filter.status)));
  if (filter.destination_key_id) add("destination_key_id = ?", *filter.destination_key_id);
  if (filter.sender_key_id) add("sender_key_id = ?", *filter.sender_key_id);
  if (filter.message_type) add("message_type = ?", *filter.message_type);
  if (filter.enqueued_after) add("enqueued_at >= ?", outbound_time_text(*filter.enqueued_after));
  params.emplace_back(limit);
  const std::string sql = fmt::format("{} WHERE {} ORDER BY enqueued_at ASC LIMIT ?{}", SELECT_ROW,
                                      fmt::join(conditions, " AND "), params.size());

  auto rows = backend_->with_connection([&](Connection& conn) -> Read<std::vector<OutboundRow>> {
    auto stmt = DADUR_TRY(conn.prepare(sql));
    DADUR_TRY_VOID(bind_all(stmt, params));
    return read_all_rows(stmt);
  });
  if (!rows) return std::unexpected(backend_error("list_outbound", rows.error()));
  return std::move(*rows);
}

Result<void> SqliteOutboundQueue::cancel_outbound(std::string_view queue_id) const {
  const std::string now = outbound_time_text(clock_());
  auto changed = backend_->with_connection([&](Connection& conn) {
    return execute(conn,
                   "UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, "
                   "abandoned_reason = 'operator_cancel', claimed_until = NULL, claimed_by = NULL "
                   "WHERE queue_id = ?2 AND status NOT IN ('delivered', 'abandoned')",
                   {now, std::string(queue_id)});
  });
  if (!changed) return std::unexpected(backend_error("cancel_outbound", changed.error()));
  return {};
}

Result<void> SqliteOutboundQueue::replay_abandoned(std::string_view queue_id) const {
  const std::string now = outbound_time_text(clock_());
  auto changed = backend_->with_connection([&](Connection& conn) {
    return execute(conn,
                   "UPDATE edge_outbound_queue SET status = 'pending', attempt_count = 0, next_attempt_after = ?1, "
                   "abandoned_at = NULL, abandoned_reason = NULL, last_error_class = NULL, last_error_detail = NULL "
                   "WHERE queue_id = ?2 AND status = 'abandoned'",
                   {now, std::string(queue_id)});
  });
  if (!changed) return std::unexpected(backend_error("replay_abandoned", changed.error()));
  if (*changed == 0) return std::unexpected(not_in(queue_id, "abandoned"));
  return {};
}

}  // namespace dadur_persist::store::sqlite
