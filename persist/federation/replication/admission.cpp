#include "persist/federation/replication/admission.hpp"

namespace dadur_persist::federation::replication::admission {

std::expected<void, AdmissionGate::Refusal> AdmissionGate::check(std::string_view key_id) const {
  if (threshold_ <= 0.0) return {};
  if (!scorer_) return std::unexpected(Refusal{Refusal::Kind::Backend, 0.0, "trust_scoring: no trust scorer installed"});
  double score = 0.0;
  if (auto s = scorer_->trust_score(key_id, parameter_)) {
    score = *s;
  } else if (s.error().kind == TrustScoringError::Kind::Backend) {
    return std::unexpected(Refusal{Refusal::Kind::Backend, 0.0, "trust_scoring: " + s.error().to_string()});
  }
  if (score >= threshold_) return {};
  return std::unexpected(Refusal{Refusal::Kind::BelowThreshold, score, {}});
}

std::expected<void, blobs::BlobError> AdmissionGate::check_blob(std::string_view key_id) const {
  auto admitted = check(key_id);
  if (admitted) return {};
  if (admitted.error().kind == Refusal::Kind::Backend) {
    return std::unexpected(blobs::BlobError::backend(std::move(admitted.error().detail)));
  }
  return std::unexpected(blobs::BlobError::trust_below_threshold(admitted.error().score, key_id, threshold_));
}

std::expected<void, Error> AdmissionGate::check_federation(std::string_view key_id) const {
  auto admitted = check(key_id);
  if (admitted) return {};
  if (admitted.error().kind == Refusal::Kind::Backend) return std::unexpected(Error::backend(std::move(admitted.error().detail)));
  return std::unexpected(Error(Error::TrustBelowThreshold{std::string(key_id), admitted.error().score, threshold_}));
}

}  // namespace dadur_persist::federation::replication::admission
