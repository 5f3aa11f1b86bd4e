// The fountain content store's work that is the same on both back ends: the admission checks
// that run before any connection, the classification of a read unit after every held symbol has
// been re-verified, the narrowing of stored numbers into the records, and the tier keep counts.
// The SQL of each dialect lives in persist/store/sqlite/fountain_content.cpp and
// persist/store/postgres/fountain_content.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "persist/fountain/admit.hpp"
#include "persist/fountain/aggregation.hpp"
#include "persist/federation/error.hpp"
#include "persist/fountain/types.hpp"
#include "persist/store/error.hpp"
#include "persist/verify/key_directory.hpp"

namespace dadur_persist::store::backend {
class Backend;
}

namespace dadur_persist::store::memory {

using fountain::aggregation::AggregationMetaV1;
using fountain::aggregation::AggregationRecordV1;
using fountain::types::FountainContent;
using fountain::types::FountainHeldMeta;
using fountain::types::FountainManifestV1;
using fountain::types::FountainSymbolV1;
using fountain::types::FountainTier;

// Re-verifies each symbol (ascending symbol_id) against the manifest's signed hash at its id and
// classifies the unit: Full when at least n_source are held, Partial when at least
// min_viable_symbols, else the manifest alone. Failures (FountainIntegrity, the first symbol
// that fails): "symbol_id {} has no signed hash (symbol_hashes len {})", "stored symbol {} sha256
// {} != signed hash {}".
Result<FountainContent> assemble_fountain_content(FountainManifestV1 manifest, std::vector<FountainSymbolV1> symbols);

// The most symbol rows a unit keeps at `tier` (n, k, m: n_source, k_repair, min_viable_symbols):
// Full n + k; T2 n; T3 min(n - 1, n - (n - m) / 2) when m < n, else n; T4 min(n, m); T5 0.
std::uint64_t keep_count(FountainTier tier, std::uint32_t n, std::uint32_t k, std::uint32_t m);

// The key directory admission reads publisher keys through: the key in force under the id (the
// back end's current-key read); a key the directory holds that is not in force (expired, revoked)
// answers admit::KEY_NOT_IN_FORCE; an id it does not hold at all is none (the envelope's keys
// stand). `held` tells whether any key row has the id.
class AdmissionKeyDirectory final : public verify::key_directory::KeyDirectory {
 public:
  using Held = std::function<Result<bool>(std::string_view key_id)>;
  AdmissionKeyDirectory(const backend::Backend& backend, Held held) : backend_(backend), held_(std::move(held)) {}

  std::expected<std::optional<verify::key_directory::KeyRecord>, verify::key_directory::DirectoryError>
  lookup_public_key(std::string_view key_id) const override;

 private:
  const backend::Backend& backend_;
  Held held_;
};

// The checks of an admission, before any connection: the manifest gate over the symbols
// (FountainAdmit) and, for a composite, the aggregation meta (AggregationMetaRejected).
Result<void> check_fountain_admission(const FountainManifestV1& manifest, std::span<const FountainSymbolV1> symbols,
                                      const verify::key_directory::KeyDirectory& keys);
Result<void> check_aggregation_admission(const AggregationMetaV1& meta, const FountainManifestV1& composite);

// FountainAdmit(ManifestConflict) for the unit of `offered`.
Error manifest_conflict(const FountainManifestV1& offered);

// The range checks of the values bound as signed 64-bit integers, in this order:
// "original_content_length exceeds i64", then (composites) "aggregation_level exceeds i64",
// "fan_in exceeds i64".
Result<void> check_i64_ranges(const FountainManifestV1& manifest, const AggregationMetaV1* meta);

// The six numbers of a stored manifest row, as read, narrowed into `manifest` in the order
// manifest_version, n_source, k_repair, symbol_size, original_content_length, min_viable_symbols;
// the first out of range is Backend "{column} out of u16/u32/u64 range".
struct ManifestNumbers {
  std::int64_t manifest_version = 0;
  std::int64_t n_source = 0;
  std::int64_t k_repair = 0;
  std::int64_t symbol_size = 0;
  std::int64_t original_content_length = 0;
  std::int64_t min_viable_symbols = 0;
};
Result<void> narrow_manifest_numbers(const ManifestNumbers& numbers, FountainManifestV1& manifest);

// A listed unit from its columns as read: numbers outside their field list as 0; recoverable
// compares the held count with min_viable_symbols as read.
struct HeldColumns {
  std::string content_id;
  std::string corpus_kind;
  std::string pqc_key_id;
  std::int64_t original_content_length = 0;
  std::int64_t n_source = 0;
  std::int64_t k_repair = 0;
  std::int64_t min_viable_symbols = 0;
  std::int64_t symbol_size = 0;
  std::string admitted_at;
  std::int64_t held = 0;
};
FountainHeldMeta held_meta_from_columns(HeldColumns columns);

// The two range rules of a stored aggregation record: "aggregation_level out of u64 range", then
// "fan_in out of u64 range" (Backend).
Result<void> check_aggregation_ranges(std::int64_t aggregation_level, std::int64_t fan_in);

// A store result as the federation directory's twins of the listing and evictions give it: the
// store error's whole display text in the directory's back-end variant.
template <typename T>
std::expected<T, federation::Error> directory_result(Result<T> result) {
  if (!result) return std::unexpected(federation::Error::backend(result.error().to_string()));
  return std::move(*result);
}

// The current UTC time as the SQLite admission writes it: "+00:00", 0, 3, 6 or 9 fraction digits.
std::string admitted_at_now();

}  // namespace dadur_persist::store::memory
