#include "persist/fountain/aggregation.hpp"

#include <unordered_map>
#include <vector>

#include "base/src/ascii.hpp"
#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"
#include "base/src/result.hpp"
#include "dadur-verify-core/src/holonomic/aggregation.hpp"
#include "persist/fountain/content_store.hpp"

namespace dadur_persist::fountain::aggregation {
namespace {

namespace json = dadur_base::json;
namespace holonomic = dadur_verify_core::holonomic::aggregation;
namespace base64 = dadur_base::base64;

using Result = std::expected<void, AggregationMetaError>;

// The signed inputs must describe the record they arrive with: the same composite, level and
// fan-in, and the sources' kind or the composite's own kind.
Result check_signed_fields(const AggregationMetaV1& meta, const FountainManifestV1& composite) {
  const auto& signed_inputs = meta.verification;
  if (signed_inputs.content_id != meta.aggregate_content_id)
    return std::unexpected(AggregationMetaError::malformed_input("content_id != aggregate_content_id"));
  if (composite.content_id != meta.aggregate_content_id)
    return std::unexpected(AggregationMetaError::malformed_input("composite manifest content_id != aggregate_content_id"));
  if (std::uint64_t{signed_inputs.tier} != meta.aggregation_level)
    return std::unexpected(AggregationMetaError::malformed_input("tier != aggregation_level"));
  if (std::uint64_t{signed_inputs.source_count} != meta.fan_in)
    return std::unexpected(AggregationMetaError::malformed_input("source_count != fan_in"));
  if (signed_inputs.corpus_kind != meta.source_corpus_kind &&
      signed_inputs.corpus_kind != aggregate_corpus_kind(meta.source_corpus_kind))
    return std::unexpected(AggregationMetaError::malformed_input("corpus_kind != source_corpus_kind"));
  return {};
}

std::expected<Bytes, AggregationMetaError> decode_b64(std::string_view text, std::string_view what) {
  auto bytes = base64::decode(text, base64::Variant::Standard);
  if (!bytes) return std::unexpected(AggregationMetaError::malformed_input(what));
  return std::move(*bytes);
}

store::Error rejected(AggregationMetaError error) {
  return store::Error{store::Error::AggregationMetaRejected{store::WrappedError(error)}};
}

}  // namespace

auto json_record(json::Tag<AggregationMetaVerifyInputsV1>) {
  using json::field;
  using I = AggregationMetaVerifyInputsV1;
  return json::record<I>("AggregationMetaVerifyInputsV1", field("version", &I::version),
                         field("content_id", &I::content_id), field("corpus_kind", &I::corpus_kind),
                         field("tier", &I::tier), field("aggregation_algorithm_id", &I::aggregation_algorithm_id),
                         field("source_count", &I::source_count),
                         field("member_commitment_hex", &I::member_commitment_hex),
                         field("noise_floor_descriptor", &I::noise_floor_descriptor),
                         field("sig_ed25519_b64", &I::sig_ed25519_b64), field("sig_ml_dsa_65_b64", &I::sig_ml_dsa_65_b64));
}

auto json_record(json::Tag<AggregationMetaV1>) {
  using json::field;
  using M = AggregationMetaV1;
  return json::record<M>("AggregationMetaV1", field("aggregate_content_id", &M::aggregate_content_id),
                         field("source_corpus_kind", &M::source_corpus_kind),
                         field("aggregation_level", &M::aggregation_level), field("fan_in", &M::fan_in),
                         field("member_commitment", &M::member_commitment),
                         field("aggregation_meta", &M::aggregation_meta).with<json::Base64Codec>(),
                         field("verification", &M::verification));
}

auto json_record(json::Tag<AggregationRecordV1>) {
  using json::field;
  using R = AggregationRecordV1;
  return json::record<R>("AggregationRecordV1", field("aggregate_content_id", &R::aggregate_content_id),
                         field("source_corpus_kind", &R::source_corpus_kind),
                         field("aggregation_level", &R::aggregation_level), field("fan_in", &R::fan_in),
                         field("member_commitment", &R::member_commitment),
                         field("aggregation_meta", &R::aggregation_meta).with<json::Base64Codec>(),
                         field("aggregated_at_unix_ms", &R::aggregated_at_unix_ms));
}

std::string aggregate_corpus_kind(std::string_view source_corpus_kind) {
  return std::string(AGGREGATE_KIND_PREFIX) + std::string(source_corpus_kind);
}

std::string AggregationMetaError::to_string() const {
  switch (kind_) {
    case Kind::HybridRequired: return "aggregation_meta \u00a719.7.1 bound-hybrid verify failed (PQC-mandatory)";
    case Kind::MissingAggregatorPubkey:
      return "aggregation_meta verify: composite manifest envelope missing aggregator " + std::string(detail_);
    case Kind::MalformedInput:
      return "aggregation_meta verify: malformed verification input (" + std::string(detail_) + ")";
    case Kind::MemberCommitmentMismatch:
      return "aggregation_meta verify: stored member_commitment != signed \u00a719.7.1 commitment";
  }
  return {};
}

std::string_view AggregationMetaError::code() const {
  switch (kind_) {
    case Kind::HybridRequired: return "aggregation_meta_hybrid_required";
    case Kind::MissingAggregatorPubkey: return "aggregation_meta_missing_pubkey";
    case Kind::MalformedInput: return "aggregation_meta_invalid";
    case Kind::MemberCommitmentMismatch: return "aggregation_meta_member_commitment";
  }
  return {};
}

std::expected<dadur_crypto::Sha256Digest, AggregationMetaError> decode_member_commitment_hex(std::string_view text) {
  constexpr std::string_view NOT_HEX = "member_commitment_hex not hex";
  constexpr std::string_view NOT_32 = "member_commitment_hex not 32 bytes";
  if (text.size() % 2 != 0) return std::unexpected(AggregationMetaError::malformed_input(NOT_HEX));
  if (text.empty()) return std::unexpected(AggregationMetaError::malformed_input(NOT_32));
  auto bytes = dadur_base::hex::decode(text);
  if (!bytes) return std::unexpected(AggregationMetaError::malformed_input(NOT_HEX));
  dadur_crypto::Sha256Digest out{};
  if (bytes->size() != out.size()) return std::unexpected(AggregationMetaError::malformed_input(NOT_32));
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::expected<holonomic::AggregationMetaV1, AggregationMetaError> AggregationMetaVerifyInputsV1::to_verify_meta() const {
  const auto commitment = DADUR_TRY(decode_member_commitment_hex(member_commitment_hex));
  return holonomic::AggregationMetaV1{version,      content_id, corpus_kind, tier, aggregation_algorithm_id,
                                      source_count, commitment, noise_floor_descriptor};
}

std::expected<AggregationMetaV1, json::Error> AggregationMetaV1::from_json(std::string_view text) {
  return json::from_text<AggregationMetaV1>(text);
}

std::expected<void, AggregationMetaError> AggregationMetaV1::verify_for_admission(
    const FountainManifestV1& composite) const {
  if (!dadur_base::equals_ignoring_ascii_case(member_commitment, verification.member_commitment_hex))
    return std::unexpected(AggregationMetaError::member_commitment_mismatch());
  if (auto tied = check_signed_fields(*this, composite); !tied) return tied;

  const std::string* ed_key_b64 = composite.envelope_text("pubkey_ed25519");
  if (ed_key_b64 == nullptr) return std::unexpected(AggregationMetaError::missing_aggregator_pubkey("pubkey_ed25519"));
  const std::string* ml_key_b64 = composite.envelope_text("pubkey_ml_dsa_65");
  if (ml_key_b64 == nullptr) return std::unexpected(AggregationMetaError::hybrid_required());
  const Bytes ed_key = DADUR_TRY(decode_b64(*ed_key_b64, "pubkey_ed25519 base64"));
  const Bytes ml_key = DADUR_TRY(decode_b64(*ml_key_b64, "pubkey_ml_dsa_65 base64"));
  const Bytes ed_sig = DADUR_TRY(decode_b64(verification.sig_ed25519_b64, "sig_ed25519 base64"));
  if (verification.sig_ml_dsa_65_b64.empty()) return std::unexpected(AggregationMetaError::hybrid_required());
  const Bytes ml_sig = DADUR_TRY(decode_b64(verification.sig_ml_dsa_65_b64, "sig_ml_dsa_65 base64"));
  const auto meta = DADUR_TRY(verification.to_verify_meta());
  if (!holonomic::verify_aggregation_meta(meta, ed_sig, ml_sig, ed_key, ml_key))
    return std::unexpected(AggregationMetaError::hybrid_required());
  return {};
}

std::string AggregationRecordV1::to_json() const { return json::to_text(*this); }

std::string records_to_json(std::span<const AggregationRecordV1> records) {
  return json::to_text(std::vector<AggregationRecordV1>(records.begin(), records.end()));
}

store::Result<std::uint64_t> descend_aggregated_sources_on_backend(const content_store::FountainContentStore& backend,
                                                                   std::string_view aggregate_content_id,
                                                                   std::span<const Source> sources,
                                                                   DescentConsent consent, bool under_capacity_pressure,
                                                                   std::optional<FountainTier> target_tier) {
  const auto record = DADUR_TRY(backend.get_aggregation(aggregate_content_id));
  if (!record) {
    return std::unexpected(
        store::backend_error("descend: no aggregation record for " + std::string(aggregate_content_id)));
  }
  std::vector<std::string> member_ids;
  member_ids.reserve(sources.size());
  for (const auto& [content_id, corpus_kind] : sources) member_ids.push_back(content_id);

  auto commitment = decode_member_commitment_hex(record->member_commitment);
  if (!commitment) return std::unexpected(rejected(commitment.error()));
  const holonomic::AggregationMetaV1 stored{1,  std::string(aggregate_content_id), record->source_corpus_kind, 0,
                                            "", static_cast<std::uint32_t>(member_ids.size()), *commitment, ""};
  if (!holonomic::verify_member_commitment(stored, member_ids))
    return std::unexpected(rejected(AggregationMetaError::member_commitment_mismatch()));

  enum class Verdict { Keep, TierShed, HardDelete };
  Verdict verdict = Verdict::Keep;
  if (consent == DescentConsent::Withdrawn) verdict = Verdict::HardDelete;
  else if (under_capacity_pressure && target_tier && *target_tier != FountainTier::Full) verdict = Verdict::TierShed;
  if (verdict == Verdict::Keep) return 0;

  std::unordered_map<std::string_view, std::string_view> kind_of;
  for (const auto& [content_id, corpus_kind] : sources) kind_of[content_id] = corpus_kind;

  std::uint64_t total = 0;
  for (const auto& id : holonomic::descend_order(member_ids)) {
    const std::string_view corpus_kind = kind_of.at(id);
    total += DADUR_TRY(verdict == Verdict::HardDelete
                           ? backend.evict_fountain_content_hard_delete(id, corpus_kind)
                           : backend.evict_fountain_content_to_tier(id, corpus_kind, *target_tier));
  }
  return total;
}

store::Result<std::uint64_t> evict_aggregated_tier_on_backend(const content_store::FountainContentStore& backend,
                                                              std::string_view aggregate_content_id,
                                                              std::uint32_t tier) {
  const auto record = DADUR_TRY(backend.get_aggregation(aggregate_content_id));
  if (!record || record->aggregation_level != tier) return 0;
  return backend.evict_fountain_content_hard_delete(aggregate_content_id, aggregate_corpus_kind(record->source_corpus_kind));
}

}  // namespace dadur_persist::fountain::aggregation

DADUR_JSON_DEFINE_RECORD_CODEC(dadur_persist::fountain::aggregation::AggregationMetaVerifyInputsV1)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_persist::fountain::aggregation::AggregationMetaV1)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_persist::fountain::aggregation::AggregationRecordV1)
