// Owner bindings: the statement by which a person's hybrid user key takes responsibility for a
// node (a `delegates_to` envelope from the user's key to the node's key, infrastructure scopes
// only, signed by the user), the user's signature over the self-signed registration envelope of
// the user key, and what the node does with a received binding: check it, register the user key
// and store the binding as a federation-tier attestation. Also the one routine that stores a
// statement the node signs on a user's behalf (`emit_signed_attestation`).
//
// Every signed form is the RFC 8785 canonical form. Stored envelopes carry `attested_key_id`
// and `attestation_type` equal to their row's, so that they replicate.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/src/bytes.hpp"
#include "base/src/json/record.hpp"
#include "base/src/json/value.hpp"
#include "persist/verify/hybrid.hpp"

namespace dadur_persist::engine {
class Engine;
}
namespace dadur_persist::signing {
class LocalSigner;
}

namespace dadur_server::auth::ownership {

inline constexpr std::string_view LOG_TARGET = "dadur_server::auth::ownership";
inline constexpr std::string_view BINDING_DIMENSION = "ownership:responsible_party:node:v1";
inline constexpr std::string_view RESPONSIBLE_FOR = "responsible_for";

using EngineHandle = std::shared_ptr<const dadur_persist::engine::Engine>;
using SignerHandle = std::shared_ptr<const dadur_persist::signing::LocalSigner>;
template <typename T>
using Task = boost::asio::awaitable<T>;

// The one error of building, applying and emitting owner-bound attestations.
struct OwnershipError {
  enum class Kind { NotInfraOnly, Canonicalize, Sign, Persist, Validation, SignatureVerify };
  Kind kind = Kind::Validation;
  std::string text;

  static OwnershipError not_infra_only() { return {Kind::NotInfraOnly, {}}; }
  static OwnershipError canonicalize(std::string t) { return {Kind::Canonicalize, std::move(t)}; }
  static OwnershipError sign(std::string t) { return {Kind::Sign, std::move(t)}; }
  static OwnershipError persist(std::string t) { return {Kind::Persist, std::move(t)}; }
  static OwnershipError validation(std::string t) { return {Kind::Validation, std::move(t)}; }
  static OwnershipError signature_verify(std::string t) { return {Kind::SignatureVerify, std::move(t)}; }

  // "canonicalize owner-binding: {}", "hybrid-sign owner-binding: {}", ... (see the table in the
  // source); NotInfraOnly has one fixed text.
  std::string to_string() const;
  // The HTTP status a route answers for it: 400 NotInfraOnly, Canonicalize, Validation; 500
  // Sign, Persist; 401 SignatureVerify.
  int http_status() const;

  bool operator==(const OwnershipError&) const = default;
};

// The user-signed binding as it travels. JSON: members in this order, the two registration
// signatures left out when absent (absent or null reads as absent); also read from an array of
// 6 to 8 values.
struct SignedOwnerBinding {
  dadur_base::json::Value envelope;
  std::string attesting_key_id;
  std::string ed25519_pubkey_b64;
  std::string ml_dsa_65_pubkey_b64;
  std::string ed25519_sig_b64;
  std::string ml_dsa_65_sig_b64;
  std::optional<std::string> reg_envelope_ed25519_sig_b64;
  std::optional<std::string> reg_envelope_ml_dsa_65_sig_b64;

  bool operator==(const SignedOwnerBinding&) const = default;
};
inline auto json_record(dadur_base::json::Tag<SignedOwnerBinding>) {
  using dadur_base::json::field;
  using B = SignedOwnerBinding;
  return dadur_base::json::record<B>(
      "SignedOwnerBinding", field("envelope", &B::envelope), field("attesting_key_id", &B::attesting_key_id),
      field("ed25519_pubkey_b64", &B::ed25519_pubkey_b64), field("ml_dsa_65_pubkey_b64", &B::ml_dsa_65_pubkey_b64),
      field("ed25519_sig_b64", &B::ed25519_sig_b64), field("ml_dsa_65_sig_b64", &B::ml_dsa_65_sig_b64),
      field("reg_envelope_ed25519_sig_b64", &B::reg_envelope_ed25519_sig_b64),
      field("reg_envelope_ml_dsa_65_sig_b64", &B::reg_envelope_ml_dsa_65_sig_b64));
}

// The RFC 8785 bytes of an envelope; Canonicalize with the canonicaliser's text.
std::expected<dadur_base::Bytes, OwnershipError> canonicalize_owner_binding_envelope(const dadur_base::json::Value& envelope);

// The envelope's `scope`: a string gives itself, an array its strings in order, anything else
// nothing.
std::vector<std::string> scope_set_of(const dadur_base::json::Value& envelope);

// Each scope trimmed of Unicode white space, then: not empty and every one beginning "infra:".
bool scopes_are_infra_only(const std::vector<std::string>& scopes);

// The self-signed registration envelope of a user key: {key_id, purpose "federation-peering",
// algorithm "hybrid", identity_type "user", both public keys, valid_from}. A binding's
// registration signatures cover its RFC 8785 bytes with `valid_from` the binding's `asserted_at`.
dadur_base::json::Value user_registration_envelope(std::string_view key_id, std::string_view ed25519_pubkey_b64,
                                                   std::string_view ml_dsa_65_pubkey_b64, std::string_view valid_from);

// Builds and signs a binding from the user's signer to the node (scopes checked, sorted and
// de-duplicated); both registration signatures are always made.
Task<std::expected<SignedOwnerBinding, OwnershipError>> build_signed_owner_binding(SignerHandle user_signer,
                                                                                   std::string node_key_id,
                                                                                   std::vector<std::string> scopes);

// Checks a received binding against this node and its signature, registers the user key when
// it is not a current user key yet (only through the registration gate; a binding without both
// registration signatures is then refused) and stores the binding attestation. Yields (user key
// id, attestation id).
Task<std::expected<std::pair<std::string, std::string>, OwnershipError>> apply_signed_owner_binding(
    dadur_persist::verify::hybrid::HybridPolicy policy, EngineHandle engine, std::string node_key_id,
    SignedOwnerBinding binding);

// The user key step of apply_signed_owner_binding on its own.
Task<std::expected<void, OwnershipError>> register_user_key(EngineHandle engine, SignedOwnerBinding binding);

// Stores the binding as the user's delegates_to attestation to the node; `envelope_bytes` are
// the envelope's RFC 8785 bytes. Yields the attestation id.
Task<std::expected<std::string, OwnershipError>> persist_user_signed_owner_binding(EngineHandle engine,
                                                                                   SignedOwnerBinding binding,
                                                                                   std::string node_key_id,
                                                                                   dadur_base::Bytes envelope_bytes);

// Signs the envelope (with `attested_key_id` and `attestation_type` added; an envelope that
// names others is refused) with `signer` and stores it as a federation-tier attestation of
// `attestation_type` from the signer's key. Yields the new attestation id.
Task<std::expected<std::string, OwnershipError>> emit_signed_attestation(std::vector<std::string> subject_key_ids,
                                                                         dadur_base::json::Value envelope,
                                                                         EngineHandle engine, SignerHandle signer,
                                                                         std::string attestation_type,
                                                                         std::string attested_key_id);

// The nodes the owner holds: targets of the owner's delegates_to attestations whose own owner
// list names the owner, each once, in the order of their first such attestation. Failures
// shorten the answer.
Task<std::vector<std::string>> nodes_owned_by(EngineHandle engine, std::string owner_key_id);

// A fresh version 4 UUID, lower case and hyphenated; none without randomness.
std::optional<std::string> new_uuid_v4();

}  // namespace dadur_server::auth::ownership
