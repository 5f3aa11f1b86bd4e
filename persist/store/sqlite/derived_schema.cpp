#include "persist/store/sqlite/derived_schema.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "base/src/result.hpp"

namespace dadur_persist::store::sqlite {

namespace {

namespace rfc3339 = dadur_base::rfc3339;
namespace json = dadur_base::json;
using derived::Error;
using derived::Result;
using namespace derived::types;

template <class T>
using Read = std::expected<T, SqliteError>;

std::string time_text(const rfc3339::Instant& at) {
  return rfc3339::format(at, rfc3339::Fraction::Auto, rfc3339::Zone::PlusZero);
}

Error step_failed(std::string_view step, const SqliteError& e) {
  return Error::backend(fmt::format("{}: {}", step, e.message));
}

// Column readers by position, with the column's name in the failure.
Read<std::string> text(const Statement& s, int c) {
  if (s.column_storage(c) != Storage::Text) {
    return std::unexpected(invalid_column_type(c, s.column_name(c), to_string(s.column_storage(c))));
  }
  return s.column_text(c);
}
Read<Bytes> blob(const Statement& s, int c) {
  if (s.column_storage(c) != Storage::Blob) {
    return std::unexpected(invalid_column_type(c, s.column_name(c), to_string(s.column_storage(c))));
  }
  return std::get<Bytes>(s.column_value(c));
}
Read<std::int64_t> integer(const Statement& s, int c) {
  if (s.column_storage(c) != Storage::Integer) {
    return std::unexpected(invalid_column_type(c, s.column_name(c), to_string(s.column_storage(c))));
  }
  return s.column_int64(c);
}
Read<double> real(const Statement& s, int c) {
  const Storage st = s.column_storage(c);
  if (st != Storage::Real && st != Storage::Integer) {
    return std::unexpected(invalid_column_type(c, s.column_name(c), to_string(st)));
  }
  return s.column_double(c);
}
Read<rfc3339::Instant> instant(const Statement& s, int c) {
  auto t = DADUR_TRY(text(s, c));
  auto at = parse_rfc3339(t);
  if (!at) {
    return std::unexpected(SqliteError{0, fmt::format("column {} ({}): invalid date-time {}: {}", c, s.column_name(c), t,
                                                      rfc3339::to_string(at.error()))});
  }
  return *at;
}
Read<json::Value> json_column(const Statement& s, int c) {
  auto t = DADUR_TRY(text(s, c));
  auto v = json::parse(t);
  if (!v) return std::unexpected(SqliteError{0, fmt::format("column {} ({}): {}", c, s.column_name(c), v.error().to_string())});
  return std::move(*v);
}
Read<std::int32_t> int32(const Statement& s, int c) {
  const auto v = DADUR_TRY(integer(s, c));
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(SqliteError{0, fmt::format("column {} ({}): {} out of range", c, s.column_name(c), v)});
  }
  return static_cast<std::int32_t>(v);
}

// ---- detection events ----

constexpr std::string_view EVENT_COLUMNS =
    "detection_id, trace_id, body_sha256, detector, severity, cohort_cell, conformity_variant, conformity_payload, "
    "duzi_core_version, ratchet_calibration_version, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts";

// The raw texts of a row: the vocabulary and the JSON are judged after the lock is released.
struct RawEvent {
  std::string detection_id, severity, variant, ts;
  DetectionEvent event;
};

Read<RawEvent> raw_event(const Statement& s) {
  RawEvent r;
  r.detection_id = DADUR_TRY(text(s, 0));
  r.event.trace_id = DADUR_TRY(text(s, 1));
  r.event.body_sha256 = DADUR_TRY(blob(s, 2));
  r.event.detector = DADUR_TRY(text(s, 3));
  r.severity = DADUR_TRY(text(s, 4));
  r.event.cohort_cell = DADUR_TRY(json_column(s, 5));
  r.variant = DADUR_TRY(text(s, 6));
  r.event.conformity_payload = DADUR_TRY(json_column(s, 7));
  r.event.duzi_core_version = DADUR_TRY(text(s, 8));
  r.event.ratchet_calibration_version = DADUR_TRY(int32(s, 9));
  r.event.canonical_bytes = DADUR_TRY(blob(s, 10));
  r.event.ed25519_sig = DADUR_TRY(blob(s, 11));
  r.event.ml_dsa_65_sig = DADUR_TRY(blob(s, 12));
  r.event.signing_key_id = DADUR_TRY(text(s, 13));
  r.ts = DADUR_TRY(text(s, 14));
  return r;
}

Result<DetectionEvent> finish_event(RawEvent raw) {
  auto id = federation::goal::parse_uuid(raw.detection_id);
  if (!id) return std::unexpected(Error::backend(fmt::format("get_detection_events row: detection_id {}: {}", raw.detection_id, id.error())));
  auto severity = severity_from_str(raw.severity);
  if (!severity) return std::unexpected(Error::backend("unknown severity in DB: " + raw.severity));
  auto variant = conformity_variant_from_str(raw.variant);
  if (!variant) return std::unexpected(Error::backend("unknown conformity_variant in DB: " + raw.variant));
  // A stored time that does not read is an error, never the time of the read.
  auto ts = parse_rfc3339(raw.ts);
  if (!ts) {
    return std::unexpected(Error::backend(fmt::format("ts decode: {}: {}", raw.ts, rfc3339::to_string(ts.error()))));
  }
  raw.event.ts = *ts;
  raw.event.detection_id = *id;
  raw.event.severity = *severity;
  raw.event.conformity_variant = *variant;
  return std::move(raw.event);
}

// ---- calibration bundles ----

constexpr std::string_view BUNDLE_COLUMNS =
    "ratchet_calibration_version, projection_version, calibrated_at, calibration_corpus_sha256, calibration_corpus_n, "
    "sample_size_gate, manifold_threshold_global, projection_metadata, cohort_centroids, is_current, canonical_bytes, "
    "ed25519_sig, ml_dsa_65_sig, signing_key_id, inserted_at";

Read<CalibrationBundle> bundle_row(const Statement& s) {
  CalibrationBundle b;
  b.ratchet_calibration_version = DADUR_TRY(int32(s, 0));
  b.projection_version = DADUR_TRY(text(s, 1));
  b.calibrated_at = DADUR_TRY(instant(s, 2));
  b.calibration_corpus_sha256 = DADUR_TRY(text(s, 3));
  b.calibration_corpus_n = DADUR_TRY(int32(s, 4));
  b.sample_size_gate = DADUR_TRY(int32(s, 5));
  b.manifold_threshold_global = static_cast<float>(DADUR_TRY(real(s, 6)));
  b.projection_metadata = DADUR_TRY(json_column(s, 7));
  b.cohort_centroids = DADUR_TRY(json_column(s, 8));
  b.is_current = DADUR_TRY(integer(s, 9)) != 0;
  b.canonical_bytes = DADUR_TRY(blob(s, 10));
  b.ed25519_sig = DADUR_TRY(blob(s, 11));
  b.ml_dsa_65_sig = DADUR_TRY(blob(s, 12));
  b.signing_key_id = DADUR_TRY(text(s, 13));
  b.inserted_at = DADUR_TRY(instant(s, 14));
  return b;
}

Result<std::optional<CalibrationBundle>> one_bundle(const SqliteBackend& backend, std::string_view where,
                                                   std::optional<std::int32_t> version, std::string_view operation) {
  return backend.with_connection([&](Connection& conn) -> Result<std::optional<CalibrationBundle>> {
    auto stmt = conn.prepare(fmt::format("SELECT {} FROM zuzadezuz_derived_calibration_bundles WHERE {}", BUNDLE_COLUMNS, where));
    if (!stmt) return std::unexpected(step_failed(fmt::format("{} prepare", operation), stmt.error()));
    if (version) {
      if (auto b = stmt->bind(1, static_cast<std::int64_t>(*version)); !b) {
        return std::unexpected(step_failed(fmt::format("{} query", operation), b.error()));
      }
    }
    auto row = stmt->step();
    if (!row) return std::unexpected(step_failed(fmt::format("{} query", operation), row.error()));
    if (!*row) return std::nullopt;
    auto bundle = bundle_row(*stmt);
    if (!bundle) return std::unexpected(step_failed(fmt::format("{} row", operation), bundle.error()));
    return std::move(*bundle);
  });
}

// The stored blob of one column by key, or none when the row is missing; a NULL blob reads as an
// empty optional inside (a tombstone).
Read<std::optional<std::optional<Bytes>>> stored_blob(Connection& conn, std::string_view sql,
                                                     const std::function<Read<void>(Statement&)>& bind) {
  auto stmt = DADUR_TRY(conn.prepare(sql));
  DADUR_TRY_VOID(bind(stmt));
  if (!DADUR_TRY(stmt.step())) return std::nullopt;
  if (stmt.column_is_null(0)) return std::optional<std::optional<Bytes>>(std::optional<Bytes>{});
  return std::optional<std::optional<Bytes>>(DADUR_TRY(blob(stmt, 0)));
}

}  // namespace

