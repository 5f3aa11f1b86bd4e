#include "edge/inbound/delegation.hpp"

#include <algorithm>
#include <optional>

#include "persist/federation/attestation_admission.hpp"
#include "persist/federation/directory.hpp"

namespace dadur_edge::inbound {

namespace types = dadur_persist::federation::types;

AttestationLister attestation_lister_for(std::shared_ptr<const dadur_persist::federation::FederationDirectory> directory) {
  return [directory](std::string_view key_id) -> std::expected<std::vector<types::Attestation>, std::string> {
    auto listed = directory->list_attestations_by(key_id);
    if (!listed) return std::unexpected(listed.error().to_string());
    return std::move(*listed);
  };
}

KeyInForce key_in_force_for(std::shared_ptr<const dadur_persist::federation::FederationDirectory> directory) {
  return [directory](std::string_view key_id) -> std::expected<bool, std::string> {
    auto current = directory->lookup_current_federation_key(key_id);
    if (!current) return std::unexpected(current.error().to_string());
    return current->has_value();
  };
}

namespace {

namespace admission = dadur_persist::federation::admission;
namespace federation = dadur_persist::federation;

// The walk's view of the two functions; nothing else is read.
class ListerGraph final : public admission::AttestationGraph {
 public:
  ListerGraph(const AttestationLister& list, const KeyInForce& in_force) : list_(list), in_force_(in_force) {}
  admission::Result<std::vector<types::Attestation>> list_attestations_by(std::string_view key_id) const override {
    auto listed = list_(key_id);
    if (!listed) return std::unexpected(federation::Error::backend(listed.error()));
    return std::move(*listed);
  }
  admission::Result<bool> key_in_force(std::string_view key_id) const override {
    if (!in_force_) return true;
    auto answer = in_force_(key_id);
    if (!answer) return std::unexpected(federation::Error::backend(answer.error()));
    return *answer;
  }
  admission::Result<std::optional<std::string>> identity_type_of(std::string_view) const override { return unread(); }
  admission::Result<std::optional<types::Attestation>> get_attestation(std::string_view) const override {
    return unread();
  }
  admission::Result<std::vector<types::Attestation>> list_attestations_for(std::string_view) const override {
    return unread();
  }
  admission::Result<std::optional<std::string>> identity_of_occurrence(std::string_view) const override {
    return unread();
  }

 private:
  static std::unexpected<federation::Error> unread() {
    return std::unexpected(federation::Error::backend("not read by the delegation walk"));
  }
  const AttestationLister& list_;
  const KeyInForce& in_force_;
};

}  // namespace

ReachVerdict reachable_under_scope_with_reasons(const AttestationLister& list, std::string_view issuer_key_id,
                                                std::string_view target_key_id, std::string_view scope,
                                                std::uint64_t max_depth, const KeyInForce& in_force) {
  const ListerGraph graph(list, in_force);
  return admission::reachable_under_scope_with_reasons(
      graph, issuer_key_id, target_key_id, scope, static_cast<std::size_t>(std::min<std::uint64_t>(max_depth, 16)));
}

std::optional<messages::DelegationRefusalSubReason> delegation_decision(
    const AttestationLister& list, const std::vector<std::string>& roots, std::string_view signer_key_id,
    std::uint64_t max_depth, const std::function<void(const std::string& root)>& on_substrate_fault,
    const KeyInForce& in_force) {
  namespace sr = messages::sub_reason;
  if (roots.empty()) return sr::NoTrustRoots{};
  bool retraction = false, missing = false, fault = false;
  for (const auto& root : roots) {
    switch (reachable_under_scope_with_reasons(list, root, signer_key_id, "message_io", max_depth, in_force)) {
      case ReachVerdict::Reachable: return std::nullopt;
      case ReachVerdict::RetractedAtRoot: retraction = true; break;
      case ReachVerdict::MissingScope: missing = true; break;
      case ReachVerdict::SubstrateUnavailable:
        if (on_substrate_fault) on_substrate_fault(root);
        fault = true;
        break;
      case ReachVerdict::SignerUnreached:
      case ReachVerdict::NoTrustRoots: break;
    }
  }
  if (missing) return sr::MissingScope{};
  if (retraction) return sr::RetractedAtRoot{};
  if (fault) return sr::SubstrateUnavailable{};
  return sr::SignerUnreached{};
}

std::string_view sub_reason_name(const messages::DelegationRefusalSubReason& reason) {
  static constexpr std::string_view names[] = {"NoTrustRoots", "SignerUnreached", "RetractedAtRoot", "MissingScope",
                                               "SubstrateUnavailable"};
  return names[reason.index()];
}

}  // namespace dadur_edge::inbound
