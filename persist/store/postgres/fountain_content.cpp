// The fountain content store on PostgreSQL: admission transactions, the manifest row reader, the
// unit read, the publisher listing, the two evictions and the aggregation records. Each step
// draws its own pooled connection; an admission holds one connection for its one transaction.
#include <fmt/format.h>

#include "base/src/json/write.hpp"
#include "base/src/result.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/store/fountain_content.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/federation_directory.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/store/postgres/transaction.hpp"

namespace dadur_persist::store::postgres {

namespace json = dadur_base::json;

namespace {

constexpr std::string_view MANIFEST_SELECT =
    "SELECT content_id, corpus_kind, manifest_version, n_source, k_repair, symbol_size, original_content_length, "
    "min_viable_symbols, symbol_hashes, envelope, signature, signature_ml_dsa_65, pqc_key_id FROM "
    "zuzadezuz.content_manifest WHERE content_id = $1 AND corpus_kind = $2";

constexpr std::string_view MANIFEST_INSERT =
    "INSERT INTO zuzadezuz.content_manifest (content_id, corpus_kind, manifest_version, n_source, k_repair, "
    "symbol_size, original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, "
    "signature_ml_dsa_65, pqc_key_id) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13) "
    "ON CONFLICT (content_id, corpus_kind) DO NOTHING";

constexpr std::string_view SYMBOL_UPSERT =
    "INSERT INTO zuzadezuz.content_symbols (content_id, corpus_kind, symbol_id, retention_priority, symbol_bytes) "
    "VALUES ($1,$2,$3,$4,$5) ON CONFLICT (content_id, corpus_kind, symbol_id) DO UPDATE SET "
    "retention_priority = EXCLUDED.retention_priority, symbol_bytes = EXCLUDED.symbol_bytes";

constexpr std::string_view AGGREGATION_INSERT =
    "INSERT INTO zuzadezuz.content_aggregation (aggregate_content_id, source_corpus_kind, aggregation_level, fan_in, "
    "member_commitment, aggregation_meta, aggregated_at_unix_ms) VALUES ($1,$2,$3,$4,$5,$6,$7) "
    "ON CONFLICT (aggregate_content_id) DO NOTHING";

constexpr std::string_view AGGREGATION_COLUMNS =
    "SELECT aggregate_content_id, source_corpus_kind, aggregation_level, fan_in, member_commitment, "
    "aggregation_meta, aggregated_at_unix_ms FROM zuzadezuz.content_aggregation ";

template <typename T>
Result<T> col(const Row& row, std::string_view name) {
  return safe_get_with<T>(row, name, backend_error);
}

// One manifest row, decoded by name in the reader's order, numbers range-checked.
Result<FountainManifestV1> manifest_from_row(const Row& row) {
  memory::ManifestNumbers numbers;
  numbers.manifest_version = DADUR_TRY(col<std::int32_t>(row, "manifest_version"));
  numbers.n_source = DADUR_TRY(col<std::int64_t>(row, "n_source"));
  numbers.k_repair = DADUR_TRY(col<std::int64_t>(row, "k_repair"));
  numbers.symbol_size = DADUR_TRY(col<std::int64_t>(row, "symbol_size"));
  numbers.original_content_length = DADUR_TRY(col<std::int64_t>(row, "original_content_length"));
  numbers.min_viable_symbols = DADUR_TRY(col<std::int64_t>(row, "min_viable_symbols"));
  const auto hashes_value = DADUR_TRY(col<json::Value>(row, "symbol_hashes"));
  const auto* array = hashes_value.as_array();
  if (array == nullptr) return std::unexpected(backend_error("symbol_hashes not a JSON array"));
  FountainManifestV1 m;
  m.symbol_hashes.reserve(array->size());
  for (const auto& element : *array) {
    const std::string* text = element.as_string_ptr();
    if (text == nullptr) return std::unexpected(backend_error("symbol_hashes element not a string"));
    m.symbol_hashes.push_back(*text);
  }
  m.content_id = DADUR_TRY(col<std::string>(row, "content_id"));
  m.corpus_kind = DADUR_TRY(col<std::string>(row, "corpus_kind"));
  DADUR_TRY_VOID(memory::narrow_manifest_numbers(numbers, m));
  m.envelope = DADUR_TRY(col<json::Value>(row, "envelope"));
  m.signature = DADUR_TRY(col<std::string>(row, "signature"));
  m.signature_ml_dsa_65 = DADUR_TRY(col<std::string>(row, "signature_ml_dsa_65"));
  m.pqc_key_id = DADUR_TRY(col<std::string>(row, "pqc_key_id"));
  return m;
}

Result<std::optional<FountainManifestV1>> read_manifest(Client& client, std::string_view content_id,
                                                        std::string_view corpus_kind) {
  auto rows = client.query(MANIFEST_SELECT, {Param::text(content_id), Param::text(corpus_kind)});
  if (!rows) return std::unexpected(backend_error(fmt::format("read content_manifest: {}", rows.error().message)));
  if (rows->empty()) return std::nullopt;
  return DADUR_TRY(manifest_from_row(rows->row(0)));
}

Result<AggregationRecordV1> aggregation_record_from_row(const Row& row) {
  const auto level = DADUR_TRY(col<std::int64_t>(row, "aggregation_level"));
  const auto fan_in = DADUR_TRY(col<std::int64_t>(row, "fan_in"));
  AggregationRecordV1 record;
  record.aggregate_content_id = DADUR_TRY(col<std::string>(row, "aggregate_content_id"));
  record.source_corpus_kind = DADUR_TRY(col<std::string>(row, "source_corpus_kind"));
  DADUR_TRY_VOID(memory::check_aggregation_ranges(level, fan_in));
  record.aggregation_level = static_cast<std::uint64_t>(level);
  record.fan_in = static_cast<std::uint64_t>(fan_in);
  record.member_commitment = DADUR_TRY(col<std::string>(row, "member_commitment"));
  record.aggregation_meta = DADUR_TRY(col<dadur_base::Bytes>(row, "aggregation_meta"));
  record.aggregated_at_unix_ms = DADUR_TRY(col<std::int64_t>(row, "aggregated_at_unix_ms"));
  return record;
}

// The step texts of the two admissions.
struct AdmitTexts {
  const char* begin;
  const char* manifest;
  const char* symbols;
  const char* commit;
};
constexpr AdmitTexts CONTENT_TEXTS{"begin fountain tx", "insert content_manifest", "insert content_symbols",
                                   "commit fountain tx"};
constexpr AdmitTexts COMPOSITE_TEXTS{"begin aggregation tx", "insert composite content_manifest",
                                     "insert composite content_symbols", "commit aggregation tx"};

Error step_error(const char* step, const PgError& e) { return backend_error(fmt::format("{}: {}", step, e.message)); }

Result<void> admit(const PostgresBackend& backend, const FountainManifestV1& manifest,
                   std::span<const FountainSymbolV1> symbols, const AggregationMetaV1* meta,
                   std::int64_t aggregated_at_unix_ms, const AdmitTexts& texts) {
  const memory::AdmissionKeyDirectory keys(backend, [&](std::string_view id) -> Result<bool> {
    auto client = DADUR_TRY(backend.get_client());
    auto rows = client->query("SELECT 1 FROM zuzadezuz.federation_keys WHERE key_id = $1", {Param::text(id)});
    if (!rows) return std::unexpected(backend_error(fmt::format("lookup federation_keys: {}", rows.error().message)));
    return !rows->empty();
  });
  DADUR_TRY_VOID(memory::check_fountain_admission(manifest, symbols, keys));
  if (meta != nullptr) DADUR_TRY_VOID(memory::check_aggregation_admission(*meta, manifest));
  const std::string hashes_json =
      json::to_text(json::Value(json::Array(manifest.symbol_hashes.begin(), manifest.symbol_hashes.end())));
  DADUR_TRY_VOID(memory::check_i64_ranges(manifest, meta));
  const std::string envelope_json = json::to_text(manifest.envelope);

  auto client = DADUR_TRY(backend.get_client());
  auto tx = Transaction::begin(*client);
  if (!tx) return std::unexpected(step_error(texts.begin, tx.error()));
  auto inserted = client->execute(
      MANIFEST_INSERT,
      {Param::text(manifest.content_id), Param::text(manifest.corpus_kind),
       Param::int4(std::int32_t{manifest.manifest_version}), Param::int8(manifest.n_source),
       Param::int8(manifest.k_repair), Param::int8(manifest.symbol_size),
       Param::int8(static_cast<std::int64_t>(manifest.original_content_length)),
       Param::int8(manifest.min_viable_symbols), Param::jsonb(hashes_json), Param::jsonb(envelope_json),
       Param::text(manifest.signature), Param::text(manifest.signature_ml_dsa_65), Param::text(manifest.pqc_key_id)});
  if (!inserted) return std::unexpected(step_error(texts.manifest, inserted.error()));
  if (*inserted == 0) {
    // The unit is stored already (perhaps by a transaction that just committed): only the same
    // manifest may add symbols to it.
    auto stored = read_manifest(*client, manifest.content_id, manifest.corpus_kind);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored || **stored != manifest) return std::unexpected(memory::manifest_conflict(manifest));
  }
  for (const auto& symbol : symbols) {
    const Param params[] = {Param::text(symbol.content_id), Param::text(manifest.corpus_kind),
                            Param::int8(symbol.symbol_id), Param::int2(std::int16_t{symbol.retention_priority}),
                            Param::bytea(symbol.symbol_bytes)};
    auto written = client->execute_prepared(SYMBOL_UPSERT, params);
    if (!written) return std::unexpected(step_error(texts.symbols, written.error()));
  }
  if (meta != nullptr) {
    auto recorded = client->execute(
        AGGREGATION_INSERT,
        {Param::text(meta->aggregate_content_id), Param::text(meta->source_corpus_kind),
         Param::int8(static_cast<std::int64_t>(meta->aggregation_level)),
         Param::int8(static_cast<std::int64_t>(meta->fan_in)), Param::text(meta->member_commitment),
         Param::bytea(meta->aggregation_meta), Param::int8(aggregated_at_unix_ms)});
    if (!recorded) return std::unexpected(step_error("insert content_aggregation", recorded.error()));
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(step_error(texts.commit, committed.error()));
  return {};
}

}  // namespace

Result<std::optional<FountainManifestV1>> PostgresBackend::fountain_manifest_row(std::string_view content_id,
                                                                                  std::string_view corpus_kind) const {
  auto client = DADUR_TRY(get_client());
  return read_manifest(*client, content_id, corpus_kind);
}

Result<void> PostgresBackend::put_fountain_content(FountainManifestV1 manifest,
                                                   std::vector<FountainSymbolV1> symbols) const {
  return admit(*this, manifest, symbols, nullptr, 0, CONTENT_TEXTS);
}

Result<void> PostgresBackend::put_aggregated_tier(FountainManifestV1 manifest, std::vector<FountainSymbolV1> symbols,
                                                  AggregationMetaV1 meta, std::int64_t aggregated_at_unix_ms) const {
  return admit(*this, manifest, symbols, &meta, aggregated_at_unix_ms, COMPOSITE_TEXTS);
}

Result<std::optional<FountainContent>> PostgresBackend::get_fountain_content(std::string_view content_id,
                                                                             std::string_view corpus_kind) const {
  auto manifest = DADUR_TRY(fountain_manifest_row(content_id, corpus_kind));
  if (!manifest) return std::nullopt;
  std::vector<FountainSymbolV1> symbols;
  {
    auto client = DADUR_TRY(get_client());
    auto rows = client->query(
        "SELECT content_id, symbol_id, retention_priority, symbol_bytes FROM zuzadezuz.content_symbols "
        "WHERE content_id = $1 AND corpus_kind = $2 ORDER BY symbol_id ASC",
        {Param::text(content_id), Param::text(corpus_kind)});
    if (!rows) return std::unexpected(backend_error(fmt::format("read content_symbols: {}", rows.error().message)));
    symbols.reserve(static_cast<std::size_t>(rows->size()));
    for (int i = 0; i < rows->size(); ++i) {
      const Row row = rows->row(i);
      const auto symbol_id = DADUR_TRY(col<std::int64_t>(row, "symbol_id"));
      const auto priority = DADUR_TRY(col<std::int16_t>(row, "retention_priority"));
      auto bytes = DADUR_TRY(col<dadur_base::Bytes>(row, "symbol_bytes"));
      auto id = DADUR_TRY(col<std::string>(row, "content_id"));
      if (symbol_id < 0 || symbol_id > std::int64_t{0xFFFFFFFF})
        return std::unexpected(backend_error("symbol_id out of u32 range"));
      if (priority < 0 || priority > 255) return std::unexpected(backend_error("retention_priority out of u8 range"));
      symbols.push_back({std::move(id), static_cast<std::uint32_t>(symbol_id), static_cast<std::uint8_t>(priority),
                         std::move(bytes)});
    }
  }
  return DADUR_TRY(memory::assemble_fountain_content(std::move(*manifest), std::move(symbols)));
}

Result<std::vector<FountainHeldMeta>> PostgresBackend::list_held_fountain_content(std::string_view publisher_key_id) const {
  auto client = DADUR_TRY(get_client());
  auto rows = client->query(
      "SELECT m.content_id, m.corpus_kind, m.pqc_key_id, m.original_content_length, m.n_source, m.k_repair, "
      "m.min_viable_symbols, m.symbol_size, m.admitted_at, (SELECT COUNT(*) FROM zuzadezuz.content_symbols s WHERE "
      "s.content_id = m.content_id AND s.corpus_kind = m.corpus_kind) AS held FROM zuzadezuz.content_manifest m "
      "WHERE m.pqc_key_id = $1 ORDER BY m.admitted_at DESC, m.content_id ASC",
      {Param::text(publisher_key_id)});
  if (!rows) return std::unexpected(backend_error(fmt::format("list_held_fountain_content: {}", rows.error().message)));
  std::vector<FountainHeldMeta> out;
  out.reserve(static_cast<std::size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    const Row row = rows->row(i);
    memory::HeldColumns c;
    c.min_viable_symbols = DADUR_TRY(col<std::int64_t>(row, "min_viable_symbols"));
    c.held = DADUR_TRY(col<std::int64_t>(row, "held"));
    const auto admitted_at = DADUR_TRY(col<dadur_base::rfc3339::Instant>(row, "admitted_at"));
    c.content_id = DADUR_TRY(col<std::string>(row, "content_id"));
    c.corpus_kind = DADUR_TRY(col<std::string>(row, "corpus_kind"));
    c.pqc_key_id = DADUR_TRY(col<std::string>(row, "pqc_key_id"));
    c.original_content_length = DADUR_TRY(col<std::int64_t>(row, "original_content_length"));
    c.n_source = DADUR_TRY(col<std::int64_t>(row, "n_source"));
    c.k_repair = DADUR_TRY(col<std::int64_t>(row, "k_repair"));
    c.symbol_size = DADUR_TRY(col<std::int64_t>(row, "symbol_size"));
    c.admitted_at = dadur_base::rfc3339::format(admitted_at, dadur_base::rfc3339::Fraction::Auto,
                                                dadur_base::rfc3339::Zone::PlusZero);
    out.push_back(memory::held_meta_from_columns(std::move(c)));
  }
  return out;
}

Result<std::uint64_t> PostgresBackend::evict_fountain_content_to_tier(std::string_view content_id,
                                                                      std::string_view corpus_kind,
                                                                      FountainTier tier) const {
  const auto manifest = DADUR_TRY(fountain_manifest_row(content_id, corpus_kind));
  if (!manifest) return 0;
  const std::uint64_t keep =
      memory::keep_count(tier, manifest->n_source, manifest->k_repair, manifest->min_viable_symbols);
  auto client = DADUR_TRY(get_client());
  // The rows ranked after the keep count are those at or beyond the first row past it, in the
  // ranking order. The bound row is read once; a ranking joined back to the table (or matched
  // with IN) lets the planner loop over the ranking per row, minutes for a unit of 10,000 symbols
  // admitted since the table's statistics were last taken.
  auto deleted = client->execute(
      "DELETE FROM zuzadezuz.content_symbols WHERE content_id = $1 AND corpus_kind = $3 AND "
      "(retention_priority, symbol_id) >= ( SELECT retention_priority, symbol_id FROM zuzadezuz.content_symbols "
      "WHERE content_id = $1 AND corpus_kind = $3 ORDER BY retention_priority ASC, symbol_id ASC OFFSET $2 LIMIT 1 )",
      {Param::text(content_id), Param::int8(static_cast<std::int64_t>(keep)), Param::text(corpus_kind)});
  if (!deleted) return std::unexpected(backend_error(fmt::format("evict content_symbols: {}", deleted.error().message)));
  return *deleted;
}

Result<std::uint64_t> PostgresBackend::evict_fountain_content_hard_delete(std::string_view content_id,
                                                                          std::string_view corpus_kind) const {
  const auto manifest = DADUR_TRY(fountain_manifest_row(content_id, corpus_kind));
  if (!manifest) return 0;
  auto client = DADUR_TRY(get_client());
  auto deleted = client->execute("DELETE FROM zuzadezuz.content_symbols WHERE content_id = $1 AND corpus_kind = $2",
                                 {Param::text(content_id), Param::text(corpus_kind)});
  if (!deleted) return std::unexpected(backend_error(fmt::format("hard_delete content_symbols: {}", deleted.error().message)));
  return *deleted;
}

Result<std::optional<AggregationRecordV1>> PostgresBackend::get_aggregation(std::string_view aggregate_content_id) const {
  auto client = DADUR_TRY(get_client());
  auto rows = client->query(std::string(AGGREGATION_COLUMNS) + "WHERE aggregate_content_id = $1",
                            {Param::text(aggregate_content_id)});
  if (!rows) return std::unexpected(backend_error(fmt::format("read content_aggregation: {}", rows.error().message)));
  if (rows->empty()) return std::nullopt;
  return DADUR_TRY(aggregation_record_from_row(rows->row(0)));
}

Result<std::vector<AggregationRecordV1>> PostgresBackend::list_aggregations_at_level(std::int64_t level,
                                                                                     std::int64_t limit) const {
  const std::int64_t bounded = limit < 0 ? 0 : limit;
  auto client = DADUR_TRY(get_client());
  auto rows = client->query(std::string(AGGREGATION_COLUMNS) +
                                "WHERE aggregation_level = $1 ORDER BY aggregated_at_unix_ms ASC, "
                                "aggregate_content_id ASC LIMIT $2",
                            {Param::int8(level), Param::int8(bounded)});
  if (!rows) return std::unexpected(backend_error(fmt::format("list content_aggregation: {}", rows.error().message)));
  std::vector<AggregationRecordV1> out;
  out.reserve(static_cast<std::size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) out.push_back(DADUR_TRY(aggregation_record_from_row(rows->row(i))));
  return out;
}

// ---- the federation directory's twins: the same statements, the store error as its text ----

federation::Result<std::vector<FountainHeldMeta>> PostgresFederationDirectory::list_held_fountain_content(
    std::string_view publisher_key_id) const {
  return memory::directory_result(backend_->list_held_fountain_content(publisher_key_id));
}

federation::Result<std::uint64_t> PostgresFederationDirectory::evict_fountain_content_to_tier(
    std::string_view content_id, std::string_view corpus_kind, FountainTier tier) const {
  return memory::directory_result(backend_->evict_fountain_content_to_tier(content_id, corpus_kind, tier));
}

federation::Result<std::uint64_t> PostgresFederationDirectory::evict_fountain_content_hard_delete(
    std::string_view content_id, std::string_view corpus_kind) const {
  return memory::directory_result(backend_->evict_fountain_content_hard_delete(content_id, corpus_kind));
}

}  // namespace dadur_persist::store::postgres
