// The detection-event admission of each store back end: one row per event in
// edge_detection_events (SQLite) or zuzadezuz.edge_detection_events (PostgreSQL), idempotent on
// detection_id; the same id with another persist_row_hash is a conflict.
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

std::shared_ptr<EdgeDetectionAdmission> sqlite_detection_admission(
    std::shared_ptr<const dadur_persist::store::sqlite::SqliteBackend> backend);
std::shared_ptr<EdgeDetectionAdmission> postgres_detection_admission(
    std::shared_ptr<const dadur_persist::store::postgres::PostgresBackend> backend);

}  // namespace dadur_edge::detector