Result<void> SqliteDerivedSchema::put_detection_event(DetectionEvent e) const {
  if (auto ok = derived::check_detection_event_lengths(e); !ok) return ok;
  const std::string id = uuid_text(e.detection_id);
  const std::string cell = json::to_text(e.cohort_cell);
  const std::string payload = json::to_text(e.conformity_payload);
  const std::string ts = time_text(e.ts);
  return backend_->with_connection([&](Connection& conn) -> Result<void> {
    auto insert = [&]() -> Read<std::int64_t> {
      auto stmt = DADUR_TRY(conn.prepare(fmt::format(
          "INSERT INTO zuzadezuz_derived_detection_events ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
          "?12, ?13, ?14, ?15) ON CONFLICT (detection_id) DO NOTHING",
          EVENT_COLUMNS)));
      DADUR_TRY_VOID(stmt.bind(1, std::string_view(id)));
      DADUR_TRY_VOID(stmt.bind(2, std::string_view(e.trace_id)));
      DADUR_TRY_VOID(stmt.bind_blob(3, e.body_sha256));
      DADUR_TRY_VOID(stmt.bind(4, std::string_view(e.detector)));
      DADUR_TRY_VOID(stmt.bind(5, as_str(e.severity)));
      DADUR_TRY_VOID(stmt.bind(6, std::string_view(cell)));
      DADUR_TRY_VOID(stmt.bind(7, as_str(e.conformity_variant)));
      DADUR_TRY_VOID(stmt.bind(8, std::string_view(payload)));
      DADUR_TRY_VOID(stmt.bind(9, std::string_view(e.duzi_core_version)));
      DADUR_TRY_VOID(stmt.bind(10, static_cast<std::int64_t>(e.ratchet_calibration_version)));
      DADUR_TRY_VOID(stmt.bind_blob(11, e.canonical_bytes));
      DADUR_TRY_VOID(stmt.bind_blob(12, e.ed25519_sig));
      DADUR_TRY_VOID(stmt.bind_blob(13, e.ml_dsa_65_sig));
      DADUR_TRY_VOID(stmt.bind(14, std::string_view(e.signing_key_id)));
      DADUR_TRY_VOID(stmt.bind(15, std::string_view(ts)));
      DADUR_TRY(stmt.step());
      return conn.changes();
    };
    auto inserted = insert();
    if (!inserted) return std::unexpected(step_failed("insert detection_events", inserted.error()));
    if (*inserted == 1) return {};
    auto stored = stored_blob(conn, "SELECT canonical_bytes FROM zuzadezuz_derived_detection_events WHERE detection_id = ?1",
                              [&](Statement& s) { return s.bind(1, std::string_view(id)); });
    if (!stored) return std::unexpected(step_failed("detection conflict check", stored.error()));
    if (!*stored) return {};
    if (!**stored) return std::unexpected(derived::tombstoned_detection(e.detection_id));
    if (***stored != e.canonical_bytes) return std::unexpected(derived::detection_conflict(e.detection_id));
    return {};
  });
}

