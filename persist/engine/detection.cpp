#include "persist/engine/detection.hpp"

#include <fmt/format.h>

#include "base/src/hex.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "persist/engine/engine.hpp"
#include "persist/store/async.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/store/sqlite.hpp"

namespace dadur_persist::derived::types {

std::string uuid_text(const std::array<std::uint8_t, 16>& id) {
  const auto h = dadur_base::hex::encode(id);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return std::nullopt;
  std::string hex;
  for (char c : text) {
    if (c != '-') hex += c;
  }
  std::array<std::uint8_t, 16> out{};
  if (!dadur_base::hex::decode_into(hex, out)) return std::nullopt;
  return out;
}

}  // namespace dadur_persist::derived::types

namespace dadur_persist::engine {

using derived::Error;
using derived::types::DetectionEvent;
using derived::types::EventFilter;
namespace sq = store::sqlite;
namespace pg = store::postgres;
namespace rfc3339 = dadur_base::rfc3339;

namespace {

constexpr std::string_view kColumns =
    "detection_id, trace_id, body_sha256, detector, severity, cohort_cell, conformity_variant, conformity_payload, "
    "duzi_core_version, ratchet_calibration_version, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts";

struct Raw {
  std::string detection_id, trace_id, detector, severity, cohort_cell, conformity_variant, conformity_payload,
      duzi_core_version, signing_key_id, ts_text;
  dadur_base::Bytes body_sha256, canonical_bytes, ed25519_sig, ml_dsa_65_sig;
  std::int64_t ratchet_calibration_version = 0;
  std::optional<rfc3339::Instant> ts;  // already read (PostgreSQL)
};

std::expected<derived::types::Severity, Error> severity_of(const std::string& s) {
  if (s == "info") return derived::types::Severity::Info;
  if (s == "warning") return derived::types::Severity::Warning;
  if (s == "critical") return derived::types::Severity::Critical;
  return std::unexpected(Error::backend("unknown severity in DB: " + s));
}

std::expected<derived::types::ConformityVariant, Error> variant_of(const std::string& s) {
  if (s == "numeric") return derived::types::ConformityVariant::Numeric;
  if (s == "indeterminate") return derived::types::ConformityVariant::Indeterminate;
  if (s == "unavailable") return derived::types::ConformityVariant::Unavailable;
  return std::unexpected(Error::backend("unknown conformity_variant in DB: " + s));
}

std::expected<DetectionEvent, Error> convert(Raw raw) {
  DetectionEvent e;
  auto id = derived::types::parse_uuid(raw.detection_id);
  if (!id) return std::unexpected(Error::backend("detection_id not a UUID: " + raw.detection_id));
  e.detection_id = *id;
  e.trace_id = std::move(raw.trace_id);
  e.body_sha256 = std::move(raw.body_sha256);
  e.detector = std::move(raw.detector);
  auto sev = severity_of(raw.severity);
  if (!sev) return std::unexpected(sev.error());
  e.severity = *sev;
  auto cell = dadur_base::json::parse(raw.cohort_cell);
  if (!cell) return std::unexpected(Error::backend("cohort_cell decode: " + cell.error().to_string()));
  e.cohort_cell = std::move(*cell);
  auto var = variant_of(raw.conformity_variant);
  if (!var) return std::unexpected(var.error());
  e.conformity_variant = *var;
  auto payload = dadur_base::json::parse(raw.conformity_payload);
  if (!payload) return std::unexpected(Error::backend("conformity_payload decode: " + payload.error().to_string()));
  e.conformity_payload = std::move(*payload);
  e.duzi_core_version = std::move(raw.duzi_core_version);
  e.ratchet_calibration_version = raw.ratchet_calibration_version;
  e.canonical_bytes = std::move(raw.canonical_bytes);
  e.ed25519_sig = std::move(raw.ed25519_sig);
  e.ml_dsa_65_sig = std::move(raw.ml_dsa_65_sig);
  e.signing_key_id = std::move(raw.signing_key_id);
  if (raw.ts) {
    e.ts = *raw.ts;
  } else {
    // A stored time that does not read is an error, never the time of the read.
    auto ts = sq::parse_rfc3339(raw.ts_text);
    if (!ts) return std::unexpected(Error::backend(fmt::format("ts decode: {}: {}", raw.ts_text, rfc3339::to_string(ts.error()))));
    e.ts = *ts;
  }
  return e;
}

std::expected<Raw, sq::SqliteError> sqlite_raw(const sq::Statement& s) {
  Raw r;
  auto text = [&](int c, std::string& out) -> std::expected<void, sq::SqliteError> {
    if (s.column_storage(c) != sq::Storage::Text) {
      return std::unexpected(sq::invalid_column_type(c, s.column_name(c), sq::to_string(s.column_storage(c))));
    }
    out = s.column_text(c);
    return {};
  };
  auto blob = [&](int c, dadur_base::Bytes& out) -> std::expected<void, sq::SqliteError> {
    if (s.column_storage(c) != sq::Storage::Blob) {
      return std::unexpected(sq::invalid_column_type(c, s.column_name(c), sq::to_string(s.column_storage(c))));
    }
    out = std::get<dadur_base::Bytes>(s.column_value(c));
    return {};
  };
  std::expected<void, sq::SqliteError> ok;
  if (ok) ok = text(0, r.detection_id);
  if (ok) ok = text(1, r.trace_id);
  if (ok) ok = blob(2, r.body_sha256);
  if (ok) ok = text(3, r.detector);
  if (ok) ok = text(4, r.severity);
  if (ok) ok = text(5, r.cohort_cell);
  if (ok) ok = text(6, r.conformity_variant);
  if (ok) ok = text(7, r.conformity_payload);
  if (ok) ok = text(8, r.duzi_core_version);
  if (ok && s.column_storage(9) != sq::Storage::Integer) {
    ok = std::unexpected(sq::invalid_column_type(9, s.column_name(9), sq::to_string(s.column_storage(9))));
  }
  if (ok) r.ratchet_calibration_version = s.column_int64(9);
  if (ok) ok = blob(10, r.canonical_bytes);
  if (ok) ok = blob(11, r.ed25519_sig);
  if (ok) ok = blob(12, r.ml_dsa_65_sig);
  if (ok) ok = text(13, r.signing_key_id);
  if (ok) ok = text(14, r.ts_text);
  if (!ok) return std::unexpected(ok.error());
  return r;
}

std::expected<std::vector<DetectionEvent>, Error> list_sqlite(const sq::SqliteBackend& backend, const EventFilter& f) {
  // Tombstones of erased traces (erased_at set, their trace and body cleared) are not events.
  std::string sql =
      fmt::format("SELECT {} FROM zuzadezuz_derived_detection_events WHERE 1 = 1 AND erased_at IS NULL", kColumns);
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
    params.push_back(rfc3339::format(*f.since, rfc3339::Fraction::Auto, rfc3339::Zone::PlusZero));
    sql += fmt::format(" AND ts >= ?{}", params.size());
  }
  sql += " ORDER BY ts DESC LIMIT 1000";
  return backend.with_connection([&](sq::Connection& conn) -> std::expected<std::vector<DetectionEvent>, Error> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(Error::backend("get_detection_events prepare: " + stmt.error().message));
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (auto b = stmt->bind(static_cast<int>(i + 1), std::string_view(params[i])); !b) {
        return std::unexpected(Error::backend("get_detection_events query: " + b.error().message));
      }
    }
    std::vector<Raw> raws;
    for (;;) {
      auto r = stmt->step();
      if (!r) return std::unexpected(Error::backend("get_detection_events query: " + r.error().message));
      if (!*r) break;
      auto raw = sqlite_raw(*stmt);
      if (!raw) return std::unexpected(Error::backend("get_detection_events row: " + raw.error().message));
      raws.push_back(std::move(*raw));
    }
    std::vector<DetectionEvent> out;
    for (auto& raw : raws) {
      auto e = convert(std::move(raw));
      if (!e) return std::unexpected(e.error());
      out.push_back(std::move(*e));
    }
    return out;
  });
}

