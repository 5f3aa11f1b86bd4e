#include "node/graph_config_store.hpp"

#include <fmt/format.h>

#include "base/src/log.hpp"
#include "persist/engine/pqc_completion.hpp"
#include "persist/engine/engine.hpp"
#include "persist/store/async.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/client.hpp"
#include "persist/store/sqlite.hpp"

namespace dadur_server::graph_config {

namespace json = dadur_base::json;
using dadur_persist::engine::BackendDispatch;
using dadur_persist::federation::types::Attestation;
using dadur_persist::federation::types::EmitAttestationInput;

namespace {

bool is_config_row(const Attestation& a) {
  if (a.attestation_type != "scores") return false;
  const auto* dimension = a.attestation_envelope.find("dimension");
  if (dimension == nullptr) return false;
  const auto text = dimension->as_string();
  return text && *text == CONFIG_DIMENSION;
}

bool withdrawn_in(const std::vector<Attestation>& listing, std::string_view attestation_id) {
  for (const auto& a : listing) {
    if (a.attestation_type != "recants" && a.attestation_type != "withdraws") continue;
    if (a.attested_key_id == attestation_id) return true;
    for (const auto& s : a.subject_key_ids) {
      if (s == attestation_id) return true;
    }
  }
  return false;
}

// Whether a revocation record names the id; nothing when the lookup fails.
std::optional<bool> revoked_in_store(const BackendDispatch& backend, std::string_view id) {
  namespace sq = dadur_persist::store::sqlite;
  if (const auto* s = backend.sqlite()) {
    return s->with_connection([&](sq::Connection& conn) -> std::optional<bool> {
      auto stmt = conn.prepare("SELECT 1 FROM federation_revocations WHERE revoked_key_id = ?1 LIMIT 1");
      if (!stmt || !stmt->bind(1, id)) return std::nullopt;
      auto row = stmt->step();
      if (!row) return std::nullopt;
      return *row;
    });
  }
  if (const auto* p = backend.postgres()) {
    namespace pg = dadur_persist::store::postgres;
    auto client = p->get_client();
    if (!client) return std::nullopt;
    auto rows = (*client)->query("SELECT 1 FROM zuzadezuz.federation_revocations WHERE revoked_key_id = $1 LIMIT 1",
                                 {pg::Param::text(id)});
    if (!rows) return std::nullopt;
    return rows->size() > 0;
  }
  return std::nullopt;
}

Result<std::vector<StoredRow>> live_rows_blocking(const BackendDispatch& backend, const std::string& key_id) {
  auto listing = dadur_persist::engine::pqc::directory_of(backend)->list_attestations_by(key_id);
  if (!listing) return std::unexpected(fmt::format("list attestations by {}: {}", key_id, listing.error().to_string()));
  return live_rows_of(*listing, [&](std::string_view id) { return revoked_in_store(backend, id); });
}

std::string now_text() {
  return dadur_base::rfc3339::format(dadur_base::rfc3339::Instant::now(), dadur_base::rfc3339::Fraction::Auto,
                                     dadur_base::rfc3339::Zone::PlusZero);
}

}  // namespace

std::vector<StoredRow> live_rows_of(const std::vector<Attestation>& listing,
                                    const std::function<std::optional<bool>(std::string_view)>& revoked) {
  std::vector<StoredRow> rows;
  for (const auto& a : listing) {
    if (!is_config_row(a)) continue;
    // One listing serves every withdrawal check: only the node key's own withdrawals count.
    if (withdrawn_in(listing, a.attestation_id)) continue;
    if (revoked(a.attestation_id).value_or(false)) continue;
    auto entry = entry_from_envelope(a.attestation_envelope);
    if (!entry) continue;
    rows.push_back(StoredRow{a.attestation_id, std::move(*entry), a.asserted_at});
  }
  return rows;
}

Task<Result<std::vector<StoredRow>>> live_config_rows(const Engine& engine, std::string attesting_key_id) {
  const BackendDispatch backend = engine.backend();
  co_return co_await dadur_persist::store::run_blocking(dadur_persist::engine::blocking_pool(),
                                                        [&] { return live_rows_blocking(backend, attesting_key_id); });
}

Task<Result<std::optional<ConfigEntry>>> get_config(const Engine& engine, std::string attesting_key_id, std::string key) {
  auto rows = co_await live_config_rows(engine, std::move(attesting_key_id));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  const StoredRow* winner = latest_for_key(*rows, key);
  if (winner == nullptr) co_return std::optional<ConfigEntry>{};
  co_return std::optional<ConfigEntry>{winner->entry};
}

Task<Result<std::map<std::string, ConfigEntry>>> list_config(const Engine& engine, std::string attesting_key_id,
                                                             std::optional<std::string> prefix) {
  auto rows = co_await live_config_rows(engine, std::move(attesting_key_id));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::map<std::string, ConfigEntry> out;
  for (const auto& row : *rows) {
    const std::string& key = row.entry.key;
    if (prefix && !key.starts_with(*prefix)) continue;
    if (out.contains(key)) continue;
    out.emplace(key, latest_for_key(*rows, key)->entry);
  }
  co_return out;
}

Task<Result<ConfigEntry>> set_config(const Engine& engine, std::string attesting_key_id, std::string key,
                                     ConfigValue value, std::string updated_by, ConfigScope scope) {
  auto rows = co_await live_config_rows(engine, attesting_key_id);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  ConfigEntry entry;
  entry.key = std::move(key);
  entry.value = std::move(value);
  entry.updated_by = std::move(updated_by);
  entry.scope = scope;
  if (const StoredRow* winner = latest_for_key(*rows, entry.key)) {
    entry.version = winner->entry.version + 1;
    entry.previous_version = winner->attestation_id;
  } else {
    entry.version = 1;
  }
  EmitAttestationInput input = EmitAttestationInput::with_envelope(
      "scores", config_envelope(attesting_key_id, entry, now_text()));
  input.attested_key_id = attesting_key_id;
  input.subject_key_ids = {attesting_key_id};
  input.cohort_scope = std::string(CONFIG_COHORT_SCOPE);
  input.weight = CONFIG_SCORE;
  auto emitted = co_await engine.emit_attestation_self(std::move(input));
  if (!emitted) co_return std::unexpected("emit_attestation_self(config:v1): " + emitted.error().to_string());
  dadur_base::log::info(LOG_TARGET, "wrote config:v1 entry (signed, owner-gated at the API layer)",
                        {{"key", entry.key},
                         {"version", std::to_string(entry.version)},
                         {"updated_by", entry.updated_by},
                         {"dimension", std::string(CONFIG_DIMENSION)},
                         {"attestation_id", *emitted}});
  co_return entry;
}

namespace {

template <class T, class F>
Task<Result<std::optional<T>>> typed(const Engine& engine, std::string key_id, std::string key, F convert) {
  auto entry = co_await get_config(engine, std::move(key_id), std::move(key));
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  if (!*entry) co_return std::optional<T>{};
  co_return convert((*entry)->value);
}

}  // namespace

Task<Result<std::optional<std::string>>> get_str(const Engine& engine, std::string key_id, std::string key) {
  return typed<std::string>(engine, std::move(key_id), std::move(key), &value_as_str);
}
Task<Result<std::optional<std::int64_t>>> get_i64(const Engine& engine, std::string key_id, std::string key) {
  return typed<std::int64_t>(engine, std::move(key_id), std::move(key), &value_as_i64);
}
Task<Result<std::optional<double>>> get_f64(const Engine& engine, std::string key_id, std::string key) {
  return typed<double>(engine, std::move(key_id), std::move(key), &value_as_f64);
}
Task<Result<std::optional<bool>>> get_bool(const Engine& engine, std::string key_id, std::string key) {
  return typed<bool>(engine, std::move(key_id), std::move(key), &value_as_bool);
}
Task<Result<std::optional<std::vector<std::string>>>> get_str_list(const Engine& engine, std::string key_id,
                                                                   std::string key) {
  return typed<std::vector<std::string>>(engine, std::move(key_id), std::move(key), &value_as_str_list);
}

}  // namespace dadur_server::graph_config
