// The SQLite back end's derived records (persist/derived/derived.hpp) over the tables
// zuzadezuz_derived_detection_events, edge_detection_events and
// zuzadezuz_derived_calibration_bundles, each operation under the connection lock for its whole
// run. Stored forms: UUIDs as their 36-character text, JSON values as JSON text, date-times as RFC
// 3339 text with "+00:00", booleans as 0 or 1, byte strings as blobs. Failures are Backend
// "{step}: {database error}".
#pragma once

#include <memory>

#include "persist/derived/derived.hpp"
#include "persist/store/sqlite.hpp"

namespace dadur_persist::store::sqlite {

class SqliteDerivedSchema final : public derived::DerivedSchema {
 public:
  explicit SqliteDerivedSchema(std::shared_ptr<const SqliteBackend> backend) : backend_(std::move(backend)) {}

  derived::Result<void> put_detection_event(derived::types::DetectionEvent event) const override;
  derived::Result<std::vector<derived::types::DetectionEvent>> get_detection_events(
      derived::types::EventFilter filter) const override;
  derived::Result<void> put_edge_detection_event(derived::types::EdgeDetectionEvent event) const override;
  derived::Result<std::vector<derived::types::EdgeDetectionEvent>> get_edge_detection_events(
      derived::types::EdgeEventFilter filter) const override;
  derived::Result<void> put_calibration_bundle(derived::types::CalibrationBundle bundle) const override;
  derived::Result<std::optional<derived::types::CalibrationBundle>> get_current_calibration_bundle() const override;
  derived::Result<std::optional<derived::types::CalibrationBundle>> get_calibration_bundle_by_version(
      std::int32_t version) const override;

 private:
  std::shared_ptr<const SqliteBackend> backend_;
};

}  // namespace dadur_persist::store::sqlite
