#include "persist/store/fountain_content.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/src/rfc3339.hpp"
#include "persist/federation/types.hpp"
#include "persist/store/backend.hpp"

namespace dadur_persist::store::memory {

namespace kd = verify::key_directory;

namespace {

constexpr std::uint64_t I64_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

Error integrity(std::string text) { return Error{Error::FountainIntegrity{std::move(text)}}; }

std::uint32_t u32_or_zero(std::int64_t v) {
  return v < 0 || v > std::int64_t{std::numeric_limits<std::uint32_t>::max()} ? 0 : static_cast<std::uint32_t>(v);
}

}  // namespace

Result<FountainContent> assemble_fountain_content(FountainManifestV1 manifest, std::vector<FountainSymbolV1> symbols) {
  const std::size_t len = manifest.symbol_hashes.size();
  for (const auto& symbol : symbols) {
    if (symbol.symbol_id >= len) {
      return std::unexpected(
          integrity(fmt::format("symbol_id {} has no signed hash (symbol_hashes len {})", symbol.symbol_id, len)));
    }
    std::string computed = fountain::admit::symbol_sha256_hex(symbol.symbol_bytes);
    const std::string& signed_hash = manifest.symbol_hashes[symbol.symbol_id];
    if (computed != signed_hash) {
      return std::unexpected(integrity(
          fmt::format("stored symbol {} sha256 {} != signed hash {}", symbol.symbol_id, computed, signed_hash)));
    }
  }
  // Compared as unsigned 32-bit numbers; more rows than that cannot exist (ids are u32).
  const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(symbols.size(), std::numeric_limits<std::uint32_t>::max()));
  FountainContent content;
  if (manifest.n_source <= count) {
    content.kind = FountainContent::Kind::Full;
  } else if (manifest.min_viable_symbols <= count) {
    content.kind = FountainContent::Kind::Partial;
    content.present = count;
  } else {
    content.kind = FountainContent::Kind::EnvelopeOnly;
    symbols.clear();
  }
  content.manifest = std::move(manifest);
  content.symbols = std::move(symbols);
  return content;
}

std::uint64_t keep_count(FountainTier tier, std::uint32_t n, std::uint32_t k, std::uint32_t m) {
  const std::uint64_t n64 = n, k64 = k, m64 = m;
  switch (tier) {
    case FountainTier::Full: return n64 + k64;
    case FountainTier::T2: return n64;
    case FountainTier::T3:
      if (m64 < n64) return std::min(n64 - 1, n64 - (n64 - m64) / 2);
      return n64;
    case FountainTier::T4: return std::min(n64, m64);
    case FountainTier::T5: return 0;
  }
  return 0;
}

std::expected<std::optional<kd::KeyRecord>, kd::DirectoryError> AdmissionKeyDirectory::lookup_public_key(
    std::string_view key_id) const {
  auto current = backend_.lookup_current_federation_key(key_id);
  if (!current) return std::unexpected(kd::DirectoryError{current.error().to_string()});
  if (*current) {
    return std::optional(kd::KeyRecord{(*current)->key_id, (*current)->pubkey_ed25519_base64,
                                       (*current)->pubkey_ml_dsa_65_base64});
  }
  auto held = held_(key_id);
  if (!held) return std::unexpected(kd::DirectoryError{held.error().to_string()});
  if (*held) return std::unexpected(kd::DirectoryError{std::string(fountain::admit::KEY_NOT_IN_FORCE)});
  return std::optional<kd::KeyRecord>{};
}

Result<void> check_fountain_admission(const FountainManifestV1& manifest, std::span<const FountainSymbolV1> symbols,
                                      const kd::KeyDirectory& keys) {
  auto admitted = fountain::admit::check_admission_via_envelope(manifest, symbols, keys);
  if (!admitted) return std::unexpected(Error{Error::FountainAdmit{WrappedError(std::move(admitted.error()))}});
  return {};
}

