#include "persist/fountain/types.hpp"

#include "base/src/json/record.hpp"
#include "persist/verify/canonical.hpp"

namespace dadur_persist::fountain::types {

namespace json = dadur_base::json;

auto json_record(json::Tag<FountainManifestV1>) {
  using json::field;
  using M = FountainManifestV1;
  return json::record<M>("FountainManifestV1", field("content_id", &M::content_id),
                         field("corpus_kind", &M::corpus_kind), field("manifest_version", &M::manifest_version),
                         field("n_source", &M::n_source), field("k_repair", &M::k_repair),
                         field("symbol_size", &M::symbol_size),
                         field("original_content_length", &M::original_content_length),
                         field("min_viable_symbols", &M::min_viable_symbols), field("symbol_hashes", &M::symbol_hashes),
                         field("envelope", &M::envelope), field("signature", &M::signature),
                         field("signature_ml_dsa_65", &M::signature_ml_dsa_65), field("pqc_key_id", &M::pqc_key_id));
}

auto json_record(json::Tag<FountainSymbolV1>) {
  using json::field;
  using S = FountainSymbolV1;
  return json::record<S>("FountainSymbolV1", field("content_id", &S::content_id), field("symbol_id", &S::symbol_id),
                         field("retention_priority", &S::retention_priority), field("symbol_bytes", &S::symbol_bytes));
}

auto json_record(json::Tag<FountainHeldMeta>) {
  using json::field;
  using H = FountainHeldMeta;
  return json::record<H>("FountainHeldMeta", field("content_id", &H::content_id), field("corpus_kind", &H::corpus_kind),
                         field("pqc_key_id", &H::pqc_key_id),
                         field("original_content_length", &H::original_content_length),
                         field("n_source", &H::n_source), field("k_repair", &H::k_repair),
                         field("min_viable_symbols", &H::min_viable_symbols), field("symbol_size", &H::symbol_size),
                         field("held_symbols", &H::held_symbols), field("recoverable", &H::recoverable),
                         field("admitted_at", &H::admitted_at));
}

const std::string* FountainManifestV1::envelope_text(std::string_view member) const {
  const auto* value = envelope.find(member);
  return value ? value->as_string_ptr() : nullptr;
}

json::Value FountainManifestV1::canonical_value() const {
  json::Array hashes(symbol_hashes.begin(), symbol_hashes.end());
  return json::Object{
      {"content_id", content_id},
      {"corpus_kind", corpus_kind},
      {"manifest_version", manifest_version},
      {"n_source", n_source},
      {"k_repair", k_repair},
      {"symbol_size", symbol_size},
      {"original_content_length", original_content_length},
      {"min_viable_symbols", min_viable_symbols},
      {"symbol_hashes", std::move(hashes)},
      {"envelope", envelope},
  };
}

std::expected<Bytes, verify::Error> FountainManifestV1::canonical_bytes() const {
  return verify::canonical::PYTHON_CANON.canonicalize_value(canonical_value());
}

std::expected<FountainManifestV1, json::Error> FountainManifestV1::from_json(std::string_view text) {
  return json::from_text<FountainManifestV1>(text);
}

std::string FountainManifestV1::to_json() const { return json::to_text(json::to_value(*this)); }

std::expected<std::vector<FountainSymbolV1>, json::Error> symbols_from_json(std::string_view text) {
  return json::from_text<std::vector<FountainSymbolV1>>(text);
}

std::string symbols_to_json(const std::vector<FountainSymbolV1>& symbols) {
  return json::to_text(json::to_value(symbols));
}

FountainHeldMeta FountainHeldMeta::of(const FountainManifestV1& m, std::uint32_t held_symbols, std::string admitted_at) {
  return FountainHeldMeta{m.content_id,   m.corpus_kind, m.pqc_key_id,
                          m.original_content_length, m.n_source, m.k_repair,
                          m.min_viable_symbols, m.symbol_size, held_symbols,
                          held_symbols >= m.min_viable_symbols, std::move(admitted_at)};
}

std::string held_meta_to_json(const std::vector<FountainHeldMeta>& held) { return json::to_text(held); }

std::string_view to_string(FountainTier tier) {
  switch (tier) {
    case FountainTier::Full: return "full";
    case FountainTier::T2: return "t2";
    case FountainTier::T3: return "t3";
    case FountainTier::T4: return "t4";
    case FountainTier::T5: return "t5";
  }
  return {};
}

}  // namespace dadur_persist::fountain::types

DADUR_JSON_DEFINE_RECORD_CODEC(dadur_persist::fountain::types::FountainManifestV1)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_persist::fountain::types::FountainSymbolV1)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_persist::fountain::types::FountainHeldMeta)