Result<std::vector<DetectionEvent>> SqliteDerivedSchema::get_detection_events(EventFilter f) const {
  // Tombstones of erased traces (erased_at set, their trace and bytes cleared) are not events.
  std::string sql = fmt::format("SELECT {} FROM zuzadezuz_derived_detection_events WHERE erased_at IS NULL", EVENT_COLUMNS);
  std::vector<std::string> params;
  if (f.trace_id) {
    params.push_back(*f.trace_id);
    sql += fmt::format(" AND trace_id = ?{}", params.size());
  }
  if (f.detector) {
    params.push_back(*f.detector);
    sql += fmt::format(" AND detector = ?{}", params.size());
  }
  if (f.since) {
    params.push_back(time_text(*f.since));
    sql += fmt::format(" AND ts >= ?{}", params.size());
  }
  sql += fmt::format(" ORDER BY ts DESC LIMIT {}", derived::DETECTION_EVENT_LIMIT);
  auto raws = backend_->with_connection([&](Connection& conn) -> Result<std::vector<RawEvent>> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(step_failed("get_detection_events prepare", stmt.error()));
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (auto b = stmt->bind(static_cast<int>(i + 1), std::string_view(params[i])); !b) {
        return std::unexpected(step_failed("get_detection_events query", b.error()));
      }
    }
    std::vector<RawEvent> out;
    for (;;) {
      auto r = stmt->step();
      if (!r) return std::unexpected(step_failed("get_detection_events query", r.error()));
      if (!*r) break;
      auto raw = raw_event(*stmt);
      if (!raw) return std::unexpected(step_failed("get_detection_events row", raw.error()));
      out.push_back(std::move(*raw));
    }
    return out;
  });
  if (!raws) return std::unexpected(raws.error());
  std::vector<DetectionEvent> out;
  out.reserve(raws->size());
  for (auto& raw : *raws) out.push_back(DADUR_TRY(finish_event(std::move(raw))));
  return out;
}

