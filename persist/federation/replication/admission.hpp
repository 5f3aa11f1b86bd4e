// The replication admission gate a back end may carry (the store's `admission_gate` slot): a
// trust scorer, a threshold and the scorer's one-byte parameter. Every replicated write (a blob's
// holder, a signed record's signer) passes it when one is installed.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "persist/federation/blobs.hpp"
#include "persist/federation/error.hpp"
#include "persist/federation/replication/trust_scoring.hpp"

namespace dadur_persist::federation::replication::admission {

using trust_scoring::TrustScoring;
using trust_scoring::TrustScoringError;

class AdmissionGate {
 public:
  // What the scoring step refused: a score below the threshold, or a scorer failure.
  struct Refusal {
    enum class Kind : std::uint8_t { BelowThreshold, Backend };
    Kind kind = Kind::Backend;
    double score = 0.0;
    // "trust_scoring: {scorer error}" for Backend.
    std::string detail;
  };

  AdmissionGate(std::shared_ptr<const TrustScoring> scorer, double threshold, std::uint8_t parameter = 0)
      : scorer_(std::move(scorer)), threshold_(threshold), parameter_(parameter) {}
  const std::shared_ptr<const TrustScoring>& trust_scoring() const { return scorer_; }
  double threshold() const { return threshold_; }
  std::uint8_t parameter() const { return parameter_; }

  // A threshold at or below 0 admits without asking the scorer; otherwise the key's score must
  // reach it (a key the scorer does not know scores 0). Blocks on the scorer.
  std::expected<void, Refusal> check(std::string_view key_id) const;
  // The same as the blob error (TrustBelowThreshold or Backend).
  std::expected<void, blobs::BlobError> check_blob(std::string_view key_id) const;
  // The same as the federation error (TrustBelowThreshold or Backend).
  std::expected<void, Error> check_federation(std::string_view key_id) const;

 private:
  std::shared_ptr<const TrustScoring> scorer_;
  double threshold_;
  std::uint8_t parameter_;
};

}  // namespace dadur_persist::federation::replication::admission
