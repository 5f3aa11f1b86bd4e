// The derived-schema interface: how detection events, edge detection events and calibration
// bundles are written and read back, on either back end (persist/store/sqlite/derived_schema.hpp,
// persist/store/postgres/derived_schema.hpp).
//
// What every implementation promises:
// - validation before any write: a put that fails leaves the store as it was;
// - idempotent writes keyed by the record's identity: the same record again succeeds without a
//   change; another record under the same identity is Conflict (stored signed bytes or row hash
//   compared), the stored row unchanged;
// - listings return whole lists or fail (no partial list); a missing bundle is an empty result;
// - at most one bundle carries the current mark, which moves to each newly stored current bundle.
//
// Operations block: each runs on the calling thread (SQLite under the back end's connection lock,
// PostgreSQL on one pooled connection), so a coroutine hands them to the blocking pool. An
// implementation is shared by all threads and may be called concurrently.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "persist/derived/error.hpp"
#include "persist/derived/types.hpp"

namespace dadur_persist::derived {

template <class T>
using Result = std::expected<T, Error>;

// At most this many detection events per listing, newest first.
inline constexpr int DETECTION_EVENT_LIMIT = 1000;

class DerivedSchema {
 public:
  virtual ~DerivedSchema() = default;

  // Lengths first, in this order (InvalidArgument "body_sha256 must be 32 bytes (got {})",
  // "ed25519_sig must be 64 bytes (got {})", "ml_dsa_65_sig must be 3309 bytes (got {})"), then an
  // insert that does nothing on an existing detection_id; then, when nothing was inserted, the
  // stored canonical_bytes compared: different ones are Conflict "detection_id {} already exists
  // with different canonical_bytes". An id whose row an erasure tombstoned (its bytes cleared) is
  // refused with Backend, the row unchanged. canonical_bytes outside 1 to 1,048,576 bytes are
  // refused by the table (Backend). Signatures are not checked here.
  virtual Result<void> put_detection_event(types::DetectionEvent event) const = 0;
  // The events meeting every condition, newest ts first, at most 1000; rows tombstoned by an
  // erasure are left out. A stored severity or variant outside the vocabulary fails the whole
  // call ("unknown severity in DB: {}", "unknown conformity_variant in DB: {}").
  virtual Result<std::vector<types::DetectionEvent>> get_detection_events(types::EventFilter filter) const = 0;
  // An insert that does nothing on an existing detection_id, then the stored persist_row_hash
  // compared: a different one is Conflict "detection_id {} already exists with different
  // persist_row_hash". A subject_key_id the key directory does not hold is refused by the table
  // (Backend). PostgreSQL refuses a detection_id that is no UUID (InvalidArgument "detection_id
  // must be a UUID (got {}): {}"); SQLite keeps the text given.
  virtual Result<void> put_edge_detection_event(types::EdgeDetectionEvent event) const = 0;
  // Ascending tenant_id, observed_at, detection_id; at most `limit` (1000 without one; a limit
  // above 2^63-1 counts as 2^63-1).
  virtual Result<std::vector<types::EdgeDetectionEvent>> get_edge_detection_events(
      types::EdgeEventFilter filter) const = 0;
  // Signature lengths first (as for detection events); then in one transaction: when the version
  // is not stored yet and the bundle is marked current, every current mark is cleared; the insert
  // does nothing on an existing version; when nothing was inserted the stored canonical_bytes are
  // compared: different ones are Conflict "ratchet_calibration_version {} already exists with
  // different canonical_bytes" and the transaction is abandoned (marks unchanged). A repeated
  // identical write changes nothing.
  virtual Result<void> put_calibration_bundle(types::CalibrationBundle bundle) const = 0;
  virtual Result<std::optional<types::CalibrationBundle>> get_current_calibration_bundle() const = 0;
  virtual Result<std::optional<types::CalibrationBundle>> get_calibration_bundle_by_version(
      std::int32_t version) const = 0;
};

// The length checks of a detection event, in order; the first wrong one.
Result<void> check_detection_event_lengths(const types::DetectionEvent& event);
// The signature length checks of a calibration bundle.
Result<void> check_calibration_bundle_lengths(const types::CalibrationBundle& bundle);
// "detection_id {} already exists with different canonical_bytes" and its two siblings.
Error detection_conflict(const types::Uuid& id);
Error edge_detection_conflict(std::string_view detection_id);
Error bundle_conflict(std::int32_t version);
// The Backend refusal of a put whose detection_id names a row tombstoned by an erasure.
Error tombstoned_detection(const types::Uuid& id);

}  // namespace dadur_persist::derived