Result<void> SqliteDerivedSchema::put_edge_detection_event(EdgeDetectionEvent e) const {
  const std::string observed = time_text(e.observed_at);
  const std::string evidence = json::to_text(e.evidence);
  return backend_->with_connection([&](Connection& conn) -> Result<void> {
    auto insert = [&]() -> Read<std::int64_t> {
      auto stmt = DADUR_TRY(conn.prepare(
          "INSERT INTO edge_detection_events (detection_id, tenant_id, detector_kind, subject_key_id, observed_at, "
          "evidence, severity, signature, signing_key_id, signature_verified, persist_row_hash) VALUES (?1, ?2, ?3, "
          "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT (detection_id) DO NOTHING"));
      const std::string_view texts[] = {e.detection_id, e.tenant_id, e.detector_kind, e.subject_key_id, observed,
                                        evidence,       e.severity,  e.signature,     e.signing_key_id};
      for (int i = 0; i < 9; ++i) DADUR_TRY_VOID(stmt.bind(i + 1, texts[i]));
      DADUR_TRY_VOID(stmt.bind(10, static_cast<std::int64_t>(e.signature_verified ? 1 : 0)));
      DADUR_TRY_VOID(stmt.bind(11, std::string_view(e.persist_row_hash)));
      DADUR_TRY(stmt.step());
      return conn.changes();
    };
    auto inserted = insert();
    if (!inserted) return std::unexpected(step_failed("insert edge_detection_events", inserted.error()));
    if (*inserted == 1) return {};
    auto check = [&]() -> Read<std::optional<std::string>> {
      auto stmt = DADUR_TRY(conn.prepare("SELECT persist_row_hash FROM edge_detection_events WHERE detection_id = ?1"));
      DADUR_TRY_VOID(stmt.bind(1, std::string_view(e.detection_id)));
      if (!DADUR_TRY(stmt.step())) return std::nullopt;
      return DADUR_TRY(text(stmt, 0));
    };
    auto stored = check();
    if (!stored) return std::unexpected(step_failed("conflict check", stored.error()));
    if (!*stored || **stored == e.persist_row_hash) return {};
    return std::unexpected(derived::edge_detection_conflict(e.detection_id));
  });
}