std::expected<std::vector<DetectionEvent>, Error> list_postgres(const pg::PostgresBackend& backend, const EventFilter& f) {
  std::string sql =
      "SELECT detection_id::text AS detection_id, trace_id, body_sha256, detector, severity, cohort_cell, "
      "conformity_variant, conformity_payload, duzi_core_version, ratchet_calibration_version::BIGINT AS "
      "ratchet_calibration_version, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts FROM "
      "zuzadezuz_derived.detection_events WHERE 1 = 1 AND erased_at IS NULL";
  std::vector<pg::Param> params;
  if (f.trace_id) {
    params.push_back(pg::Param::text(*f.trace_id));
    sql += fmt::format(" AND trace_id = ${}", params.size());
  }
  if (f.detector) {
    params.push_back(pg::Param::text(*f.detector));
    sql += fmt::format(" AND detector = ${}", params.size());
  }
  if (f.since) {
    params.push_back(pg::Param::timestamptz(*f.since));
    sql += fmt::format(" AND ts >= ${}", params.size());
  }
  sql += " ORDER BY ts DESC LIMIT 1000";
  auto client = backend.get_client();
  if (!client) return std::unexpected(Error::backend(client.error().to_string().substr(std::string_view("backend: ").size())));
  auto rows = (*client)->query(sql, params);
  if (!rows) return std::unexpected(Error::backend("select detection_events: " + rows.error().message));
  std::vector<DetectionEvent> out;
  auto err = [](std::string m) { return Error::backend(std::move(m)); };
  for (int i = 0; i < rows->size(); ++i) {
    const auto row = rows->row(i);
    Raw raw;
    auto read = [&](auto& field, const char* column) -> std::expected<void, Error> {
      using T = std::decay_t<decltype(field)>;
      auto v = pg::safe_get_with<T>(row, column, err);
      if (!v) return std::unexpected(v.error());
      field = std::move(*v);
      return {};
    };
    dadur_base::json::Value cell, payload;
    rfc3339::Instant ts;
    std::expected<void, Error> ok;
    if (ok) ok = read(raw.detection_id, "detection_id");
    if (ok) ok = read(raw.trace_id, "trace_id");
    if (ok) ok = read(raw.body_sha256, "body_sha256");
    if (ok) ok = read(raw.detector, "detector");
    if (ok) ok = read(raw.severity, "severity");
    if (ok) ok = read(cell, "cohort_cell");
    if (ok) ok = read(raw.conformity_variant, "conformity_variant");
    if (ok) ok = read(payload, "conformity_payload");
    if (ok) ok = read(raw.duzi_core_version, "duzi_core_version");
    if (ok) ok = read(raw.ratchet_calibration_version, "ratchet_calibration_version");
    if (ok) ok = read(raw.canonical_bytes, "canonical_bytes");
    if (ok) ok = read(raw.ed25519_sig, "ed25519_sig");
    if (ok) ok = read(raw.ml_dsa_65_sig, "ml_dsa_65_sig");
    if (ok) ok = read(raw.signing_key_id, "signing_key_id");
    if (ok) ok = read(ts, "ts");
    if (!ok) return std::unexpected(Error::backend("error retrieving column " + ok.error().text()));
    raw.cohort_cell = dadur_base::json::to_text(cell);
    raw.conformity_payload = dadur_base::json::to_text(payload);
    raw.ts = ts;
    auto e = convert(std::move(raw));
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace

Task<std::expected<std::vector<DetectionEvent>, Error>> Engine::get_detection_events(EventFilter filter) const {
  const BackendDispatch backend = backend_;
  co_return co_await store::run_blocking(blocking_pool(), [&]() -> std::expected<std::vector<DetectionEvent>, Error> {
    if (const auto* s = backend.sqlite()) return list_sqlite(*s, filter);
    return list_postgres(*backend.postgres(), filter);
  });
}

}  // namespace dadur_persist::engine
