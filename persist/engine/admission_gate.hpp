// The replication admission gate a back end may carry (the store's `admission_gate` slot): a
// trust scorer and the gate's own threshold. A threshold at or below 0 admits every key. This is
// the one definition of these types; the engine and its Python interface include it from here.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace dadur_persist::federation::replication::admission {

// Scores a key's trust in [0, 1].
class TrustScoring {
 public:
  virtual ~TrustScoring() = default;
  virtual std::expected<double, std::string> trust_score(std::string_view key_id) const = 0;
};

class AdmissionGate {
 public:
  AdmissionGate(std::shared_ptr<const TrustScoring> scorer, double threshold)
      : scorer_(std::move(scorer)), threshold_(threshold) {}
  const std::shared_ptr<const TrustScoring>& trust_scoring() const { return scorer_; }
  double threshold() const { return threshold_; }

 private:
  std::shared_ptr<const TrustScoring> scorer_;
  double threshold_;
};

}  // namespace dadur_persist::federation::replication::admission
