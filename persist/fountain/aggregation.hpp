// Aggregated content: a composite content unit folds N sources of one corpus and is stored as
// ordinary fountain content under the corpus kind "aggregate:" + the sources' kind. Its fold is
// recorded as one content_aggregation row, admitted only when the aggregator's bound hybrid
// signature over the fold's meta record verifies under the composite manifest's keys and the
// signed fields are the row's own.
//
// Retirement sheds stored content along the pyramid of folds: descent sheds a completed fold's
// sources by consent and pressure, once the caller's source list re-derives the stored member
// commitment; a stratum shed removes the symbols of one composite at the level named.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/src/bytes.hpp"
#include "base/src/json/fwd.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "persist/fountain/types.hpp"
#include "persist/store/error.hpp"

namespace dadur_verify_core::holonomic::aggregation {
struct AggregationMetaV1;
}

namespace dadur_persist::fountain::content_store {
class FountainContentStore;
}

namespace dadur_persist::fountain::aggregation {

using dadur_base::Bytes;
using types::FountainManifestV1;
using types::FountainTier;

// The corpus kind under which a composite of sources of `source_corpus_kind` is stored.
inline constexpr std::string_view AGGREGATE_KIND_PREFIX = "aggregate:";
std::string aggregate_corpus_kind(std::string_view source_corpus_kind);

class AggregationMetaError {
 public:
  enum class Kind : std::uint8_t { HybridRequired, MissingAggregatorPubkey, MalformedInput, MemberCommitmentMismatch };

  static AggregationMetaError hybrid_required() { return AggregationMetaError(Kind::HybridRequired, {}); }
  // `field` and `what` are fixed texts of the program, never input data.
  static AggregationMetaError missing_aggregator_pubkey(std::string_view field) {
    return AggregationMetaError(Kind::MissingAggregatorPubkey, field);
  }
  static AggregationMetaError malformed_input(std::string_view what) {
    return AggregationMetaError(Kind::MalformedInput, what);
  }
  static AggregationMetaError member_commitment_mismatch() {
    return AggregationMetaError(Kind::MemberCommitmentMismatch, {});
  }

  Kind kind() const { return kind_; }
  std::string_view detail() const { return detail_; }

  std::string to_string() const;
  // "aggregation_meta_hybrid_required", "aggregation_meta_missing_pubkey",
  // "aggregation_meta_invalid", "aggregation_meta_member_commitment".
  std::string_view code() const;

  bool operator==(const AggregationMetaError&) const = default;

 private:
  AggregationMetaError(Kind kind, std::string_view detail) : kind_(kind), detail_(detail) {}
  Kind kind_;
  std::string_view detail_;
};

// The signed inputs of a fold, from which the verification-side meta record is rebuilt.
struct AggregationMetaVerifyInputsV1 {
  std::uint32_t version = 0;
  std::string content_id;
  std::string corpus_kind;
  std::uint32_t tier = 0;
  std::string aggregation_algorithm_id;
  std::uint32_t source_count = 0;
  std::string member_commitment_hex;
  std::string noise_floor_descriptor;
  std::string sig_ed25519_b64;
  std::string sig_ml_dsa_65_b64;

  // The verification-side record (signatures not copied), or the hex decoding's error.
  std::expected<dadur_verify_core::holonomic::aggregation::AggregationMetaV1, AggregationMetaError> to_verify_meta()
      const;

  bool operator==(const AggregationMetaVerifyInputsV1&) const = default;
};

// A fold's provenance as a caller hands it in.
struct AggregationMetaV1 {
  std::string aggregate_content_id;
  std::string source_corpus_kind;
  std::uint64_t aggregation_level = 0;
  std::uint64_t fan_in = 0;
  std::string member_commitment;
  // The aggregator's opaque payload, stored byte for byte; standard base64 in JSON.
  Bytes aggregation_meta;
  AggregationMetaVerifyInputsV1 verification;

  static std::expected<AggregationMetaV1, dadur_base::json::Error> from_json(std::string_view text);

  // Admits the fold of `composite` (whose manifest has passed the manifest gate) or names the
  // first failure. Reads only the manifest's content_id and envelope; changes nothing.
  std::expected<void, AggregationMetaError> verify_for_admission(const FountainManifestV1& composite) const;

  bool operator==(const AggregationMetaV1&) const = default;
};

// A content_aggregation row as read back.
struct AggregationRecordV1 {
  std::string aggregate_content_id;
  std::string source_corpus_kind;
  std::uint64_t aggregation_level = 0;
  std::uint64_t fan_in = 0;
  std::string member_commitment;
  Bytes aggregation_meta;
  std::int64_t aggregated_at_unix_ms = 0;

  // Compact, members in field order, aggregation_meta as padded standard base64.
  std::string to_json() const;

  bool operator==(const AggregationRecordV1&) const = default;
};

// A JSON array of records.
std::string records_to_json(std::span<const AggregationRecordV1> records);

// 64 hex digits in either case, as 32 bytes.
std::expected<dadur_crypto::Sha256Digest, AggregationMetaError> decode_member_commitment_hex(std::string_view text);

// The consent state of folded content.
enum class DescentConsent : std::uint8_t { Active, Withdrawn, Unknown };

// (content_id, corpus_kind) of one folded source.
using Source = std::pair<std::string, std::string>;

// Sheds the sources of a completed fold: all their symbols when consent is withdrawn, down to
// `target_tier` under capacity pressure, otherwise nothing. Refuses a source list that does not
// re-derive the stored member commitment, whatever would be shed. Returns the symbol rows removed.
store::Result<std::uint64_t> descend_aggregated_sources_on_backend(const content_store::FountainContentStore& backend,
                                                                   std::string_view aggregate_content_id,
                                                                   std::span<const Source> sources,
                                                                   DescentConsent consent, bool under_capacity_pressure,
                                                                   std::optional<FountainTier> target_tier);

// Removes the symbols of one composite when its stored level is `tier`; 0 otherwise or when
// there is no such record.
store::Result<std::uint64_t> evict_aggregated_tier_on_backend(const content_store::FountainContentStore& backend,
                                                              std::string_view aggregate_content_id,
                                                              std::uint32_t tier);

}  // namespace dadur_persist::fountain::aggregation

DADUR_JSON_DECLARE_CODEC(dadur_persist::fountain::aggregation::AggregationMetaVerifyInputsV1)
DADUR_JSON_DECLARE_CODEC(dadur_persist::fountain::aggregation::AggregationMetaV1)
DADUR_JSON_DECLARE_CODEC(dadur_persist::fountain::aggregation::AggregationRecordV1)
