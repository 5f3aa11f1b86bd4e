// The PostgreSQL back end's trace event page: one keyset query on one plain pool checkout,
// the whole page received before any row is decoded.
#include <fmt/format.h>

#include "base/src/result.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/row_decoders.hpp"
#include "persist/store/trace_rows.hpp"

namespace dadur_persist::store::postgres {

Result<std::vector<std::pair<std::int64_t, TraceEventRow>>> PostgresBackend::fetch_trace_events_page(
    std::int64_t after_event_id, std::int64_t limit, std::optional<std::string_view> agent_id_hash) const {
  auto client = checkout();
  if (!client) return std::unexpected(backend_error(fmt::format("pool: {}", client.error().message)));
  const std::string sql =
      agent_id_hash
          ? fmt::format("SELECT {} FROM zuzadezuz.trace_events WHERE event_id > $1 AND agent_id_hash = $2 "
                        "ORDER BY event_id ASC LIMIT $3",
                        trace_rows::TRACE_EVENT_COLUMNS)
          : fmt::format("SELECT {} FROM zuzadezuz.trace_events WHERE event_id > $1 ORDER BY event_id ASC LIMIT $2",
                        trace_rows::TRACE_EVENT_COLUMNS);
  std::vector<Param> params{Param::int8(after_event_id)};
  if (agent_id_hash) params.push_back(Param::text(*agent_id_hash));
  params.push_back(Param::int8(limit));
  auto rows = (*client)->query(sql, params);
  if (!rows) return std::unexpected(backend_error(fmt::format("fetch_trace_events_page: {}", rows.error().message)));

  std::vector<std::pair<std::int64_t, TraceEventRow>> page;
  page.reserve(static_cast<std::size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) page.push_back(DADUR_TRY(pg_row_to_event_row(rows->row(i))));
  return page;
}

}  // namespace dadur_persist::store::postgres
