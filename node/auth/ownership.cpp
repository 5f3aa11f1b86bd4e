#include "node/auth/ownership.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "base/src/log.hpp"
#include "base/src/rfc3339.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "node/auth/route_support.hpp"
#include "persist/engine/engine.hpp"
#include "persist/federation/attestation_admission.hpp"
#include "persist/store/federation_attestations.hpp"
#include "persist/federation/directory.hpp"
#include "persist/signing/signing.hpp"
#include "persist/store/backend.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/verify/canonical.hpp"

namespace dadur_server::auth::ownership {

namespace {

namespace json = dadur_base::json;
namespace fed = dadur_persist::federation;
using dadur_base::Bytes;
using dadur_base::rfc3339::Instant;
using support::blocking;

constexpr std::string_view NOT_INFRA_ONLY =
    "refused to emit owner-binding: a node delegation MUST carry only infra:* scopes (no agency:* / no legacy agency "
    "kinds) — CC 1.13.5";

std::string member_text(const json::Value& envelope, std::string_view name) {
  if (const auto* v = envelope.find(name)) {
    if (auto text = v->as_string()) return std::string(*text);
  }
  return {};
}

std::string sha256_hex(const Bytes& bytes) { return dadur_base::hex::encode(dadur_crypto::sha256(bytes)); }

// Whether a comma-separated identity-type list holds `type` exactly.
bool identity_types_contain(std::string_view list, std::string_view type) {
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto comma = list.find(',', start);
    const auto end = comma == std::string_view::npos ? list.size() : comma;
    if (list.substr(start, end - start) == type) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// The key record the directory holds now (not expired, not revoked), or none.
// A failure reads as "not current" (the caller then tries the registration gate, which reads the
// directory again and reports what fails).
std::optional<fed::types::KeyRecord> current_key(const dadur_persist::engine::BackendDispatch& backend,
                                                 const std::string& key_id, bool& failed) {
  const dadur_persist::store::Backend* store = backend.sqlite();
  if (store == nullptr) store = backend.postgres();
  failed = false;
  if (store == nullptr) return std::nullopt;
  auto found = store->lookup_current_federation_key(key_id);
  if (!found) {
    failed = true;
    return std::nullopt;
  }
  return std::move(*found);
}

// Adds `attested_key_id` and `attestation_type` to an object envelope; an envelope that names
// other values is refused (its signature would speak for another row).
// The stored envelope names the row's attested key and type (the directory refuses one that
// differs); the fixed holding and withdraws forms bind by their own members.
std::expected<void, OwnershipError> bind_row_members(json::Value& envelope, const std::string& attested_key_id,
                                                     const std::string& attestation_type) {
  if (envelope.as_object() == nullptr) return {};
  auto bound = dadur_persist::federation::admission::bind_envelope_to_row(envelope, attested_key_id, attestation_type);
  if (!bound) return std::unexpected(OwnershipError::validation(bound.error().to_string()));
  return {};
}

}  // namespace

std::string OwnershipError::to_string() const {
  switch (kind) {
    case Kind::NotInfraOnly: return std::string(NOT_INFRA_ONLY);
    case Kind::Canonicalize: return "canonicalize owner-binding: " + text;
    case Kind::Sign: return "hybrid-sign owner-binding: " + text;
    case Kind::Persist: return "persist owner-binding: " + text;
    case Kind::Validation: return "owner-binding validation: " + text;
    case Kind::SignatureVerify: return "owner-binding signature verify: " + text;
  }
  return text;
}

int OwnershipError::http_status() const {
  switch (kind) {
    case Kind::Sign:
    case Kind::Persist: return 500;
    case Kind::SignatureVerify: return 401;
    default: return 400;
  }
}

// An attestation id from the directory's one generator; none when the random source fails.
std::optional<std::string> new_uuid_v4() {
  auto id = dadur_persist::store::attestation_rows::new_attestation_id();
  if (!id) return std::nullopt;
  return std::move(*id);
}

std::expected<Bytes, OwnershipError> canonicalize_owner_binding_envelope(const json::Value& envelope) {
  auto bytes = dadur_persist::verify::canonical::vuv_produce_canonicalize(envelope);
  if (!bytes) return std::unexpected(OwnershipError::canonicalize(bytes.error().to_string()));
  return std::move(*bytes);
}

std::vector<std::string> scope_set_of(const json::Value& envelope) {
  std::vector<std::string> out;
  const auto* scope = envelope.find("scope");
  if (scope == nullptr) return out;
  if (auto text = scope->as_string()) {
    out.emplace_back(*text);
  } else if (const auto* array = scope->as_array()) {
    for (const auto& element : *array) {
      if (auto text = element.as_string()) out.emplace_back(*text);
    }
  }
  return out;
}

bool scopes_are_infra_only(const std::vector<std::string>& scopes) {
  std::set<std::string> trimmed;
  for (const auto& s : scopes) trimmed.emplace(support::trim_unicode(s));
  return fed::admission::scopes_are_infra_only(trimmed);
}

json::Value user_registration_envelope(std::string_view key_id, std::string_view ed25519_pubkey_b64,
                                       std::string_view ml_dsa_65_pubkey_b64, std::string_view valid_from) {
  return json::Value(json::Object{{"key_id", json::Value(key_id)},
                                  {"purpose", "federation-peering"},
                                  {"algorithm", "hybrid"},
                                  {"identity_type", "user"},
                                  {"pubkey_ed25519_base64", json::Value(ed25519_pubkey_b64)},
                                  {"pubkey_ml_dsa_65_base64", json::Value(ml_dsa_65_pubkey_b64)},
                                  {"valid_from", json::Value(valid_from)}});
}

Task<std::expected<SignedOwnerBinding, OwnershipError>> build_signed_owner_binding(SignerHandle user_signer,
                                                                                   std::string node_key_id,
                                                                                   std::vector<std::string> scopes) {
  const std::string attesting = user_signer->derived_key_id();
  const std::string asserted_at =
      dadur_base::rfc3339::format(Instant::now(), dadur_base::rfc3339::Fraction::Auto, dadur_base::rfc3339::Zone::PlusZero);
  if (!scopes_are_infra_only(scopes)) co_return std::unexpected(OwnershipError::not_infra_only());
  std::stable_sort(scopes.begin(), scopes.end());
  scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
  json::Array scope_values;
  for (auto& s : scopes) scope_values.emplace_back(std::move(s));
  json::Value envelope(json::Object{{"kind", "delegates_to"},
                                    {"dimension", json::Value(BINDING_DIMENSION)},
                                    {"attesting_key_id", json::Value(attesting)},
                                    {"node_key_id", json::Value(node_key_id)},
                                    {"delegation_purpose", json::Value(RESPONSIBLE_FOR)},
                                    {"scope", json::Value(std::move(scope_values))},
                                    {"asserted_at", json::Value(asserted_at)},
                                    {"attested_key_id", json::Value(node_key_id)},
                                    {"attestation_type", "delegates_to"}});
  auto bytes = canonicalize_owner_binding_envelope(envelope);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto signature = co_await blocking([&] { return user_signer->sign_hybrid(*bytes); });
  if (!signature) co_return std::unexpected(OwnershipError::sign(signature.error().to_string()));

  SignedOwnerBinding binding;
  binding.attesting_key_id = attesting;
  binding.ed25519_pubkey_b64 = dadur_base::base64::encode(signature->classical.public_key);
  binding.ml_dsa_65_pubkey_b64 = dadur_base::base64::encode(signature->pqc.public_key);
  binding.ed25519_sig_b64 = dadur_base::base64::encode(signature->classical.signature);
  binding.ml_dsa_65_sig_b64 = dadur_base::base64::encode(signature->pqc.signature);

  const json::Value registration =
      user_registration_envelope(attesting, binding.ed25519_pubkey_b64, binding.ml_dsa_65_pubkey_b64, asserted_at);
  auto reg_bytes = canonicalize_owner_binding_envelope(registration);
  if (!reg_bytes) co_return std::unexpected(std::move(reg_bytes.error()));
  auto reg_signature = co_await blocking([&] { return user_signer->sign_hybrid(*reg_bytes); });
  if (!reg_signature) co_return std::unexpected(OwnershipError::sign(reg_signature.error().to_string()));
  binding.reg_envelope_ed25519_sig_b64 = dadur_base::base64::encode(reg_signature->classical.signature);
  binding.reg_envelope_ml_dsa_65_sig_b64 = dadur_base::base64::encode(reg_signature->pqc.signature);
  binding.envelope = std::move(envelope);
  co_return binding;
}

Task<std::expected<void, OwnershipError>> register_user_key(EngineHandle engine, SignedOwnerBinding binding) {
  const auto& backend = engine->backend();
  const std::string key_id = binding.attesting_key_id;
  // A current user key is registered already; its public keys are checked when the directory
  // admits the attestation.
  bool current_failed = false;
  auto current = co_await blocking([&] { return current_key(backend, key_id, current_failed); });
  if (current && identity_types_contain(current->identity_type, "user")) co_return std::expected<void, OwnershipError>{};
  // A user key past its validity or revoked stays so: it is never registered again.
  auto any = co_await blocking([&] { return engine->directory()->lookup_public_key(key_id); });
  if (!current_failed && any && *any && identity_types_contain((*any)->identity_type, "user")) {
    co_return std::unexpected(OwnershipError::validation(
        fmt::format("user key {} is expired or revoked — it cannot be bound or registered again", key_id)));
  }
  if (!binding.reg_envelope_ed25519_sig_b64 || !binding.reg_envelope_ml_dsa_65_sig_b64) {
    co_return std::unexpected(OwnershipError::validation(fmt::format(
        "owner-binding for user key {}, which is not registered yet, must carry both registration signatures "
        "(reg_envelope_ed25519_sig_b64 + reg_envelope_ml_dsa_65_sig_b64)",
        key_id)));
  }
  // The registration envelope is rebuilt from the binding; it is valid from the binding's
  // assertion time.
  const std::string asserted_at = member_text(binding.envelope, "asserted_at");
  auto valid_from = dadur_base::rfc3339::parse_strict(asserted_at);
  if (!valid_from) {
    co_return std::unexpected(OwnershipError::validation(
        "owner-binding envelope asserted_at must be an RFC 3339 date-time (it dates the user key's registration)"));
  }
  json::Value registration =
      user_registration_envelope(key_id, binding.ed25519_pubkey_b64, binding.ml_dsa_65_pubkey_b64, asserted_at);
  auto reg_bytes = canonicalize_owner_binding_envelope(registration);
  if (!reg_bytes) co_return std::unexpected(std::move(reg_bytes.error()));
  const auto now = Instant::now();
  fed::types::KeyRecord record;
  record.key_id = key_id;
  record.pubkey_ed25519_base64 = binding.ed25519_pubkey_b64;
  record.pubkey_ml_dsa_65_base64 = binding.ml_dsa_65_pubkey_b64;
  record.algorithm = "hybrid";
  record.identity_type = "user";
  record.identity_ref = key_id;
  record.valid_from = valid_from->instant;
  record.registration_envelope = std::move(registration);
  record.original_content_hash = sha256_hex(*reg_bytes);
  record.scrub_signature_classical = *binding.reg_envelope_ed25519_sig_b64;
  record.scrub_signature_pqc = *binding.reg_envelope_ml_dsa_65_sig_b64;
  record.scrub_key_id = key_id;
  record.scrub_timestamp = now;
  record.pqc_completed_at = now;
  auto registered = co_await engine->register_federation_key(std::move(record));
  if (!registered) co_return std::unexpected(OwnershipError::persist(registered.error().to_string()));
  co_return std::expected<void, OwnershipError>{};
}

Task<std::expected<std::string, OwnershipError>> persist_user_signed_owner_binding(EngineHandle engine,
                                                                                   SignedOwnerBinding binding,
                                                                                   std::string node_key_id,
                                                                                   Bytes envelope_bytes) {
  const auto now = Instant::now();
  auto id = new_uuid_v4();
  if (!id) co_return std::unexpected(OwnershipError::persist("random source unavailable"));
  fed::types::Attestation row;
  row.attestation_id = *id;
  row.attesting_key_id = binding.attesting_key_id;
  row.attested_key_id = node_key_id;
  row.attestation_type = "delegates_to";
  row.asserted_at = now;
  row.attestation_envelope = std::move(binding.envelope);
  row.original_content_hash = sha256_hex(envelope_bytes);
  row.scrub_signature_classical = binding.ed25519_sig_b64;
  row.scrub_signature_pqc = binding.ml_dsa_65_sig_b64;
  row.scrub_key_id = binding.attesting_key_id;
  row.scrub_timestamp = now;
  row.pqc_completed_at = now;
  row.subject_key_ids = {node_key_id};
  row.cohort_scope = "federation";
  row.tier = "federation";
  auto stored =
      co_await blocking([&] { return engine->directory()->put_attestation(row); });
  if (!stored) co_return std::unexpected(OwnershipError::persist(stored.error().to_string()));
  dadur_base::log::info(LOG_TARGET,
                        "persisted USER-SIGNED owner-binding delegates_to(user → node, infra:*) — responsible party "
                        "asserts own ownership (CC 3.2 / CC 1.13.5)",
                        {{"responsible_user", binding.attesting_key_id}, {"node_key_id", node_key_id}, {"attestation_id", *id}});
  co_return *id;
}

Task<std::expected<std::pair<std::string, std::string>, OwnershipError>> apply_signed_owner_binding(
    dadur_persist::verify::hybrid::HybridPolicy policy, EngineHandle engine, std::string node_key_id,
    SignedOwnerBinding binding) {
  using Out = std::expected<std::pair<std::string, std::string>, OwnershipError>;
  const json::Value& envelope = binding.envelope;
  if (member_text(envelope, "node_key_id") != node_key_id) {
    co_return Out(std::unexpect, OwnershipError::validation("owner-binding does not attest THIS node (node_key_id mismatch)"));
  }
  if (member_text(envelope, "delegation_purpose") != RESPONSIBLE_FOR) {
    co_return Out(std::unexpect,
                  OwnershipError::validation("owner-binding delegation_purpose must be \"responsible_for\""));
  }
  if (!scopes_are_infra_only(scope_set_of(envelope))) co_return Out(std::unexpect, OwnershipError::not_infra_only());
  const std::string attesting = member_text(envelope, "attesting_key_id");
  if (attesting.empty() || attesting != binding.attesting_key_id) {
    co_return Out(std::unexpect,
                  OwnershipError::validation("owner-binding envelope attesting_key_id is empty or does not match the "
                                             "claiming user (binding.attesting_key_id)"));
  }
  auto bytes = canonicalize_owner_binding_envelope(envelope);
  if (!bytes) co_return Out(std::unexpect, std::move(bytes.error()));
  auto verified = dadur_persist::verify::hybrid::verify_hybrid(
      *bytes, binding.ed25519_sig_b64, std::string_view(binding.ml_dsa_65_sig_b64), binding.ed25519_pubkey_b64,
      std::string_view(binding.ml_dsa_65_pubkey_b64), policy, std::nullopt);
  if (!verified) co_return Out(std::unexpect, OwnershipError::signature_verify(verified.error().to_string()));
  if (auto registered = co_await register_user_key(engine, binding); !registered) {
    co_return Out(std::unexpect, std::move(registered.error()));
  }
  const std::string user = binding.attesting_key_id;
  auto stored = co_await persist_user_signed_owner_binding(engine, std::move(binding), node_key_id, std::move(*bytes));
  if (!stored) co_return Out(std::unexpect, std::move(stored.error()));
  co_return std::pair{user, std::move(*stored)};
}

Task<std::expected<std::string, OwnershipError>> emit_signed_attestation(std::vector<std::string> subject_key_ids,
                                                                         json::Value envelope, EngineHandle engine,
                                                                         SignerHandle signer, std::string attestation_type,
                                                                         std::string attested_key_id) {
  const std::string attesting = signer->derived_key_id();
  const auto now = Instant::now();
  if (auto bound = bind_row_members(envelope, attested_key_id, attestation_type); !bound) {
    co_return std::unexpected(std::move(bound.error()));
  }
  auto bytes = canonicalize_owner_binding_envelope(envelope);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto signature = co_await blocking([&] { return signer->sign_hybrid(*bytes); });
  if (!signature) co_return std::unexpected(OwnershipError::sign(signature.error().to_string()));
  auto id = new_uuid_v4();
  if (!id) co_return std::unexpected(OwnershipError::persist("random source unavailable"));
  fed::types::Attestation row;
  row.attestation_id = *id;
  row.attesting_key_id = attesting;
  row.attested_key_id = std::move(attested_key_id);
  row.attestation_type = std::move(attestation_type);
  row.asserted_at = now;
  row.attestation_envelope = std::move(envelope);
  row.original_content_hash = sha256_hex(*bytes);
  row.scrub_signature_classical = dadur_base::base64::encode(signature->classical.signature);
  row.scrub_signature_pqc = dadur_base::base64::encode(signature->pqc.signature);
  row.scrub_key_id = attesting;
  row.scrub_timestamp = now;
  row.pqc_completed_at = now;
  row.subject_key_ids = std::move(subject_key_ids);
  row.cohort_scope = "federation";
  row.tier = "federation";
  auto stored =
      co_await blocking([&] { return engine->directory()->put_attestation(row); });
  if (!stored) co_return std::unexpected(OwnershipError::persist(stored.error().to_string()));
  co_return *id;
}

Task<std::vector<std::string>> nodes_owned_by(EngineHandle engine, std::string owner_key_id) {
  std::vector<std::string> out;
  auto listed = co_await blocking(
      [&] { return engine->directory()->list_attestations_by(owner_key_id); });
  if (!listed) co_return out;
  std::set<std::string> seen;
  for (const auto& a : *listed) {
    if (a.attestation_type != "delegates_to") continue;
    if (!seen.insert(a.attested_key_id).second) continue;
    auto owners = co_await engine->owner_bindings_of(a.attested_key_id);
    if (!owners) continue;
    if (std::find(owners->begin(), owners->end(), owner_key_id) != owners->end()) out.push_back(a.attested_key_id);
  }
  co_return out;
}

}  // namespace dadur_server::auth::ownership
