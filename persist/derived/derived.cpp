#include "persist/derived/derived.hpp"

#include <fmt/format.h>

namespace dadur_persist::derived {

namespace {

Result<void> check_length(std::string_view name, const types::Bytes& bytes, std::size_t expected) {
  if (bytes.size() == expected) return {};
  return std::unexpected(Error::invalid_argument(fmt::format("{} must be {} bytes (got {})", name, expected, bytes.size())));
}

}  // namespace

Result<void> check_detection_event_lengths(const types::DetectionEvent& event) {
  if (auto ok = check_length("body_sha256", event.body_sha256, 32); !ok) return ok;
  if (auto ok = check_length("ed25519_sig", event.ed25519_sig, 64); !ok) return ok;
  return check_length("ml_dsa_65_sig", event.ml_dsa_65_sig, 3309);
}

Result<void> check_calibration_bundle_lengths(const types::CalibrationBundle& bundle) {
  if (auto ok = check_length("ed25519_sig", bundle.ed25519_sig, 64); !ok) return ok;
  return check_length("ml_dsa_65_sig", bundle.ml_dsa_65_sig, 3309);
}

Error detection_conflict(const types::Uuid& id) {
  return Error::conflict(fmt::format("detection_id {} already exists with different canonical_bytes", types::uuid_text(id)));
}

Error edge_detection_conflict(std::string_view detection_id) {
  return Error::conflict(fmt::format("detection_id {} already exists with different persist_row_hash", detection_id));
}

Error bundle_conflict(std::int32_t version) {
  return Error::conflict(
      fmt::format("ratchet_calibration_version {} already exists with different canonical_bytes", version));
}

Error tombstoned_detection(const types::Uuid& id) {
  return Error::backend(
      fmt::format("detection conflict check: detection_id {} names an erased detection event", types::uuid_text(id)));
}

}  // namespace dadur_persist::derived
