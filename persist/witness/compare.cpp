#include "persist/witness/compare.hpp"

#include <vector>

#include <fmt/format.h>

#include "base/src/result.hpp"

namespace dadur_persist::witness::compare {

namespace ww = dadur_verify_core::holonomic::wholeness_witness;
namespace json = dadur_base::json;

constexpr std::string_view HARD_CASE_KIND = "witness_equivocation";

std::expected<WitnessReconcileAction, WitnessAdmitError> classify_stored(std::span<const StoredWitness> stored) {
  std::vector<types::WholenessWitness> witnesses;
  witnesses.reserve(stored.size());
  for (const auto& row : stored) witnesses.push_back(DADUR_TRY(row.as_verify_witness()));
  auto comparison = ww::compare_witnesses(witnesses);
  switch (comparison.kind) {
    case ww::WitnessComparison::Kind::Consistent: return WitnessReconcileAction{WitnessReconcileAction::Kind::Consistent, {}};
    case ww::WitnessComparison::Kind::Divergent: return WitnessReconcileAction{WitnessReconcileAction::Kind::Divergent, {}};
    case ww::WitnessComparison::Kind::Equivocating:
      return WitnessReconcileAction{WitnessReconcileAction::Kind::Equivocating, std::move(comparison.equivocations)};
  }
  return WitnessReconcileAction{};
}

HardCaseEvent equivocation_hard_case(const Equivocation& e, const dadur_base::rfc3339::Instant& emitted_at) {
  const std::string root_a = types::encode_root_hex(e.root_a);
  const std::string root_b = types::encode_root_hex(e.root_b);
  json::Array namespaces(e.claim_namespaces.begin(), e.claim_namespaces.end());
  return HardCaseEvent{
      fmt::format("{}:{}:{}:{}:{}", HARD_CASE_KIND, e.peer_id, e.epoch_id, root_a, root_b),
      std::string(HARD_CASE_KIND),
      e.peer_id,
      std::nullopt,
      json::Object{{"claim_namespaces", std::move(namespaces)},
                   {"epoch_id", e.epoch_id},
                   {"peer_id", e.peer_id},
                   {"root_a", root_a},
                   {"root_b", root_b}},
      emitted_at,
  };
}

}  // namespace dadur_persist::witness::compare
