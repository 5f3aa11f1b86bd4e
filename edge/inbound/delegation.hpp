// Scoped-delegation reachability with its reasons, the view of the directory's attestations it
// reads, and the delegation authority gate's decision over the node's trust roots.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "edge/attestations.hpp"
#include "persist/federation/attestation_admission.hpp"
#include "persist/federation/types.hpp"

namespace dadur_persist::federation {
class FederationDirectory;
}

namespace dadur_edge::inbound {

// The shared walk's outcome.
using ReachVerdict = dadur_persist::federation::admission::ScopedReachOutcome;
// "reachable", "retracted_at_root", "missing_scope", "signer_unreached", "substrate_unavailable",
// "no_trust_roots".
inline std::string_view to_string(ReachVerdict verdict) { return dadur_persist::federation::admission::to_token(verdict); }

// The attestations a key issued (blocking); an error text when the directory cannot be read.
using AttestationLister = std::function<std::expected<std::vector<dadur_persist::federation::types::Attestation>,
                                                      std::string>(std::string_view attesting_key_id)>;
// Whether a key is in force (the current-key read returns it); an error text when it cannot be read.
using KeyInForce = std::function<std::expected<bool, std::string>(std::string_view key_id)>;

// The directory's list_attestations_by and current-key read.
AttestationLister attestation_lister_for(std::shared_ptr<const dadur_persist::federation::FederationDirectory> directory);
KeyInForce key_in_force_for(std::shared_ptr<const dadur_persist::federation::FederationDirectory> directory);

// The federation's one delegation walk (scope `scope`, strict chain, withdrawals honoured,
// expired edges and keys out of force ignored, at most min(max_depth, 16) edges) with its
// reason. Without `in_force` every key counts as in force. Never fails: a read error is
// SubstrateUnavailable.
ReachVerdict reachable_under_scope_with_reasons(const AttestationLister& list, std::string_view issuer_key_id,
                                                std::string_view target_key_id, std::string_view scope,
                                                std::uint64_t max_depth, const KeyInForce& in_force = {});

// The delegation gate's verdict over the trust roots: none when one root reaches the signer;
// otherwise the refusal sub-reason (missing scope before retraction before substrate fault
// before unreached). `on_substrate_fault` is told each root whose search hit a directory error.
std::optional<messages::DelegationRefusalSubReason> delegation_decision(
    const AttestationLister& list, const std::vector<std::string>& roots, std::string_view signer_key_id,
    std::uint64_t max_depth, const std::function<void(const std::string& root)>& on_substrate_fault,
    const KeyInForce& in_force = {});

// The value name, e.g. "SignerUnreached".
std::string_view sub_reason_name(const messages::DelegationRefusalSubReason& reason);

}  // namespace dadur_edge::inbound
