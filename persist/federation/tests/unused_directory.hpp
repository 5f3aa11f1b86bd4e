// A federation directory whose operations all fail with the back-end error "unused": a test
// derives from it and answers only the operations it scripts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "persist/federation/directory.hpp"

namespace dadur_persist::federation::testing_support {

class UnusedDirectory : public FederationDirectory {
 public:
#define UNUSED(sig) \
  sig const override { return std::unexpected(Error::backend("unused")); }
  UNUSED(Result<void> put_public_key(KeyRecord))
  UNUSED(Result<std::optional<KeyRecord>> lookup_public_key(std::string_view))
  UNUSED(Result<std::vector<KeyRecord>> lookup_keys_for_identity(std::string_view))
  UNUSED(Result<std::vector<KeyRecord>> list_keys_by_identity_type(std::string_view))
  UNUSED(Result<void> put_identity_occurrence(IdentityOccurrence))
  UNUSED(Result<std::vector<IdentityOccurrence>> list_identity_occurrences_for(std::string_view))
  UNUSED(Result<std::optional<IdentityOccurrence>> lookup_identity_for_occurrence(std::string_view))
  UNUSED(Result<void> put_identity_occurrence_revocation(IdentityOccurrenceRevocation))
  UNUSED(Result<std::vector<IdentityOccurrenceRevocation>> list_identity_occurrence_revocations_for(std::string_view))
  UNUSED(Result<void> attach_key_pqc_signature(std::string_view, std::string_view, std::string_view))
  UNUSED(Result<std::vector<HybridPendingRow>> list_hybrid_pending_keys(std::int64_t, std::optional<std::string_view>))
  UNUSED(Result<void> grant_trust(TrustGrant))
  UNUSED(Result<void> revoke_trust(std::string_view, std::string_view))
  UNUSED(Result<std::optional<TrustRow>> lookup_trust(std::string_view))
  UNUSED(Result<std::vector<TrustRow>> list_trusted_keys(TrustFilter))
  UNUSED(Result<void> add_peer_record(std::string_view, std::string_view, std::string_view, std::optional<std::string_view>))
  UNUSED(Result<void> remove_peer_record(std::string_view, bool))
  UNUSED(Result<void> update_peer_alias(std::string_view, std::optional<std::string_view>))
  UNUSED(Result<void> update_peer_trust(std::string_view, TrustClass))
  UNUSED(Result<void> update_peer_notes(std::string_view, std::optional<std::string_view>))
  UNUSED(Result<void> update_peer_policy(std::string_view, PeerPolicyBlob))
  UNUSED(Result<std::optional<PeerMetadataRow>> peer_metadata_for(std::string_view))
  UNUSED(Result<std::optional<SharedInstanceLease>> try_acquire_shared_instance(
      std::string_view, std::int32_t, std::string_view, std::optional<std::chrono::nanoseconds>))
  UNUSED(Result<std::optional<SharedInstanceLease>> heartbeat_shared_instance(const SharedInstanceLease&))
  UNUSED(Result<std::optional<SharedInstanceLease>> lookup_shared_instance_lease(std::string_view))
  UNUSED(Result<void> release_shared_instance_lease(const SharedInstanceLease&))
  UNUSED(Result<void> put_transport_destination(const TransportDestination&))
  UNUSED(Result<std::vector<TransportDestination>> list_transport_destinations_for(std::string_view))
  UNUSED(Result<bool> remove_transport_destination(std::string_view, std::string_view, std::string_view))
#undef UNUSED
};

}  // namespace dadur_persist::federation::testing_support
