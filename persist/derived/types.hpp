// The derived records: detection events of the trace-scoring component, the edge's detection
// events about suspect peer keys, calibration bundles, and the filters of their listings. JSON:
// one compact object, keys in declaration order, every field always written; read from that
// object (or an array of every field in order), all fields required. Byte strings are arrays of
// integers 0 to 255, date-times RFC 3339 in UTC with "Z" (any offset read), JSON values as given
// (object members in ascending order). The record enforces no lengths; the store does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/src/bytes.hpp"
#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"
#include "base/src/json/value.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/federation/goal.hpp"

namespace dadur_persist::derived::types {

using dadur_base::Bytes;
using dadur_base::rfc3339::Instant;
using Uuid = federation::goal::Uuid;

enum class DetectionSeverity : std::uint8_t { Info, Warning, Critical };
enum class ConformityVariant : std::uint8_t { Numeric, Indeterminate, Unavailable };

inline auto json_enum(dadur_base::json::Tag<DetectionSeverity>) {
  return dadur_base::json::enumeration<DetectionSeverity>(std::array<std::string_view, 3>{"info", "warning", "critical"});
}
inline auto json_enum(dadur_base::json::Tag<ConformityVariant>) {
  return dadur_base::json::enumeration<ConformityVariant>(
      std::array<std::string_view, 3>{"numeric", "indeterminate", "unavailable"});
}

// The text forms ("info", "warning", "critical"; "numeric", "indeterminate", "unavailable"),
// also the stored column values; none for any other text.
std::string_view as_str(DetectionSeverity severity);
std::string_view as_str(ConformityVariant variant);
std::optional<DetectionSeverity> severity_from_str(std::string_view text);
std::optional<ConformityVariant> conformity_variant_from_str(std::string_view text);

// A detection id: a JSON string in one of the four UUID text forms (32 digits, hyphenated,
// braced, "urn:uuid:"), any case; "UUID parsing failed: {reason}" otherwise. Written as 36
// lowercase characters with hyphens.
struct DetectionIdCodec {
  static std::expected<Uuid, dadur_base::json::Error> read(dadur_base::json::Reader& r);
  static void write(std::string& out, const Uuid& id);
};
// The 36-character hyphenated lowercase form.
std::string uuid_text(const Uuid& id);

struct DetectionEvent {
  Uuid detection_id{};
  std::string trace_id;
  Bytes body_sha256;  // 32 bytes in the store
  std::string detector;
  DetectionSeverity severity = DetectionSeverity::Info;
  dadur_base::json::Value cohort_cell;
  ConformityVariant conformity_variant = ConformityVariant::Numeric;
  dadur_base::json::Value conformity_payload;
  std::string duzi_core_version;
  std::int32_t ratchet_calibration_version = 0;
  Bytes canonical_bytes;  // 1 to 1,048,576 bytes in the store
  Bytes ed25519_sig;      // 64 bytes in the store
  Bytes ml_dsa_65_sig;    // 3309 bytes in the store
  std::string signing_key_id;
  Instant ts;
  bool operator==(const DetectionEvent&) const = default;
};
inline auto json_record(dadur_base::json::Tag<DetectionEvent>) {
  using dadur_base::json::field;
  using E = DetectionEvent;
  return dadur_base::json::record<E>(
      "DetectionEvent", field("detection_id", &E::detection_id).with<DetectionIdCodec>(),
      field("trace_id", &E::trace_id), field("body_sha256", &E::body_sha256), field("detector", &E::detector),
      field("severity", &E::severity), field("cohort_cell", &E::cohort_cell),
      field("conformity_variant", &E::conformity_variant), field("conformity_payload", &E::conformity_payload),
      field("duzi_core_version", &E::duzi_core_version),
      field("ratchet_calibration_version", &E::ratchet_calibration_version),
      field("canonical_bytes", &E::canonical_bytes), field("ed25519_sig", &E::ed25519_sig),
      field("ml_dsa_65_sig", &E::ml_dsa_65_sig), field("signing_key_id", &E::signing_key_id), field("ts", &E::ts));
}

struct EdgeDetectionEvent {
  std::string detection_id;  // a UUID in text form, not validated by the record
  std::string tenant_id;
  std::string detector_kind;
  std::string subject_key_id;  // the suspect principal's key
  Instant observed_at;
  dadur_base::json::Value evidence;
  std::string severity;
  std::string signature;
  std::string signing_key_id;
  bool signature_verified = false;
  std::string persist_row_hash;
  bool operator==(const EdgeDetectionEvent&) const = default;
};
inline auto json_record(dadur_base::json::Tag<EdgeDetectionEvent>) {
  using dadur_base::json::field;
  using E = EdgeDetectionEvent;
  return dadur_base::json::record<E>(
      "EdgeDetectionEvent", field("detection_id", &E::detection_id), field("tenant_id", &E::tenant_id),
      field("detector_kind", &E::detector_kind), field("subject_key_id", &E::subject_key_id),
      field("observed_at", &E::observed_at), field("evidence", &E::evidence), field("severity", &E::severity),
      field("signature", &E::signature), field("signing_key_id", &E::signing_key_id),
      field("signature_verified", &E::signature_verified), field("persist_row_hash", &E::persist_row_hash));
}

struct CalibrationBundle {
  std::int32_t ratchet_calibration_version = 0;
  std::string projection_version;
  Instant calibrated_at;
  std::string calibration_corpus_sha256;
  std::int32_t calibration_corpus_n = 0;
  std::int32_t sample_size_gate = 0;
  float manifold_threshold_global = 0.0f;
  dadur_base::json::Value projection_metadata;
  dadur_base::json::Value cohort_centroids;
  bool is_current = false;
  Bytes canonical_bytes;
  Bytes ed25519_sig;
  Bytes ml_dsa_65_sig;
  std::string signing_key_id;
  Instant inserted_at;
  bool operator==(const CalibrationBundle&) const = default;
};
inline auto json_record(dadur_base::json::Tag<CalibrationBundle>) {
  using dadur_base::json::field;
  using B = CalibrationBundle;
  return dadur_base::json::record<B>(
      "CalibrationBundle", field("ratchet_calibration_version", &B::ratchet_calibration_version),
      field("projection_version", &B::projection_version), field("calibrated_at", &B::calibrated_at),
      field("calibration_corpus_sha256", &B::calibration_corpus_sha256),
      field("calibration_corpus_n", &B::calibration_corpus_n), field("sample_size_gate", &B::sample_size_gate),
      field("manifold_threshold_global", &B::manifold_threshold_global),
      field("projection_metadata", &B::projection_metadata), field("cohort_centroids", &B::cohort_centroids),
      field("is_current", &B::is_current), field("canonical_bytes", &B::canonical_bytes),
      field("ed25519_sig", &B::ed25519_sig), field("ml_dsa_65_sig", &B::ml_dsa_65_sig),
      field("signing_key_id", &B::signing_key_id), field("inserted_at", &B::inserted_at));
}

// Detection events: every set condition holds (exact, case-sensitive).
struct EventFilter {
  std::optional<std::string> trace_id;
  std::optional<std::string> detector;
  std::optional<Instant> since;  // ts at or after it
};

// The listing's default and ceiling of `limit` when the filter gives none: 1000.
inline constexpr std::uint64_t DEFAULT_EDGE_EVENT_LIMIT = 1000;

// Edge detection events: every set condition holds (exact, case-sensitive).
struct EdgeEventFilter {
  std::optional<std::string> tenant_id;
  std::optional<std::string> peer_key_id;   // subject_key_id
  std::optional<std::string> event_type;    // detector_kind
  std::optional<Instant> recorded_after;    // observed_at strictly after it
  std::optional<std::uint64_t> limit;       // 1000 when absent
};

}  // namespace dadur_persist::derived::types
