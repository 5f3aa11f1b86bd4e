// The SQLite back end's trace event page: keyset pages over `event_id`, decoded while stepping,
// all under the connection mutex.
#include <fmt/format.h>

#include "base/src/result.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/row_decoders.hpp"
#include "persist/store/trace_rows.hpp"

namespace dadur_persist::store::sqlite {

Result<std::vector<std::pair<std::int64_t, TraceEventRow>>> SqliteBackend::fetch_trace_events_page(
    std::int64_t after_event_id, std::int64_t limit, std::optional<std::string_view> agent_id_hash) const {
  using Page = std::vector<std::pair<std::int64_t, TraceEventRow>>;
  return with_connection([&](Connection& conn) -> Result<Page> {
    const std::string sql =
        agent_id_hash
            ? fmt::format("SELECT {} FROM trace_events WHERE event_id > ?1 AND agent_id_hash = ?2 "
                          "ORDER BY event_id ASC LIMIT ?3",
                          trace_rows::TRACE_EVENT_COLUMNS)
            : fmt::format("SELECT {} FROM trace_events WHERE event_id > ?1 ORDER BY event_id ASC LIMIT ?2",
                          trace_rows::TRACE_EVENT_COLUMNS);
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(backend_error(fmt::format("prepare: {}", stmt.error().message)));

    const Value filtered[] = {after_event_id, std::string(agent_id_hash.value_or("")), limit};
    const Value unfiltered[] = {after_event_id, limit};
    if (auto bound = agent_id_hash ? bind_all(*stmt, filtered) : bind_all(*stmt, unfiltered); !bound) {
      return std::unexpected(backend_error(fmt::format("query_map: {}", bound.error().message)));
    }

    Page page;
    auto rows = [&]() -> std::expected<void, SqliteError> {
      while (DADUR_TRY(stmt->step())) page.push_back(DADUR_TRY(sqlite_row_to_event_row(*stmt)));
      return {};
    }();
    if (!rows) return std::unexpected(backend_error(fmt::format("row map: {}", rows.error().message)));
    return page;
  });
}

}  // namespace dadur_persist::store::sqlite
