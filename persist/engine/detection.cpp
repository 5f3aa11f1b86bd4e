#include "persist/engine/detection.hpp"

#include "persist/engine/engine.hpp"
#include "persist/store/async.hpp"
#include "persist/store/postgres/derived_schema.hpp"
#include "persist/store/sqlite/derived_schema.hpp"

namespace dadur_persist::engine {

std::unique_ptr<derived::DerivedSchema> derived_schema_of(const BackendDispatch& backend) {
  if (const auto* s = std::get_if<BackendDispatch::Sqlite>(&backend.value)) {
    return std::make_unique<store::sqlite::SqliteDerivedSchema>(s->backend);
  }
  return std::make_unique<store::postgres::PostgresDerivedSchema>(std::get<BackendDispatch::Postgres>(backend.value).backend);
}

Task<std::expected<std::vector<derived::types::DetectionEvent>, derived::Error>> Engine::get_detection_events(
    derived::types::EventFilter filter) const {
  const BackendDispatch backend = backend_;
  co_return co_await store::run_blocking(
      blocking_pool(), [&]() { return derived_schema_of(backend)->get_detection_events(std::move(filter)); });
}

}  // namespace dadur_persist::engine