Result<void> check_aggregation_admission(const AggregationMetaV1& meta, const FountainManifestV1& composite) {
  auto verified = meta.verify_for_admission(composite);
  if (!verified) return std::unexpected(Error{Error::AggregationMetaRejected{WrappedError(verified.error())}});
  return {};
}

Error manifest_conflict(const FountainManifestV1& offered) {
  return Error{Error::FountainAdmit{
      WrappedError(fountain::admit::FountainAdmitError::manifest_conflict(offered.content_id, offered.corpus_kind))}};
}

Result<void> check_i64_ranges(const FountainManifestV1& manifest, const AggregationMetaV1* meta) {
  if (manifest.original_content_length > I64_MAX) return std::unexpected(backend_error("original_content_length exceeds i64"));
  if (meta != nullptr) {
    if (meta->aggregation_level > I64_MAX) return std::unexpected(backend_error("aggregation_level exceeds i64"));
    if (meta->fan_in > I64_MAX) return std::unexpected(backend_error("fan_in exceeds i64"));
  }
  return {};
}

Result<void> narrow_manifest_numbers(const ManifestNumbers& v, FountainManifestV1& m) {
  constexpr std::int64_t U32 = std::numeric_limits<std::uint32_t>::max();
  if (v.manifest_version < 0 || v.manifest_version > 65535)
    return std::unexpected(backend_error("manifest_version out of u16 range"));
  if (v.n_source < 0 || v.n_source > U32) return std::unexpected(backend_error("n_source out of u32 range"));
  if (v.k_repair < 0 || v.k_repair > U32) return std::unexpected(backend_error("k_repair out of u32 range"));
  if (v.symbol_size < 0 || v.symbol_size > U32) return std::unexpected(backend_error("symbol_size out of u32 range"));
  if (v.original_content_length < 0) return std::unexpected(backend_error("original_content_length out of u64 range"));
  if (v.min_viable_symbols < 0 || v.min_viable_symbols > U32)
    return std::unexpected(backend_error("min_viable_symbols out of u32 range"));
  m.manifest_version = static_cast<std::uint16_t>(v.manifest_version);
  m.n_source = static_cast<std::uint32_t>(v.n_source);
  m.k_repair = static_cast<std::uint32_t>(v.k_repair);
  m.symbol_size = static_cast<std::uint32_t>(v.symbol_size);
  m.original_content_length = static_cast<std::uint64_t>(v.original_content_length);
  m.min_viable_symbols = static_cast<std::uint32_t>(v.min_viable_symbols);
  return {};
}

FountainHeldMeta held_meta_from_columns(HeldColumns c) {
  FountainHeldMeta meta;
  meta.content_id = std::move(c.content_id);
  meta.corpus_kind = std::move(c.corpus_kind);
  meta.pqc_key_id = std::move(c.pqc_key_id);
  meta.original_content_length = c.original_content_length <= 0 ? 0 : static_cast<std::uint64_t>(c.original_content_length);
  meta.n_source = u32_or_zero(c.n_source);
  meta.k_repair = u32_or_zero(c.k_repair);
  meta.min_viable_symbols = u32_or_zero(c.min_viable_symbols);
  meta.symbol_size = u32_or_zero(c.symbol_size);
  meta.held_symbols = u32_or_zero(c.held);
  meta.recoverable = c.held >= c.min_viable_symbols;
  meta.admitted_at = std::move(c.admitted_at);
  return meta;
}

Result<void> check_aggregation_ranges(std::int64_t aggregation_level, std::int64_t fan_in) {
  if (aggregation_level < 0) return std::unexpected(backend_error("aggregation_level out of u64 range"));
  if (fan_in < 0) return std::unexpected(backend_error("fan_in out of u64 range"));
  return {};
}

std::string admitted_at_now() {
  namespace rfc3339 = dadur_base::rfc3339;
  return rfc3339::format(rfc3339::Instant::now(), rfc3339::Fraction::Auto, rfc3339::Zone::PlusZero);
}

}  // namespace dadur_persist::store::memory
