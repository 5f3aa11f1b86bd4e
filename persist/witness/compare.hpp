// The comparison of a peer's stored witnesses and the hard case an equivocation becomes.
#pragma once

#include <expected>
#include <span>

#include "base/src/rfc3339.hpp"
#include "persist/witness/types.hpp"

namespace dadur_persist::witness::compare {

using types::Equivocation;
using types::HardCaseEvent;
using types::StoredWitness;
using types::WitnessAdmitError;
using types::WitnessReconcileAction;

// Consistent, Divergent or Equivocating (with its records) for stored rows, which passed the
// gate and are not verified again; a stored root that does not decode is MalformedRoot.
std::expected<WitnessReconcileAction, WitnessAdmitError> classify_stored(std::span<const StoredWitness> stored);

// The hard case of one equivocation. Its event id is the same for the same equivocation:
// "witness_equivocation:{peer_id}:{epoch_id}:{root_a hex}:{root_b hex}".
HardCaseEvent equivocation_hard_case(const Equivocation& equivocation, const dadur_base::rfc3339::Instant& emitted_at);

}  // namespace dadur_persist::witness::compare
