// The attestation writes and reads the engine needs, on both back ends, until the directory's
// attestation store provides them: the checked federation-tier write, the listing of one key's
// federation-tier attestations, and the directory reads of the admission rules. Blocking: run
// on the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persist/federation/attestation_admission.hpp"
#include "persist/federation/error.hpp"
#include "persist/federation/types.hpp"

namespace dadur_persist::engine {

struct BackendDispatch;

namespace attestation_store {

using federation::types::Attestation;
template <class T>
using Result = std::expected<T, federation::Error>;

// The public keys of a registered key (federation_keys), or none.
struct RegisteredKeys {
  std::string identity_type;
  std::string pubkey_ed25519_base64;
  std::optional<std::string> pubkey_ml_dsa_65_base64;
};
Result<std::optional<RegisteredKeys>> lookup_keys(const BackendDispatch& backend, std::string_view key_id);

// The admission rules' view of the back end (keys, attestations, occurrences).
class BackendGraph final : public federation::admission::AttestationGraph {
 public:
  explicit BackendGraph(const BackendDispatch& backend) : backend_(backend) {}
  Result<std::optional<std::string>> identity_type_of(std::string_view key_id) const override;
  Result<std::optional<Attestation>> get_attestation(std::string_view attestation_id) const override;
  Result<std::vector<Attestation>> list_attestations_by(std::string_view key_id) const override;
  Result<std::vector<Attestation>> list_attestations_for(std::string_view key_id) const override;
  Result<std::optional<std::string>> identity_of_occurrence(std::string_view occurrence_key_id) const override;
  Result<bool> has_structural_duplicate(std::string_view attestation_type, std::string_view attesting_key_id,
                                        std::string_view referenced_attestation_id) const override;

 private:
  const BackendDispatch& backend_;
};

// Stores a federation-tier row after checking it: the back end's admission gate, when one is
// installed, must trust the attester; the attester must be registered; a "scores" dimension
// must pass the default dimension policy for the attester's identity type and a consent record
// its rules; the cohort scope must be
// one of the closed set and, for "family" and "community", one the attester may write under
// (with no cohort target, so those two are refused); a structural composer ("withdraws", "supersedes", "recants") that
// repeats one the attester already stored against the same attestation is accepted without
// writing anything; a "scores" envelope must
// satisfy the back end's schema for its dimension, when the installed resolver has one; the
// admission rules (withdrawal, moderation duty, node agency; see attestation_admission.hpp)
// must admit it, a withdrawal's rule number being stored with it; the declared content hash
// must be the SHA-256 of the envelope's RFC 8785 bytes, and the hybrid signature must verify
// (strictly) under the attester's registered keys over those bytes. The row hash is computed
// here and the row is stored in the federation tier whatever tier it names. The attested key
// must be registered (the table's foreign key).
Result<void> put_attestation(const BackendDispatch& backend, Attestation row);

// The key's federation-tier attestations, newest asserted_at first.
Result<std::vector<Attestation>> list_attestations_by(const BackendDispatch& backend, std::string_view attesting_key_id);
// The federation-tier attestations about the key (attested_key_id), newest asserted_at first.
Result<std::vector<Attestation>> list_attestations_for(const BackendDispatch& backend, std::string_view attested_key_id);

}  // namespace attestation_store
}  // namespace dadur_persist::engine