Result<std::vector<EdgeDetectionEvent>> SqliteDerivedSchema::get_edge_detection_events(EdgeEventFilter f) const {
  std::string sql =
      "SELECT detection_id, tenant_id, detector_kind, subject_key_id, observed_at, evidence, severity, signature, "
      "signing_key_id, signature_verified, persist_row_hash FROM edge_detection_events WHERE 1 = 1";
  std::vector<std::string> params;
  auto condition = [&](const std::optional<std::string>& value, std::string_view column, std::string_view op) {
    if (!value) return;
    params.push_back(*value);
    sql += fmt::format(" AND {} {} ?{}", column, op, params.size());
  };
  condition(f.tenant_id, "tenant_id", "=");
  condition(f.peer_key_id, "subject_key_id", "=");
  condition(f.event_type, "detector_kind", "=");
  if (f.recorded_after) condition(time_text(*f.recorded_after), "observed_at", ">");
  // SQLite takes a signed 64-bit limit: a larger one counts as the largest.
  const std::uint64_t limit = std::min<std::uint64_t>(f.limit.value_or(derived::types::DEFAULT_EDGE_EVENT_LIMIT),
                                                      std::numeric_limits<std::int64_t>::max());
  sql += fmt::format(" ORDER BY tenant_id ASC, observed_at ASC, detection_id ASC LIMIT {}", limit);
  return backend_->with_connection([&](Connection& conn) -> Result<std::vector<EdgeDetectionEvent>> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(step_failed("get_edge_detection_events prepare", stmt.error()));
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (auto b = stmt->bind(static_cast<int>(i + 1), std::string_view(params[i])); !b) {
        return std::unexpected(step_failed("get_edge_detection_events query", b.error()));
      }
    }
    std::vector<EdgeDetectionEvent> out;
    for (;;) {
      auto r = stmt->step();
      if (!r) return std::unexpected(step_failed("get_edge_detection_events query", r.error()));
      if (!*r) break;
      auto row = [&]() -> Read<EdgeDetectionEvent> {
        EdgeDetectionEvent e;
        e.detection_id = DADUR_TRY(text(*stmt, 0));
        e.tenant_id = DADUR_TRY(text(*stmt, 1));
        e.detector_kind = DADUR_TRY(text(*stmt, 2));
        e.subject_key_id = DADUR_TRY(text(*stmt, 3));
        e.observed_at = DADUR_TRY(instant(*stmt, 4));
        e.evidence = DADUR_TRY(json_column(*stmt, 5));
        e.severity = DADUR_TRY(text(*stmt, 6));
        e.signature = DADUR_TRY(text(*stmt, 7));
        e.signing_key_id = DADUR_TRY(text(*stmt, 8));
        e.signature_verified = DADUR_TRY(integer(*stmt, 9)) != 0;
        e.persist_row_hash = DADUR_TRY(text(*stmt, 10));
        return e;
      }();
      if (!row) return std::unexpected(step_failed("get_edge_detection_events row", row.error()));
      out.push_back(std::move(*row));
    }
    return out;
  });
}

