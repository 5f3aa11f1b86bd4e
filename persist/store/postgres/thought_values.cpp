// The PostgreSQL back end's stored features and classifications of one thought: JSONB in
// `extracted_features` and `classifications` of the thought's event rows, one statement per
// operation on a pooled connection.
#include <fmt/format.h>

#include "base/src/json/record.hpp"
#include "base/src/result.hpp"
#include "persist/pipeline/classify.hpp"
#include "persist/pipeline/extract/features.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/row_ext.hpp"

namespace dadur_persist::store::postgres {

namespace {

namespace json = dadur_base::json;

using thought_values::CLASSIFICATIONS;
using thought_values::Column;
using thought_values::FEATURES;

Result<void> write_column(const PostgresBackend& backend, const Column& column, std::string_view trace_id,
                          std::string_view thought_id, std::optional<std::string_view> agent_id_hash,
                          const std::string& json_text) {
  auto client = DADUR_TRY(backend.get_client());
  auto failure = [&](const PgError& e) { return backend_error(fmt::format("{}: {}", column.write_label, e.message)); };
  if (agent_id_hash) {
    auto done = client->execute(
        fmt::format("UPDATE zuzadezuz.trace_events SET {} = $1 WHERE trace_id = $2 AND thought_id = $3 AND agent_id_hash = $4",
                    column.name),
        {Param::jsonb(json_text), Param::text(trace_id), Param::text(thought_id), Param::text(*agent_id_hash)});
    if (!done) return std::unexpected(failure(done.error()));
    return {};
  }
  // One statement: the pair's agents are counted and the rows updated only when one owns them.
  auto result = client->query(
      fmt::format("WITH pair AS (SELECT {1} AS agents FROM zuzadezuz.trace_events WHERE trace_id = $2 AND thought_id = $3), "
                  "done AS (UPDATE zuzadezuz.trace_events SET {0} = $1 WHERE trace_id = $2 AND thought_id = $3 "
                  "AND (SELECT agents FROM pair) <= 1 RETURNING 1) "
                  "SELECT (SELECT agents FROM pair) AS agents, (SELECT COUNT(*) FROM done) AS changed",
                  column.name, thought_values::AGENTS_OF_PAIR),
      {Param::jsonb(json_text), Param::text(trace_id), Param::text(thought_id)});
  if (!result) return std::unexpected(failure(result.error()));
  const std::int64_t agents = DADUR_TRY(safe_get_with<std::int64_t>(result->row(0), "agents", backend_error));
  if (agents > 1) {
    return std::unexpected(backend_error(thought_values::ambiguous_pair(column.write_label, trace_id, thought_id, agents)));
  }
  return {};
}

// The stored JSON of one row of the pair whose column is not NULL; none when there is none.
Result<std::optional<json::Value>> read_column(const PostgresBackend& backend, const Column& column,
                                               std::string_view trace_id, std::string_view thought_id,
                                               std::optional<std::string_view> agent_id_hash) {
  auto client = DADUR_TRY(backend.get_client());
  auto failure = [&](const PgError& e) { return backend_error(fmt::format("{}: {}", column.read_label, e.message)); };
  if (agent_id_hash) {
    auto rows = client->query(
        fmt::format("SELECT {0} FROM zuzadezuz.trace_events WHERE trace_id = $1 AND thought_id = $2 "
                    "AND agent_id_hash = $3 AND {0} IS NOT NULL LIMIT 1",
                    column.name),
        {Param::text(trace_id), Param::text(thought_id), Param::text(*agent_id_hash)});
    if (!rows) return std::unexpected(failure(rows.error()));
    if (rows->empty()) return std::nullopt;
    return DADUR_TRY(safe_get_with<json::Value>(rows->row(0), column.name, backend_error));
  }
  auto rows = client->query(
      fmt::format("SELECT (SELECT {1} FROM zuzadezuz.trace_events WHERE trace_id = $1 AND thought_id = $2) AS agents, "
                  "(SELECT {0} FROM zuzadezuz.trace_events WHERE trace_id = $1 AND thought_id = $2 AND {0} IS NOT NULL "
                  "LIMIT 1) AS {0}",
                  column.name, thought_values::AGENTS_OF_PAIR),
      {Param::text(trace_id), Param::text(thought_id)});
  if (!rows) return std::unexpected(failure(rows.error()));
  const std::int64_t agents = DADUR_TRY(safe_get_with<std::int64_t>(rows->row(0), "agents", backend_error));
  if (agents > 1) {
    return std::unexpected(backend_error(thought_values::ambiguous_pair(column.read_label, trace_id, thought_id, agents)));
  }
  return DADUR_TRY(safe_get_with<std::optional<json::Value>>(rows->row(0), column.name, backend_error));
}

}  // namespace

Result<void> PostgresBackend::write_features(std::string_view trace_id, std::string_view thought_id,
                                             const Features& features, std::optional<std::string_view> agent_id_hash) const {
  return write_column(*this, FEATURES, trace_id, thought_id, agent_id_hash, json::to_text(features));
}

Result<std::optional<Features>> PostgresBackend::read_features(std::string_view trace_id, std::string_view thought_id,
                                                               std::optional<std::string_view> agent_id_hash) const {
  auto value = DADUR_TRY(read_column(*this, FEATURES, trace_id, thought_id, agent_id_hash));
  if (!value) return std::nullopt;
  auto features = json::from_value<Features>(*value);
  if (!features) {
    return std::unexpected(backend_error(fmt::format("extracted_features JSONB decode: {}", features.error().to_string())));
  }
  return std::move(*features);
}

Result<void> PostgresBackend::write_classifications(std::string_view trace_id, std::string_view thought_id,
                                                    const Classifications& classifications,
                                                    std::optional<std::string_view> agent_id_hash) const {
  return write_column(*this, CLASSIFICATIONS, trace_id, thought_id, agent_id_hash,
                      pipeline::classify::classifications_to_text(classifications));
}

Result<Classifications> PostgresBackend::read_classifications(std::string_view trace_id, std::string_view thought_id,
                                                              std::optional<std::string_view> agent_id_hash) const {
  auto value = DADUR_TRY(read_column(*this, CLASSIFICATIONS, trace_id, thought_id, agent_id_hash));
  if (!value) return Classifications{};
  auto classifications = pipeline::classify::classifications_from_value(*value);
  if (!classifications) {
    return std::unexpected(
        backend_error(fmt::format("classifications JSONB decode: {}", classifications.error().to_string())));
  }
  return std::move(*classifications);
}

}  // namespace dadur_persist::store::postgres
