// The PostgreSQL back end's derived records (persist/derived/derived.hpp) over
// zuzadezuz_derived.detection_events, zuzadezuz.edge_detection_events and
// zuzadezuz_derived.calibration_bundles (UUID, JSONB, BYTEA, BOOLEAN and TIMESTAMPTZ columns), each
// operation on one connection drawn from the back end's pool. Failures are Backend
// "{step}: {database error}".
#pragma once

#include <memory>

#include "persist/derived/derived.hpp"
#include "persist/store/postgres.hpp"

namespace dadur_persist::store::postgres {

class PostgresDerivedSchema final : public derived::DerivedSchema {
 public:
  explicit PostgresDerivedSchema(std::shared_ptr<const PostgresBackend> backend) : backend_(std::move(backend)) {}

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
  std::shared_ptr<const PostgresBackend> backend_;
};

}  // namespace dadur_persist::store::postgres