Result<void> SqliteDerivedSchema::put_calibration_bundle(CalibrationBundle b) const {
  if (auto ok = derived::check_calibration_bundle_lengths(b); !ok) return ok;
  const std::string calibrated = time_text(b.calibrated_at);
  const std::string inserted_at = time_text(b.inserted_at);
  const std::string metadata = json::to_text(b.projection_metadata);
  const std::string centroids = json::to_text(b.cohort_centroids);
  return backend_->with_connection([&](Connection& conn) -> Result<void> {
    if (auto begun = conn.execute_batch("BEGIN DEFERRED"); !begun) return std::unexpected(step_failed("begin tx", begun.error()));
    auto body = [&]() -> Result<void> {
      auto stored = stored_blob(
          conn, "SELECT canonical_bytes FROM zuzadezuz_derived_calibration_bundles WHERE ratchet_calibration_version = ?1",
          [&](Statement& s) { return s.bind(1, static_cast<std::int64_t>(b.ratchet_calibration_version)); });
      if (!stored) return std::unexpected(step_failed("bundle conflict check", stored.error()));
      if (*stored) {
        // Already stored: the same bytes change nothing, other bytes are a conflict.
        if (**stored && ***stored == b.canonical_bytes) return {};
        return std::unexpected(derived::bundle_conflict(b.ratchet_calibration_version));
      }
      if (b.is_current) {
        if (auto cleared = conn.execute_batch(
                "UPDATE zuzadezuz_derived_calibration_bundles SET is_current = 0 WHERE is_current = 1");
            !cleared) {
          return std::unexpected(step_failed("clear prior current", cleared.error()));
        }
      }
      auto insert = [&]() -> Read<void> {
        auto stmt = DADUR_TRY(conn.prepare(fmt::format(
            "INSERT INTO zuzadezuz_derived_calibration_bundles ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
            "?11, ?12, ?13, ?14, ?15) ON CONFLICT (ratchet_calibration_version) DO NOTHING",
            BUNDLE_COLUMNS)));
        DADUR_TRY_VOID(stmt.bind(1, static_cast<std::int64_t>(b.ratchet_calibration_version)));
        DADUR_TRY_VOID(stmt.bind(2, std::string_view(b.projection_version)));
        DADUR_TRY_VOID(stmt.bind(3, std::string_view(calibrated)));
        DADUR_TRY_VOID(stmt.bind(4, std::string_view(b.calibration_corpus_sha256)));
        DADUR_TRY_VOID(stmt.bind(5, static_cast<std::int64_t>(b.calibration_corpus_n)));
        DADUR_TRY_VOID(stmt.bind(6, static_cast<std::int64_t>(b.sample_size_gate)));
        DADUR_TRY_VOID(stmt.bind(7, static_cast<double>(b.manifold_threshold_global)));
        DADUR_TRY_VOID(stmt.bind(8, std::string_view(metadata)));
        DADUR_TRY_VOID(stmt.bind(9, std::string_view(centroids)));
        DADUR_TRY_VOID(stmt.bind(10, static_cast<std::int64_t>(b.is_current ? 1 : 0)));
        DADUR_TRY_VOID(stmt.bind_blob(11, b.canonical_bytes));
        DADUR_TRY_VOID(stmt.bind_blob(12, b.ed25519_sig));
        DADUR_TRY_VOID(stmt.bind_blob(13, b.ml_dsa_65_sig));
        DADUR_TRY_VOID(stmt.bind(14, std::string_view(b.signing_key_id)));
        DADUR_TRY_VOID(stmt.bind(15, std::string_view(inserted_at)));
        DADUR_TRY(stmt.step());
        return {};
      };
      if (auto ok = insert(); !ok) return std::unexpected(step_failed("insert calibration_bundles", ok.error()));
      return {};
    };
    auto result = body();
    if (!result) {
      (void)conn.execute_batch("ROLLBACK");
      return result;
    }
    if (auto committed = conn.execute_batch("COMMIT"); !committed) {
      (void)conn.execute_batch("ROLLBACK");
      return std::unexpected(step_failed("commit tx", committed.error()));
    }
    return {};
  });
}

Result<std::optional<CalibrationBundle>> SqliteDerivedSchema::get_current_calibration_bundle() const {
  return one_bundle(*backend_, "is_current = 1 LIMIT 1", std::nullopt, "get_current_calibration_bundle");
}

Result<std::optional<CalibrationBundle>> SqliteDerivedSchema::get_calibration_bundle_by_version(std::int32_t version) const {
  return one_bundle(*backend_, "ratchet_calibration_version = ?1", version, "get_calibration_bundle_by_version");
}

}  // namespace dadur_persist::store::sqlite
