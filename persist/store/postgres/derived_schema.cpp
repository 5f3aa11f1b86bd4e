#include "persist/store/postgres/derived_schema.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/src/json/write.hpp"
#include "base/src/result.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/store/postgres/transaction.hpp"

namespace dadur_persist::store::postgres {

namespace {

namespace json = dadur_base::json;
using derived::Error;
using derived::Result;
using namespace derived::types;

Error failed(std::string_view step, std::string_view cause) { return Error::backend(fmt::format("{}: {}", step, cause)); }

Result<PooledClient> client_of(const PostgresBackend& backend) {
  auto client = backend.get_client();
  if (!client) {
    std::string text = client.error().to_string();
    if (text.starts_with("backend: ")) text.erase(0, 9);
    return std::unexpected(Error::backend(std::move(text)));
  }
  return std::move(*client);
}

auto as_backend = [](std::string text) { return Error::backend(std::move(text)); };

template <class T>
Result<T> col(const Row& row, const Column& column) {
  return safe_get_with<T>(row, column, as_backend);
}

Param uuid_param(const derived::types::Uuid& id) { return Param{oid::UUID, uuid_text(id), false}; }

derived::types::Uuid to_uuid(const postgres::Uuid& id) {
  derived::types::Uuid out{};
  std::memcpy(out.data, id.bytes.data(), 16);
  return out;
}

// ---- detection events ----

Result<DetectionEvent> event_row(const Row& row) {
  DetectionEvent e;
  e.detection_id = to_uuid(DADUR_TRY(col<postgres::Uuid>(row, "detection_id")));
  e.trace_id = DADUR_TRY(col<std::string>(row, "trace_id"));
  e.body_sha256 = DADUR_TRY(col<Bytes>(row, "body_sha256"));
  e.detector = DADUR_TRY(col<std::string>(row, "detector"));
  const auto severity = DADUR_TRY(col<std::string>(row, "severity"));
  e.cohort_cell = DADUR_TRY(col<json::Value>(row, "cohort_cell"));
  const auto variant = DADUR_TRY(col<std::string>(row, "conformity_variant"));
  e.conformity_payload = DADUR_TRY(col<json::Value>(row, "conformity_payload"));
  e.duzi_core_version = DADUR_TRY(col<std::string>(row, "duzi_core_version"));
  e.ratchet_calibration_version = DADUR_TRY(col<std::int32_t>(row, "ratchet_calibration_version"));
  e.canonical_bytes = DADUR_TRY(col<Bytes>(row, "canonical_bytes"));
  e.ed25519_sig = DADUR_TRY(col<Bytes>(row, "ed25519_sig"));
  e.ml_dsa_65_sig = DADUR_TRY(col<Bytes>(row, "ml_dsa_65_sig"));
  e.signing_key_id = DADUR_TRY(col<std::string>(row, "signing_key_id"));
  e.ts = DADUR_TRY(col<Instant>(row, "ts"));
  auto s = severity_from_str(severity);
  if (!s) return std::unexpected(Error::backend("unknown severity in DB: " + severity));
  auto v = conformity_variant_from_str(variant);
  if (!v) return std::unexpected(Error::backend("unknown conformity_variant in DB: " + variant));
  e.severity = *s;
  e.conformity_variant = *v;
  return e;
}

// ---- calibration bundles ----

constexpr std::string_view BUNDLE_SELECT =
    "SELECT ratchet_calibration_version, projection_version, calibrated_at, calibration_corpus_sha256, "
    "calibration_corpus_n, sample_size_gate, manifold_threshold_global::float8 AS manifold_threshold_global, "
    "projection_metadata, cohort_centroids, is_current, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, "
    "inserted_at FROM zuzadezuz_derived.calibration_bundles";

Result<CalibrationBundle> bundle_row(const Row& row) {
  CalibrationBundle b;
  b.ratchet_calibration_version = DADUR_TRY(col<std::int32_t>(row, "ratchet_calibration_version"));
  b.projection_version = DADUR_TRY(col<std::string>(row, "projection_version"));
  b.calibrated_at = DADUR_TRY(col<Instant>(row, "calibrated_at"));
  b.calibration_corpus_sha256 = DADUR_TRY(col<std::string>(row, "calibration_corpus_sha256"));
  b.calibration_corpus_n = DADUR_TRY(col<std::int32_t>(row, "calibration_corpus_n"));
  b.sample_size_gate = DADUR_TRY(col<std::int32_t>(row, "sample_size_gate"));
  b.manifold_threshold_global = static_cast<float>(DADUR_TRY(col<double>(row, "manifold_threshold_global")));
  b.projection_metadata = DADUR_TRY(col<json::Value>(row, "projection_metadata"));
  b.cohort_centroids = DADUR_TRY(col<json::Value>(row, "cohort_centroids"));
  b.is_current = DADUR_TRY(col<bool>(row, "is_current"));
  b.canonical_bytes = DADUR_TRY(col<Bytes>(row, "canonical_bytes"));
  b.ed25519_sig = DADUR_TRY(col<Bytes>(row, "ed25519_sig"));
  b.ml_dsa_65_sig = DADUR_TRY(col<Bytes>(row, "ml_dsa_65_sig"));
  b.signing_key_id = DADUR_TRY(col<std::string>(row, "signing_key_id"));
  b.inserted_at = DADUR_TRY(col<Instant>(row, "inserted_at"));
  return b;
}

Result<std::optional<CalibrationBundle>> one_bundle(const PostgresBackend& backend, std::string_view where,
                                                   std::span<const Param> params, std::string_view step) {
  auto client = DADUR_TRY(client_of(backend));
  auto rows = client->query(fmt::format("{} WHERE {}", BUNDLE_SELECT, where), params);
  if (!rows) return std::unexpected(failed(step, rows.error().message));
  if (rows->empty()) return std::nullopt;
  return DADUR_TRY(bundle_row(rows->row(0)));
}

}  // namespace

Result<void> PostgresDerivedSchema::put_detection_event(DetectionEvent e) const {
  if (auto ok = derived::check_detection_event_lengths(e); !ok) return ok;
  auto client = DADUR_TRY(client_of(*backend_));
  const Param id = uuid_param(e.detection_id);
  auto inserted = client->execute(
      "INSERT INTO zuzadezuz_derived.detection_events (detection_id, trace_id, body_sha256, detector, severity, "
      "cohort_cell, conformity_variant, conformity_payload, duzi_core_version, ratchet_calibration_version, "
      "canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
      "$10, $11, $12, $13, $14, $15) ON CONFLICT (detection_id) DO NOTHING",
      {id, Param::text(e.trace_id), Param::bytea(e.body_sha256), Param::text(e.detector),
       Param::text(as_str(e.severity)), Param::jsonb(json::to_text(e.cohort_cell)),
       Param::text(as_str(e.conformity_variant)), Param::jsonb(json::to_text(e.conformity_payload)),
       Param::text(e.duzi_core_version), Param::int4(e.ratchet_calibration_version), Param::bytea(e.canonical_bytes),
       Param::bytea(e.ed25519_sig), Param::bytea(e.ml_dsa_65_sig), Param::text(e.signing_key_id),
       Param::timestamptz(e.ts)});
  if (!inserted) return std::unexpected(failed("insert detection_events", inserted.error().message));
  if (*inserted == 1) return {};
  auto rows = client->query(
      "SELECT canonical_bytes, erased_at IS NOT NULL AS erased FROM zuzadezuz_derived.detection_events WHERE "
      "detection_id = $1",
      {id});
  if (!rows) return std::unexpected(failed("conflict check", rows.error().message));
  if (rows->empty()) return {};
  const auto stored = DADUR_TRY(col<std::optional<Bytes>>(rows->row(0), "canonical_bytes"));
  if (!stored || DADUR_TRY(col<bool>(rows->row(0), "erased"))) {
    return std::unexpected(derived::tombstoned_detection(e.detection_id));
  }
  if (*stored != e.canonical_bytes) return std::unexpected(derived::detection_conflict(e.detection_id));
  return {};
}

Result<std::vector<DetectionEvent>> PostgresDerivedSchema::get_detection_events(EventFilter f) const {
  // Tombstones of erased traces (erased_at set, their trace and bytes cleared) are not events.
  std::string sql =
      "SELECT detection_id, trace_id, body_sha256, detector, severity, cohort_cell, conformity_variant, "
      "conformity_payload, duzi_core_version, ratchet_calibration_version, canonical_bytes, ed25519_sig, "
      "ml_dsa_65_sig, signing_key_id, ts FROM zuzadezuz_derived.detection_events WHERE erased_at IS NULL";
  std::vector<Param> params;
  if (f.trace_id) {
    params.push_back(Param::text(*f.trace_id));
    sql += fmt::format(" AND trace_id = ${}", params.size());
  }
  if (f.detector) {
    params.push_back(Param::text(*f.detector));
    sql += fmt::format(" AND detector = ${}", params.size());
  }
  if (f.since) {
    params.push_back(Param::timestamptz(*f.since));
    sql += fmt::format(" AND ts >= ${}", params.size());
  }
  sql += fmt::format(" ORDER BY ts DESC LIMIT {}", derived::DETECTION_EVENT_LIMIT);
  auto client = DADUR_TRY(client_of(*backend_));
  auto rows = client->query(sql, params);
  if (!rows) return std::unexpected(failed("select detection_events", rows.error().message));
  std::vector<DetectionEvent> out;
  out.reserve(rows->size());
  for (int i = 0; i < rows->size(); ++i) out.push_back(DADUR_TRY(event_row(rows->row(i))));
  return out;
}

Result<void> PostgresDerivedSchema::put_edge_detection_event(EdgeDetectionEvent e) const {
  auto uuid = federation::goal::parse_uuid(e.detection_id);
  if (!uuid) {
    return std::unexpected(Error::invalid_argument(
        fmt::format("detection_id must be a UUID (got {}): {}", e.detection_id, uuid.error())));
  }
  auto client = DADUR_TRY(client_of(*backend_));
  const Param id = uuid_param(*uuid);
  auto inserted = client->execute(
      "INSERT INTO zuzadezuz.edge_detection_events (detection_id, tenant_id, detector_kind, subject_key_id, "
      "observed_at, evidence, severity, signature, signing_key_id, signature_verified, persist_row_hash) VALUES ($1, "
      "$2, $3, $4, $5, $6, $7, $8, $9, $10, $11) ON CONFLICT (detection_id) DO NOTHING",
      {id, Param::text(e.tenant_id), Param::text(e.detector_kind), Param::text(e.subject_key_id),
       Param::timestamptz(e.observed_at), Param::jsonb(json::to_text(e.evidence)), Param::text(e.severity),
       Param::text(e.signature), Param::text(e.signing_key_id), Param::boolean(e.signature_verified),
       Param::text(e.persist_row_hash)});
  if (!inserted) return std::unexpected(failed("insert edge_detection_events", inserted.error().message));
  if (*inserted == 1) return {};
  auto rows = client->query("SELECT persist_row_hash FROM zuzadezuz.edge_detection_events WHERE detection_id = $1", {id});
  if (!rows) return std::unexpected(failed("conflict check", rows.error().message));
  if (rows->empty()) return {};
  if (DADUR_TRY(col<std::string>(rows->row(0), "persist_row_hash")) == e.persist_row_hash) return {};
  return std::unexpected(derived::edge_detection_conflict(e.detection_id));
}

Result<std::vector<EdgeDetectionEvent>> PostgresDerivedSchema::get_edge_detection_events(EdgeEventFilter f) const {
  std::string sql =
      "SELECT detection_id::text AS detection_id, tenant_id, detector_kind, subject_key_id, observed_at, evidence, "
      "severity, signature, signing_key_id, signature_verified, persist_row_hash FROM zuzadezuz.edge_detection_events "
      "WHERE TRUE";
  std::vector<Param> params;
  auto condition = [&](const std::optional<std::string>& value, std::string_view column) {
    if (!value) return;
    params.push_back(Param::text(*value));
    sql += fmt::format(" AND {} = ${}", column, params.size());
  };
  condition(f.tenant_id, "tenant_id");
  condition(f.peer_key_id, "subject_key_id");
  condition(f.event_type, "detector_kind");
  if (f.recorded_after) {
    params.push_back(Param::timestamptz(*f.recorded_after));
    sql += fmt::format(" AND observed_at > ${}", params.size());
  }
  const std::uint64_t limit = std::min<std::uint64_t>(f.limit.value_or(derived::types::DEFAULT_EDGE_EVENT_LIMIT),
                                                      std::numeric_limits<std::int64_t>::max());
  sql += fmt::format(" ORDER BY tenant_id ASC, observed_at ASC, detection_id ASC LIMIT {}", limit);
  auto client = DADUR_TRY(client_of(*backend_));
  auto rows = client->query(sql, params);
  if (!rows) return std::unexpected(failed("select edge_detection_events", rows.error().message));
  std::vector<EdgeDetectionEvent> out;
  out.reserve(rows->size());
  for (int i = 0; i < rows->size(); ++i) {
    const Row row = rows->row(i);
    EdgeDetectionEvent e;
    e.detection_id = DADUR_TRY(col<std::string>(row, "detection_id"));
    e.tenant_id = DADUR_TRY(col<std::string>(row, "tenant_id"));
    e.detector_kind = DADUR_TRY(col<std::string>(row, "detector_kind"));
    e.subject_key_id = DADUR_TRY(col<std::string>(row, "subject_key_id"));
    e.observed_at = DADUR_TRY(col<Instant>(row, "observed_at"));
    e.evidence = DADUR_TRY(col<json::Value>(row, "evidence"));
    e.severity = DADUR_TRY(col<std::string>(row, "severity"));
    e.signature = DADUR_TRY(col<std::string>(row, "signature"));
    e.signing_key_id = DADUR_TRY(col<std::string>(row, "signing_key_id"));
    e.signature_verified = DADUR_TRY(col<bool>(row, "signature_verified"));
    e.persist_row_hash = DADUR_TRY(col<std::string>(row, "persist_row_hash"));
    out.push_back(std::move(e));
  }
  return out;
}

Result<void> PostgresDerivedSchema::put_calibration_bundle(CalibrationBundle b) const {
  if (auto ok = derived::check_calibration_bundle_lengths(b); !ok) return ok;
  auto client = DADUR_TRY(client_of(*backend_));
  auto tx = Transaction::begin(*client);
  if (!tx) return std::unexpected(failed("begin tx", tx.error().message));
  const Param version = Param::int4(b.ratchet_calibration_version);
  // The stored bytes of this version, read under a row lock; the marks move only for a new one.
  auto stored = client->query(
      "SELECT canonical_bytes FROM zuzadezuz_derived.calibration_bundles WHERE ratchet_calibration_version = $1 FOR "
      "UPDATE",
      {version});
  if (!stored) return std::unexpected(failed("bundle conflict check", stored.error().message));
  if (!stored->empty()) {
    if (DADUR_TRY(col<Bytes>(stored->row(0), "canonical_bytes")) != b.canonical_bytes) {
      return std::unexpected(derived::bundle_conflict(b.ratchet_calibration_version));
    }
    if (auto done = tx->commit(); !done) return std::unexpected(failed("commit tx", done.error().message));
    return {};
  }
  if (b.is_current) {
    if (auto cleared = client->execute(
            "UPDATE zuzadezuz_derived.calibration_bundles SET is_current = FALSE WHERE is_current = TRUE");
        !cleared) {
      return std::unexpected(failed("clear prior current", cleared.error().message));
    }
  }
  auto inserted = client->execute(
      "INSERT INTO zuzadezuz_derived.calibration_bundles (ratchet_calibration_version, projection_version, "
      "calibrated_at, calibration_corpus_sha256, calibration_corpus_n, sample_size_gate, manifold_threshold_global, "
      "projection_metadata, cohort_centroids, is_current, canonical_bytes, ed25519_sig, ml_dsa_65_sig, "
      "signing_key_id, inserted_at) VALUES ($1, $2, $3, $4, $5, $6, $7::float8::real, $8, $9, $10, $11, $12, $13, "
      "$14, $15) ON CONFLICT (ratchet_calibration_version) DO NOTHING",
      {version, Param::text(b.projection_version), Param::timestamptz(b.calibrated_at),
       Param::text(b.calibration_corpus_sha256), Param::int4(b.calibration_corpus_n), Param::int4(b.sample_size_gate),
       Param::float8(static_cast<double>(b.manifold_threshold_global)), Param::jsonb(json::to_text(b.projection_metadata)),
       Param::jsonb(json::to_text(b.cohort_centroids)), Param::boolean(b.is_current), Param::bytea(b.canonical_bytes),
       Param::bytea(b.ed25519_sig), Param::bytea(b.ml_dsa_65_sig), Param::text(b.signing_key_id),
       Param::timestamptz(b.inserted_at)});
  if (!inserted) return std::unexpected(failed("insert calibration_bundles", inserted.error().message));
  if (*inserted == 0) {
    // Written by a concurrent put between the check and the insert: compare its bytes.
    auto again = client->query(
        "SELECT canonical_bytes FROM zuzadezuz_derived.calibration_bundles WHERE ratchet_calibration_version = $1",
        {version});
    if (!again) return std::unexpected(failed("bundle conflict check", again.error().message));
    if (!again->empty() && DADUR_TRY(col<Bytes>(again->row(0), "canonical_bytes")) != b.canonical_bytes) {
      return std::unexpected(derived::bundle_conflict(b.ratchet_calibration_version));
    }
  }
  if (auto done = tx->commit(); !done) return std::unexpected(failed("commit tx", done.error().message));
  return {};
}

Result<std::optional<CalibrationBundle>> PostgresDerivedSchema::get_current_calibration_bundle() const {
  return one_bundle(*backend_, "is_current = TRUE LIMIT 1", {}, "select current bundle");
}

Result<std::optional<CalibrationBundle>> PostgresDerivedSchema::get_calibration_bundle_by_version(
    std::int32_t version) const {
  const Param params[] = {Param::int4(version)};
  return one_bundle(*backend_, "ratchet_calibration_version = $1", params, "select bundle by version");
}

}  // namespace dadur_persist::store::postgres
