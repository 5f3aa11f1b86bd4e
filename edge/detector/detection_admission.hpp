// The edge's detection sink served by a derived schema: each event goes to the schema's
// put_edge_detection_event and its result comes back unchanged (one row per event in
// edge_detection_events or zuzadezuz.edge_detection_events, idempotent on detection_id; the same
// id with another persist_row_hash is a conflict).
#pragma once

#include <memory>

#include "edge/detector/probe_pattern_observer.hpp"

namespace dadur_persist::store::sqlite {
class SqliteBackend;
}
namespace dadur_persist::store::postgres {
class PostgresBackend;
}

namespace dadur_edge::detector {

std::shared_ptr<EdgeDetectionAdmission> derived_schema_admission(
    std::shared_ptr<const dadur_persist::derived::DerivedSchema> schema);
// The sink over a back end's own derived schema.
std::shared_ptr<EdgeDetectionAdmission> sqlite_detection_admission(
    std::shared_ptr<const dadur_persist::store::sqlite::SqliteBackend> backend);
std::shared_ptr<EdgeDetectionAdmission> postgres_detection_admission(
    std::shared_ptr<const dadur_persist::store::postgres::PostgresBackend> backend);

}  // namespace dadur_edge::detector
