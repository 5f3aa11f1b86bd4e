#include "edge/detector/detection_admission.hpp"

#include "persist/store/postgres/derived_schema.hpp"
#include "persist/store/sqlite/derived_schema.hpp"

namespace dadur_edge::detector {

namespace {

class SchemaAdmission final : public EdgeDetectionAdmission {
 public:
  explicit SchemaAdmission(std::shared_ptr<const dadur_persist::derived::DerivedSchema> schema)
      : schema_(std::move(schema)) {}

  std::expected<void, DerivedError> put_edge_detection_event(EdgeDetectionEvent event) const override {
    return schema_->put_edge_detection_event(std::move(event));
  }

 private:
  std::shared_ptr<const dadur_persist::derived::DerivedSchema> schema_;
};

}  // namespace

std::shared_ptr<EdgeDetectionAdmission> derived_schema_admission(
    std::shared_ptr<const dadur_persist::derived::DerivedSchema> schema) {
  return std::make_shared<SchemaAdmission>(std::move(schema));
}

std::shared_ptr<EdgeDetectionAdmission> sqlite_detection_admission(
    std::shared_ptr<const dadur_persist::store::sqlite::SqliteBackend> backend) {
  return derived_schema_admission(std::make_shared<dadur_persist::store::sqlite::SqliteDerivedSchema>(std::move(backend)));
}

std::shared_ptr<EdgeDetectionAdmission> postgres_detection_admission(
    std::shared_ptr<const dadur_persist::store::postgres::PostgresBackend> backend) {
  return derived_schema_admission(
      std::make_shared<dadur_persist::store::postgres::PostgresDerivedSchema>(std::move(backend)));
}

}  // namespace dadur_edge::detector
