// The fountain content store on SQLite: admission transactions, the manifest row reader, the
// unit read, the publisher listing, the two evictions and the aggregation records, each under
// the back end's connection mutex for its statements only (verification, hashing and JSON are
// done before the lock is taken).
#include <sqlite3.h>

#include <fmt/format.h>

#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "base/src/result.hpp"
#include "persist/store/fountain_content.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/federation_directory.hpp"

namespace dadur_persist::store::sqlite {

namespace json = dadur_base::json;
using memory::ManifestNumbers;

namespace {

constexpr std::string_view MANIFEST_SELECT =
    "SELECT content_id, corpus_kind, manifest_version, n_source, k_repair, symbol_size, original_content_length, "
    "min_viable_symbols, symbol_hashes, envelope, signature, signature_ml_dsa_65, pqc_key_id FROM content_manifest "
    "WHERE content_id = ?1 AND corpus_kind = ?2";

constexpr std::string_view MANIFEST_INSERT =
    "INSERT INTO content_manifest (content_id, corpus_kind, manifest_version, n_source, k_repair, symbol_size, "
    "original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, signature_ml_dsa_65, "
    "pqc_key_id, admitted_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14) "
    "ON CONFLICT (content_id, corpus_kind) DO NOTHING";

constexpr std::string_view SYMBOL_UPSERT =
    "INSERT INTO content_symbols (content_id, corpus_kind, symbol_id, retention_priority, symbol_bytes) "
    "VALUES (?1,?2,?3,?4,?5) ON CONFLICT (content_id, corpus_kind, symbol_id) DO UPDATE SET "
    "retention_priority = excluded.retention_priority, symbol_bytes = excluded.symbol_bytes";

constexpr std::string_view AGGREGATION_INSERT =
    "INSERT INTO content_aggregation (aggregate_content_id, source_corpus_kind, aggregation_level, fan_in, "
    "member_commitment, aggregation_meta, aggregated_at_unix_ms) VALUES (?1,?2,?3,?4,?5,?6,?7) "
    "ON CONFLICT (aggregate_content_id) DO NOTHING";

constexpr std::string_view AGGREGATION_COLUMNS =
    "SELECT aggregate_content_id, source_corpus_kind, aggregation_level, fan_in, member_commitment, "
    "aggregation_meta, aggregated_at_unix_ms FROM content_aggregation ";

// Column reads by position that take one storage class only.
std::expected<std::string, SqliteError> text_at(const Statement& row, int i) {
  if (row.column_storage(i) != Storage::Text)
    return std::unexpected(invalid_column_type(i, row.column_name(i), to_string(row.column_storage(i))));
  return row.column_text(i);
}

std::expected<std::int64_t, SqliteError> int_at(const Statement& row, int i) {
  if (row.column_storage(i) != Storage::Integer)
    return std::unexpected(invalid_column_type(i, row.column_name(i), to_string(row.column_storage(i))));
  return row.column_int64(i);
}

std::expected<dadur_base::Bytes, SqliteError> blob_at(const Statement& row, int i) {
  if (row.column_storage(i) != Storage::Blob)
    return std::unexpected(invalid_column_type(i, row.column_name(i), to_string(row.column_storage(i))));
  return std::get<dadur_base::Bytes>(row.column_value(i));
}

// The manifest row as read, before its JSON columns are parsed and its numbers narrowed.
struct RawManifestRow {
  std::string content_id;
  std::string corpus_kind;
  ManifestNumbers numbers;
  std::string symbol_hashes;
  std::string envelope;
  std::string signature;
  std::string signature_ml_dsa_65;
  std::string pqc_key_id;
};

std::expected<RawManifestRow, SqliteError> raw_manifest_row(const Statement& row) {
  RawManifestRow raw;
  raw.content_id = DADUR_TRY(text_at(row, 0));
  raw.corpus_kind = DADUR_TRY(text_at(row, 1));
  raw.numbers.manifest_version = DADUR_TRY(int_at(row, 2));
  raw.numbers.n_source = DADUR_TRY(int_at(row, 3));
  raw.numbers.k_repair = DADUR_TRY(int_at(row, 4));
  raw.numbers.symbol_size = DADUR_TRY(int_at(row, 5));
  raw.numbers.original_content_length = DADUR_TRY(int_at(row, 6));
  raw.numbers.min_viable_symbols = DADUR_TRY(int_at(row, 7));
  raw.symbol_hashes = DADUR_TRY(text_at(row, 8));
  raw.envelope = DADUR_TRY(text_at(row, 9));
  raw.signature = DADUR_TRY(text_at(row, 10));
  raw.signature_ml_dsa_65 = DADUR_TRY(text_at(row, 11));
  raw.pqc_key_id = DADUR_TRY(text_at(row, 12));
  return raw;
}

// Parses the JSON columns, then narrows the numbers.
Result<FountainManifestV1> manifest_from_raw(RawManifestRow raw) {
  FountainManifestV1 m;
  auto hashes = json::from_text<std::vector<std::string>>(raw.symbol_hashes);
  if (!hashes) return std::unexpected(backend_error(fmt::format("parse symbol_hashes: {}", hashes.error().to_string())));
  auto envelope = json::parse(raw.envelope);
  if (!envelope) return std::unexpected(backend_error(fmt::format("parse envelope: {}", envelope.error().to_string())));
  DADUR_TRY_VOID(memory::narrow_manifest_numbers(raw.numbers, m));
  m.content_id = std::move(raw.content_id);
  m.corpus_kind = std::move(raw.corpus_kind);
  m.symbol_hashes = std::move(*hashes);
  m.envelope = std::move(*envelope);
  m.signature = std::move(raw.signature);
  m.signature_ml_dsa_65 = std::move(raw.signature_ml_dsa_65);
  m.pqc_key_id = std::move(raw.pqc_key_id);
  return m;
}

// Reads the raw manifest row on a connection that is already held.
std::expected<std::optional<RawManifestRow>, SqliteError> read_raw_manifest(Connection& c, std::string_view content_id,
                                                                            std::string_view corpus_kind) {
  auto stmt = DADUR_TRY(c.prepare(MANIFEST_SELECT));
  DADUR_TRY_VOID(stmt.bind(1, content_id));
  DADUR_TRY_VOID(stmt.bind(2, corpus_kind));
  if (!DADUR_TRY(stmt.step())) return std::nullopt;
  return DADUR_TRY(raw_manifest_row(stmt));
}

// An aggregation row as read, its level and fan-in still signed.
struct RawAggregationRow {
  std::string aggregate_content_id;
  std::string source_corpus_kind;
  std::int64_t aggregation_level = 0;
  std::int64_t fan_in = 0;
  std::string member_commitment;
  dadur_base::Bytes aggregation_meta;
  std::int64_t aggregated_at_unix_ms = 0;
};

std::expected<RawAggregationRow, SqliteError> raw_aggregation_row(const Statement& row) {
  RawAggregationRow raw;
  raw.aggregate_content_id = DADUR_TRY(text_at(row, 0));
  raw.source_corpus_kind = DADUR_TRY(text_at(row, 1));
  raw.aggregation_level = DADUR_TRY(int_at(row, 2));
  raw.fan_in = DADUR_TRY(int_at(row, 3));
  raw.member_commitment = DADUR_TRY(text_at(row, 4));
  raw.aggregation_meta = DADUR_TRY(blob_at(row, 5));
  raw.aggregated_at_unix_ms = DADUR_TRY(int_at(row, 6));
  return raw;
}

Result<AggregationRecordV1> aggregation_record_from_raw(RawAggregationRow raw) {
  DADUR_TRY_VOID(memory::check_aggregation_ranges(raw.aggregation_level, raw.fan_in));
  return AggregationRecordV1{std::move(raw.aggregate_content_id),
                             std::move(raw.source_corpus_kind),
                             static_cast<std::uint64_t>(raw.aggregation_level),
                             static_cast<std::uint64_t>(raw.fan_in),
                             std::move(raw.member_commitment),
                             std::move(raw.aggregation_meta),
                             raw.aggregated_at_unix_ms};
}

// The integer-out-of-range failure of a symbol column.
SqliteError symbol_out_of_range(std::int64_t value, int index) {
  return SqliteError{SQLITE_RANGE, fmt::format("Integer {} out of range at index {}", value, index)};
}

struct RawSymbolRow {
  std::string content_id;
  std::int64_t symbol_id = 0;
  std::int64_t retention_priority = 0;
  dadur_base::Bytes symbol_bytes;
};

// Whether any federation key row carries the id, whatever its validity.
Result<bool> key_held(const SqliteBackend& backend, std::string_view key_id) {
  return backend.with_connection([&](Connection& c) -> Result<bool> {
    auto found = [&]() -> std::expected<bool, SqliteError> {
      auto stmt = DADUR_TRY(c.prepare("SELECT 1 FROM federation_keys WHERE key_id = ?1"));
      DADUR_TRY_VOID(stmt.bind(1, key_id));
      return DADUR_TRY(stmt.step());
    }();
    if (!found) return std::unexpected(backend_error(fmt::format("lookup federation_keys: {}", found.error().message)));
    return *found;
  });
}

// Both admissions: the checks, then one transaction. `meta` is set for a composite; `op` names
// the operation in the SQL failures.
Result<void> admit(const SqliteBackend& backend, const FountainManifestV1& manifest,
                   std::span<const FountainSymbolV1> symbols, const AggregationMetaV1* meta,
                   std::int64_t aggregated_at_unix_ms, std::string_view op) {
  const memory::AdmissionKeyDirectory keys(backend, [&](std::string_view id) { return key_held(backend, id); });
  DADUR_TRY_VOID(memory::check_fountain_admission(manifest, symbols, keys));
  if (meta != nullptr) DADUR_TRY_VOID(memory::check_aggregation_admission(*meta, manifest));
  const std::string hashes_text = json::to_text(json::Value(json::Array(manifest.symbol_hashes.begin(), manifest.symbol_hashes.end())));
  const std::string envelope_text = json::to_text(manifest.envelope);
  const std::string admitted_at = memory::admitted_at_now();
  DADUR_TRY_VOID(memory::check_i64_ranges(manifest, meta));

  const auto sql_error = [&](const SqliteError& e) { return backend_error(fmt::format("{}: {}", op, e.message)); };
  return backend.with_connection([&](Connection& c) -> Result<void> {
    return run_transaction(
        c,
        [&]() -> Result<void> {
          auto step = [&]() -> std::expected<bool, SqliteError> {
            auto stmt = DADUR_TRY(c.prepare(MANIFEST_INSERT));
            DADUR_TRY_VOID(stmt.bind(1, std::string_view(manifest.content_id)));
            DADUR_TRY_VOID(stmt.bind(2, std::string_view(manifest.corpus_kind)));
            DADUR_TRY_VOID(stmt.bind(3, std::int64_t{manifest.manifest_version}));
            DADUR_TRY_VOID(stmt.bind(4, std::int64_t{manifest.n_source}));
            DADUR_TRY_VOID(stmt.bind(5, std::int64_t{manifest.k_repair}));
            DADUR_TRY_VOID(stmt.bind(6, std::int64_t{manifest.symbol_size}));
            DADUR_TRY_VOID(stmt.bind(7, static_cast<std::int64_t>(manifest.original_content_length)));
            DADUR_TRY_VOID(stmt.bind(8, std::int64_t{manifest.min_viable_symbols}));
            DADUR_TRY_VOID(stmt.bind(9, std::string_view(hashes_text)));
            DADUR_TRY_VOID(stmt.bind(10, std::string_view(envelope_text)));
            DADUR_TRY_VOID(stmt.bind(11, std::string_view(manifest.signature)));
            DADUR_TRY_VOID(stmt.bind(12, std::string_view(manifest.signature_ml_dsa_65)));
            DADUR_TRY_VOID(stmt.bind(13, std::string_view(manifest.pqc_key_id)));
            DADUR_TRY_VOID(stmt.bind(14, std::string_view(admitted_at)));
            DADUR_TRY(stmt.step());
            return c.changes() == 1;
          }();
          if (!step) return std::unexpected(sql_error(step.error()));
          if (!*step) {
            // The unit is stored already: only the same manifest may add symbols to it.
            auto stored = read_raw_manifest(c, manifest.content_id, manifest.corpus_kind);
            if (!stored) return std::unexpected(sql_error(stored.error()));
            if (!*stored) return std::unexpected(backend_error(fmt::format("{}: stored manifest vanished", op)));
            auto parsed = manifest_from_raw(std::move(**stored));
            if (!parsed || *parsed != manifest) return std::unexpected(memory::manifest_conflict(manifest));
          }
          auto written = [&]() -> std::expected<void, SqliteError> {
            auto stmt = DADUR_TRY(c.prepare(SYMBOL_UPSERT));
            for (const auto& symbol : symbols) {
              DADUR_TRY_VOID(stmt.reset());
              DADUR_TRY_VOID(stmt.bind(1, std::string_view(symbol.content_id)));
              DADUR_TRY_VOID(stmt.bind(2, std::string_view(manifest.corpus_kind)));
              DADUR_TRY_VOID(stmt.bind(3, std::int64_t{symbol.symbol_id}));
              DADUR_TRY_VOID(stmt.bind(4, std::int64_t{symbol.retention_priority}));
              DADUR_TRY_VOID(stmt.bind_blob(5, symbol.symbol_bytes));
              DADUR_TRY(stmt.step());
            }
            if (meta == nullptr) return {};
            auto agg = DADUR_TRY(c.prepare(AGGREGATION_INSERT));
            DADUR_TRY_VOID(agg.bind(1, std::string_view(meta->aggregate_content_id)));
            DADUR_TRY_VOID(agg.bind(2, std::string_view(meta->source_corpus_kind)));
            DADUR_TRY_VOID(agg.bind(3, static_cast<std::int64_t>(meta->aggregation_level)));
            DADUR_TRY_VOID(agg.bind(4, static_cast<std::int64_t>(meta->fan_in)));
            DADUR_TRY_VOID(agg.bind(5, std::string_view(meta->member_commitment)));
            DADUR_TRY_VOID(agg.bind_blob(6, meta->aggregation_meta));
            DADUR_TRY_VOID(agg.bind(7, aggregated_at_unix_ms));
            DADUR_TRY(agg.step());
            return {};
          }();
          if (!written) return std::unexpected(sql_error(written.error()));
          return {};
        },
        sql_error);
  });
}

}  // namespace

Result<std::optional<FountainManifestV1>> SqliteBackend::fountain_manifest_row(std::string_view content_id,
                                                                                std::string_view corpus_kind) const {
  auto raw = with_connection([&](Connection& c) { return read_raw_manifest(c, content_id, corpus_kind); });
  if (!raw) return std::unexpected(backend_error(fmt::format("read content_manifest: {}", raw.error().message)));
  if (!*raw) return std::nullopt;
  return DADUR_TRY(manifest_from_raw(std::move(**raw)));
}

Result<void> SqliteBackend::put_fountain_content(FountainManifestV1 manifest,
                                                 std::vector<FountainSymbolV1> symbols) const {
  return admit(*this, manifest, symbols, nullptr, 0, "put_fountain_content");
}

Result<void> SqliteBackend::put_aggregated_tier(FountainManifestV1 manifest, std::vector<FountainSymbolV1> symbols,
                                                AggregationMetaV1 meta, std::int64_t aggregated_at_unix_ms) const {
  return admit(*this, manifest, symbols, &meta, aggregated_at_unix_ms, "put_aggregated_tier");
}

Result<std::optional<FountainContent>> SqliteBackend::get_fountain_content(std::string_view content_id,
                                                                           std::string_view corpus_kind) const {
  auto manifest = DADUR_TRY(fountain_manifest_row(content_id, corpus_kind));
  if (!manifest) return std::nullopt;
  auto raw = with_connection([&](Connection& c) -> std::expected<std::vector<RawSymbolRow>, SqliteError> {
    auto stmt = DADUR_TRY(
        c.prepare("SELECT content_id, symbol_id, retention_priority, symbol_bytes FROM content_symbols "
                  "WHERE content_id = ?1 AND corpus_kind = ?2 ORDER BY symbol_id ASC"));
    DADUR_TRY_VOID(stmt.bind(1, content_id));
    DADUR_TRY_VOID(stmt.bind(2, corpus_kind));
    std::vector<RawSymbolRow> rows;
    while (DADUR_TRY(stmt.step())) {
      RawSymbolRow row;
      row.content_id = DADUR_TRY(text_at(stmt, 0));
      row.symbol_id = DADUR_TRY(int_at(stmt, 1));
      row.retention_priority = DADUR_TRY(int_at(stmt, 2));
      row.symbol_bytes = DADUR_TRY(blob_at(stmt, 3));
      rows.push_back(std::move(row));
    }
    return rows;
  });
  if (!raw) return std::unexpected(backend_error(fmt::format("read content_symbols: {}", raw.error().message)));
  std::vector<FountainSymbolV1> symbols;
  symbols.reserve(raw->size());
  for (auto& row : *raw) {
    if (row.symbol_id < 0 || row.symbol_id > std::int64_t{0xFFFFFFFF}) {
      return std::unexpected(backend_error(
          fmt::format("read content_symbols: {}", symbol_out_of_range(row.symbol_id, 1).message)));
    }
    if (row.retention_priority < 0 || row.retention_priority > 255) {
      return std::unexpected(backend_error(
          fmt::format("read content_symbols: {}", symbol_out_of_range(row.retention_priority, 2).message)));
    }
    symbols.push_back({std::move(row.content_id), static_cast<std::uint32_t>(row.symbol_id),
                       static_cast<std::uint8_t>(row.retention_priority), std::move(row.symbol_bytes)});
  }
  return DADUR_TRY(memory::assemble_fountain_content(std::move(*manifest), std::move(symbols)));
}

Result<std::vector<FountainHeldMeta>> SqliteBackend::list_held_fountain_content(std::string_view publisher_key_id) const {
  auto rows = with_connection([&](Connection& c) -> std::expected<std::vector<FountainHeldMeta>, SqliteError> {
    auto stmt = DADUR_TRY(c.prepare(
        "SELECT m.content_id, m.corpus_kind, m.pqc_key_id, m.original_content_length, m.n_source, m.k_repair, "
        "m.min_viable_symbols, m.symbol_size, m.admitted_at, (SELECT COUNT(*) FROM content_symbols s WHERE "
        "s.content_id = m.content_id AND s.corpus_kind = m.corpus_kind) AS held FROM content_manifest m "
        "WHERE m.pqc_key_id = ?1 ORDER BY m.admitted_at DESC, m.content_id ASC"));
    DADUR_TRY_VOID(stmt.bind(1, publisher_key_id));
    std::vector<FountainHeldMeta> out;
    while (DADUR_TRY(stmt.step())) {
      memory::HeldColumns columns;
      columns.content_id = DADUR_TRY(text_at(stmt, 0));
      columns.corpus_kind = DADUR_TRY(text_at(stmt, 1));
      columns.pqc_key_id = DADUR_TRY(text_at(stmt, 2));
      columns.original_content_length = DADUR_TRY(int_at(stmt, 3));
      columns.n_source = DADUR_TRY(int_at(stmt, 4));
      columns.k_repair = DADUR_TRY(int_at(stmt, 5));
      columns.min_viable_symbols = DADUR_TRY(int_at(stmt, 6));
      columns.symbol_size = DADUR_TRY(int_at(stmt, 7));
      columns.admitted_at = DADUR_TRY(text_at(stmt, 8));
      columns.held = DADUR_TRY(int_at(stmt, 9));
      out.push_back(memory::held_meta_from_columns(std::move(columns)));
    }
    return out;
  });
  if (!rows) return std::unexpected(backend_error(fmt::format("list_held_fountain_content: {}", rows.error().message)));
  return std::move(*rows);
}

Result<std::uint64_t> SqliteBackend::evict_fountain_content_to_tier(std::string_view content_id,
                                                                    std::string_view corpus_kind,
                                                                    FountainTier tier) const {
  const auto manifest = DADUR_TRY(fountain_manifest_row(content_id, corpus_kind));
  if (!manifest) return 0;
  const std::uint64_t keep =
      memory::keep_count(tier, manifest->n_source, manifest->k_repair, manifest->min_viable_symbols);
  auto deleted = with_connection([&](Connection& c) -> std::expected<std::uint64_t, SqliteError> {
    auto stmt = DADUR_TRY(c.prepare(
        "DELETE FROM content_symbols WHERE content_id = ?1 AND corpus_kind = ?3 AND symbol_id IN ( SELECT symbol_id "
        "FROM ( SELECT symbol_id, ROW_NUMBER() OVER ( ORDER BY retention_priority ASC, symbol_id ASC) AS rn FROM "
        "content_symbols WHERE content_id = ?1 AND corpus_kind = ?3 ) WHERE rn > ?2 )"));
    DADUR_TRY_VOID(stmt.bind(1, content_id));
    DADUR_TRY_VOID(stmt.bind(2, static_cast<std::int64_t>(keep)));
    DADUR_TRY_VOID(stmt.bind(3, corpus_kind));
    DADUR_TRY(stmt.step());
    return static_cast<std::uint64_t>(c.changes());
  });
  if (!deleted) return std::unexpected(backend_error(fmt::format("evict_fountain_content_to_tier: {}", deleted.error().message)));
  return *deleted;
}

Result<std::uint64_t> SqliteBackend::evict_fountain_content_hard_delete(std::string_view content_id,
                                                                        std::string_view corpus_kind) const {
  const auto manifest = DADUR_TRY(fountain_manifest_row(content_id, corpus_kind));
  if (!manifest) return 0;
  auto deleted = with_connection([&](Connection& c) -> std::expected<std::uint64_t, SqliteError> {
    auto stmt = DADUR_TRY(c.prepare("DELETE FROM content_symbols WHERE content_id = ?1 AND corpus_kind = ?2"));
    DADUR_TRY_VOID(stmt.bind(1, content_id));
    DADUR_TRY_VOID(stmt.bind(2, corpus_kind));
    DADUR_TRY(stmt.step());
    return static_cast<std::uint64_t>(c.changes());
  });
  if (!deleted) {
    return std::unexpected(backend_error(fmt::format("evict_fountain_content_hard_delete: {}", deleted.error().message)));
  }
  return *deleted;
}

Result<std::optional<AggregationRecordV1>> SqliteBackend::get_aggregation(std::string_view aggregate_content_id) const {
  auto raw = with_connection([&](Connection& c) -> std::expected<std::optional<RawAggregationRow>, SqliteError> {
    auto stmt = DADUR_TRY(c.prepare(std::string(AGGREGATION_COLUMNS) + "WHERE aggregate_content_id = ?1"));
    DADUR_TRY_VOID(stmt.bind(1, aggregate_content_id));
    if (!DADUR_TRY(stmt.step())) return std::nullopt;
    return DADUR_TRY(raw_aggregation_row(stmt));
  });
  if (!raw) return std::unexpected(backend_error(fmt::format("read content_aggregation: {}", raw.error().message)));
  if (!*raw) return std::nullopt;
  return DADUR_TRY(aggregation_record_from_raw(std::move(**raw)));
}

Result<std::vector<AggregationRecordV1>> SqliteBackend::list_aggregations_at_level(std::int64_t level,
                                                                                   std::int64_t limit) const {
  const std::int64_t bounded = limit < 0 ? 0 : limit;
  auto raw = with_connection([&](Connection& c) -> std::expected<std::vector<RawAggregationRow>, SqliteError> {
    auto stmt = DADUR_TRY(c.prepare(std::string(AGGREGATION_COLUMNS) +
                                    "WHERE aggregation_level = ?1 ORDER BY aggregated_at_unix_ms ASC, "
                                    "aggregate_content_id ASC LIMIT ?2"));
    DADUR_TRY_VOID(stmt.bind(1, level));
    DADUR_TRY_VOID(stmt.bind(2, bounded));
    std::vector<RawAggregationRow> rows;
    while (DADUR_TRY(stmt.step())) rows.push_back(DADUR_TRY(raw_aggregation_row(stmt)));
    return rows;
  });
  if (!raw) return std::unexpected(backend_error(fmt::format("list content_aggregation: {}", raw.error().message)));
  std::vector<AggregationRecordV1> out;
  out.reserve(raw->size());
  for (auto& row : *raw) out.push_back(DADUR_TRY(aggregation_record_from_raw(std::move(row))));
  return out;
}

// ---- the federation directory's twins: the same statements, the store error as its text ----

federation::Result<std::vector<FountainHeldMeta>> SqliteFederationDirectory::list_held_fountain_content(
    std::string_view publisher_key_id) const {
  return memory::directory_result(backend_->list_held_fountain_content(publisher_key_id));
}

federation::Result<std::uint64_t> SqliteFederationDirectory::evict_fountain_content_to_tier(
    std::string_view content_id, std::string_view corpus_kind, FountainTier tier) const {
  return memory::directory_result(backend_->evict_fountain_content_to_tier(content_id, corpus_kind, tier));
}

federation::Result<std::uint64_t> SqliteFederationDirectory::evict_fountain_content_hard_delete(
    std::string_view content_id, std::string_view corpus_kind) const {
  return memory::directory_result(backend_->evict_fountain_content_hard_delete(content_id, corpus_kind));
}

}  // namespace dadur_persist::store::sqlite
