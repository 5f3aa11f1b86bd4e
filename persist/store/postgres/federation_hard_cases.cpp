// The PostgreSQL directory's hard-case events.
#include <fmt/format.h>

#include "base/src/json/write.hpp"
#include "base/src/result.hpp"
#include "persist/store/postgres/federation_directory.hpp"

namespace dadur_persist::store::postgres {

federation::Result<void> PostgresFederationDirectory::record_hard_case(
    federation::hard_case::HardCaseEvent event) const {
  const std::string detail = dadur_base::json::to_text(event.detail);
  auto client = DADUR_TRY(this->client());
  const Param params[] = {
      Param::text(event.event_id),       Param::text(event.kind),
      Param::opt_text(event.target_key_id), Param::opt_text(event.subject_key_id),
      Param::jsonb(detail),              Param::timestamptz(event.emitted_at),
  };
  auto done = client->execute(
      "INSERT INTO zuzadezuz.hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, emitted_at) "
      "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (event_id) DO NOTHING",
      params);
  if (!done) return std::unexpected(federation::backend(fmt::format("record_hard_case: {}", done.error().message)));
  return {};
}

}  // namespace dadur_persist::store::postgres
