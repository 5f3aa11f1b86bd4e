// The SQLite directory's hard-case events.
#include <fmt/format.h>

#include "base/src/json/write.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/store/sqlite/federation_rows.hpp"

namespace dadur_persist::store::sqlite {

federation::Result<void> SqliteFederationDirectory::record_hard_case(federation::hard_case::HardCaseEvent event) const {
  // Compact JSON, members in ascending key order (the object keeps them so).
  const std::string detail = dadur_base::json::to_text(event.detail);
  const Value row[] = {event.event_id,
                       event.kind,
                       event.target_key_id ? Value(*event.target_key_id) : Value(),
                       event.subject_key_id ? Value(*event.subject_key_id) : Value(),
                       detail,
                       sqlite_time_text(event.emitted_at)};
  auto done = backend_->with_connection([&](Connection& conn) -> federation_rows::Read<void> {
    auto stmt = DADUR_TRY(conn.prepare(
        "INSERT INTO hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, emitted_at) VALUES (?1, "
        "?2, ?3, ?4, ?5, ?6) ON CONFLICT(event_id) DO NOTHING"));
    DADUR_TRY_VOID(bind_all(stmt, row));
    DADUR_TRY(stmt.step());
    return {};
  });
  if (!done) return std::unexpected(federation::backend(fmt::format("record_hard_case: {}", done.error().message)));
  return {};
}

}  // namespace dadur_persist::store::sqlite
