// The SQLite back end's stored features and classifications of one thought: compact JSON text
// in `extracted_features` and `classifications` of the thought's event rows. Encoding runs
// before the connection mutex is taken, decoding after it is released.
#include <fmt/format.h>

#include "base/src/json/record.hpp"
#include "base/src/result.hpp"
#include "persist/pipeline/classify.hpp"
#include "persist/pipeline/extract/features.hpp"
#include "persist/store/sqlite.hpp"

namespace dadur_persist::store::sqlite {

namespace {

namespace json = dadur_base::json;

using thought_values::CLASSIFICATIONS;
using thought_values::Column;
using thought_values::FEATURES;

constexpr std::string_view PAIR = "trace_id = ?1 AND thought_id = ?2";

// How many agents own rows of the pair (bound to ?1, ?2).
std::expected<std::int64_t, SqliteError> agents_of_pair(Connection& conn, std::string_view trace_id,
                                                        std::string_view thought_id) {
  auto stmt = DADUR_TRY(conn.prepare(
      fmt::format("SELECT {} FROM trace_events WHERE {}", thought_values::AGENTS_OF_PAIR, PAIR)));
  const Value params[] = {std::string(trace_id), std::string(thought_id)};
  return query_one_column<std::int64_t>(stmt, params);
}

// The UPDATE of one column on the pair's rows (of one agent when given), under the mutex; a
// pair without agent whose rows belong to several agents is refused before anything changes.
Result<void> write_column(const SqliteBackend& backend, const Column& column, std::string_view trace_id,
                          std::string_view thought_id, std::optional<std::string_view> agent_id_hash,
                          std::string json_text) {
  return backend.with_connection([&](Connection& conn) -> Result<void> {
    auto db_failure = [&](const SqliteError& e) { return backend_error(fmt::format("{}: {}", column.write_label, e.message)); };
    if (!agent_id_hash) {
      auto agents = agents_of_pair(conn, trace_id, thought_id);
      if (!agents) return std::unexpected(db_failure(agents.error()));
      if (*agents > 1) {
        return std::unexpected(backend_error(thought_values::ambiguous_pair(column.write_label, trace_id, thought_id, *agents)));
      }
    }
    auto done = [&]() -> std::expected<void, SqliteError> {
      auto stmt = DADUR_TRY(conn.prepare(fmt::format("UPDATE trace_events SET {} = ?1 WHERE trace_id = ?2 AND thought_id = ?3{}",
                                                     column.name, agent_id_hash ? " AND agent_id_hash = ?4" : "")));
      std::vector<Value> params{std::move(json_text), std::string(trace_id), std::string(thought_id)};
      if (agent_id_hash) params.emplace_back(std::string(*agent_id_hash));
      DADUR_TRY_VOID(bind_all(stmt, params));
      DADUR_TRY(stmt.step());
      return {};
    }();
    if (!done) return std::unexpected(db_failure(done.error()));
    return {};
  });
}

// The stored text of one row of the pair whose column is not NULL; none when there is none.
Result<std::optional<std::string>> read_column(const SqliteBackend& backend, const Column& column,
                                               std::string_view trace_id, std::string_view thought_id,
                                               std::optional<std::string_view> agent_id_hash) {
  return backend.with_connection([&](Connection& conn) -> Result<std::optional<std::string>> {
    auto db_failure = [&](const SqliteError& e) { return backend_error(fmt::format("{}: {}", column.read_label, e.message)); };
    if (!agent_id_hash) {
      auto agents = agents_of_pair(conn, trace_id, thought_id);
      if (!agents) return std::unexpected(db_failure(agents.error()));
      if (*agents > 1) {
        return std::unexpected(backend_error(thought_values::ambiguous_pair(column.read_label, trace_id, thought_id, *agents)));
      }
    }
    auto stmt = conn.prepare(fmt::format("SELECT {0} FROM trace_events WHERE {1}{2} AND {0} IS NOT NULL LIMIT 1",
                                         column.name, PAIR, agent_id_hash ? " AND agent_id_hash = ?3" : ""));
    if (!stmt) return std::unexpected(db_failure(stmt.error()));
    std::vector<Value> params{std::string(trace_id), std::string(thought_id)};
    if (agent_id_hash) params.emplace_back(std::string(*agent_id_hash));
    auto text = query_one_column<std::string>(*stmt, params);
    if (!text) {
      if (is_no_rows(text.error())) return std::nullopt;
      return std::unexpected(db_failure(text.error()));
    }
    return std::move(*text);
  });
}

}  // namespace

Result<void> SqliteBackend::write_features(std::string_view trace_id, std::string_view thought_id,
                                           const Features& features, std::optional<std::string_view> agent_id_hash) const {
  return write_column(*this, FEATURES, trace_id, thought_id, agent_id_hash, json::to_text(features));
}

Result<std::optional<Features>> SqliteBackend::read_features(std::string_view trace_id, std::string_view thought_id,
                                                             std::optional<std::string_view> agent_id_hash) const {
  auto text = DADUR_TRY(read_column(*this, FEATURES, trace_id, thought_id, agent_id_hash));
  if (!text) return std::nullopt;
  auto features = json::from_text<Features>(*text);
  if (!features) {
    return std::unexpected(backend_error(fmt::format("extracted_features TEXT decode: {}", features.error().to_string())));
  }
  return std::move(*features);
}

Result<void> SqliteBackend::write_classifications(std::string_view trace_id, std::string_view thought_id,
                                                  const Classifications& classifications,
                                                  std::optional<std::string_view> agent_id_hash) const {
  return write_column(*this, CLASSIFICATIONS, trace_id, thought_id, agent_id_hash,
                      pipeline::classify::classifications_to_text(classifications));
}

Result<Classifications> SqliteBackend::read_classifications(std::string_view trace_id, std::string_view thought_id,
                                                            std::optional<std::string_view> agent_id_hash) const {
  auto text = DADUR_TRY(read_column(*this, CLASSIFICATIONS, trace_id, thought_id, agent_id_hash));
  if (!text) return Classifications{};
  auto classifications = pipeline::classify::classifications_from_text(*text);
  if (!classifications) {
    return std::unexpected(
        backend_error(fmt::format("classifications TEXT decode: {}", classifications.error().to_string())));
  }
  return std::move(*classifications);
}

}  // namespace dadur_persist::store::sqlite
