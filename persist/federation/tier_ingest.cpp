#include "persist/federation/tier_ingest.hpp"

#include <fmt/format.h>

#include "base/src/hex.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "persist/federation/attestation_admission.hpp"
#include "persist/verify/canonical.hpp"
#include "persist/verify/hybrid.hpp"

namespace dadur_persist::federation::tier_ingest {

namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;
using Instant = rfc3339::Instant;

namespace {

std::string time_text(const Instant& t) { return rfc3339::format(t, rfc3339::Fraction::Auto, rfc3339::Zone::Z); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The envelope's member `name` must be absent or the string `expected`.
Result<void> bind_text(const json::Object& envelope, std::string_view name, std::string_view expected, bool required) {
  const auto* v = envelope.find(name);
  if (v == nullptr) {
    if (!required) return {};
    return std::unexpected(invalid_argument(fmt::format("revocation_envelope does not name {}", name)));
  }
  const auto text = v->as_string();
  if (!text || *text != expected) {
    return std::unexpected(
        invalid_argument(fmt::format("revocation_envelope {} does not match the row's {}", name, expected)));
  }
  return {};
}

// The envelope's member `name`, when present, must be RFC 3339 text of the row's instant.
Result<void> bind_instant(const json::Object& envelope, std::string_view name, const Instant& expected) {
  const auto* v = envelope.find(name);
  if (v == nullptr) return {};
  const auto text = v->as_string();
  std::optional<Instant> parsed;
  if (text) {
    if (auto dt = rfc3339::parse_strict(*text)) parsed = dt->instant;
  }
  if (parsed != expected) {
    return std::unexpected(invalid_argument(
        fmt::format("revocation_envelope {} does not match the row's {}", name, time_text(expected))));
  }
  return {};
}

}  // namespace

Result<std::optional<Instant>> revoked_at(const FederationDirectory& directory, std::string_view key_id,
                                          const Instant& at) {
  auto revocations = directory.revocations_for(key_id);
  if (!revocations) return std::unexpected(std::move(revocations.error()));
  std::optional<Instant> earliest;
  for (const auto& r : *revocations) {
    if (r.effective_at <= at && (!earliest || r.effective_at < *earliest)) earliest = r.effective_at;
  }
  return earliest;
}

Result<void> verify_federation_tier_ingest(const FederationDirectory& directory, const types::Attestation& record) {
  auto refuse = [&](std::string reason) {
    return std::unexpected(
        Error(Error::FederationTierUnverified{record.attestation_id, record.attesting_key_id, std::move(reason)}));
  };
  auto canonical = verify::canonical::vuv_produce_canonicalize(record.attestation_envelope);
  if (!canonical) return refuse("attestation_envelope canonicalize: " + canonical.error().to_string());
  const std::string computed = dadur_base::hex::encode(dadur_crypto::sha256(*canonical));
  if (computed != record.original_content_hash) {
    return refuse(fmt::format("original_content_hash mismatch: envelope canonicalizes to {}, row declares {}", computed,
                              record.original_content_hash));
  }
  auto key = directory.lookup_public_key(record.attesting_key_id);
  if (!key) return refuse(fmt::format("attester lookup_public_key: {} ({})", key.error().to_string(), key.error().kind()));
  if (!*key) {
    return refuse(fmt::format(
        "attesting_key_id {} is not registered — no pubkeys to verify the federation-tier signature against",
        record.attesting_key_id));
  }
  auto revoked = revoked_at(directory, record.attesting_key_id, record.asserted_at);
  if (!revoked) {
    return refuse(fmt::format("attester revocations_for: {} ({})", revoked.error().to_string(), revoked.error().kind()));
  }
  if (*revoked) {
    return refuse(fmt::format("attesting_key_id {} is revoked (effective {}) at asserted_at {}", record.attesting_key_id,
                              time_text(**revoked), time_text(record.asserted_at)));
  }
  std::optional<std::string_view> pqc_sig, pqc_key;
  if (record.scrub_signature_pqc) pqc_sig = *record.scrub_signature_pqc;
  if ((*key)->pubkey_ml_dsa_65_base64) pqc_key = *(*key)->pubkey_ml_dsa_65_base64;
  auto verified = verify::hybrid::verify_hybrid(*canonical, record.scrub_signature_classical, pqc_sig,
                                                (*key)->pubkey_ed25519_base64, pqc_key,
                                                verify::hybrid::HybridPolicy::strict(), std::nullopt);
  if (!verified) {
    return refuse(fmt::format("hybrid-verify: {} ({})", verified.error().to_string(), verified.error().kind_code()));
  }
  return {};
}

Result<void> check_revocation_record(const types::Revocation& revocation) {
  const auto* envelope = revocation.revocation_envelope.as_object();
  if (envelope == nullptr) return std::unexpected(invalid_argument("revocation_envelope must be a JSON object"));
  if (auto b = bind_text(*envelope, "revoked_key_id", revocation.revoked_key_id, true); !b) return b;
  if (auto b = bind_text(*envelope, "revoking_key_id", revocation.revoking_key_id, false); !b) return b;
  if (auto b = bind_instant(*envelope, "revoked_at", revocation.revoked_at); !b) return b;
  if (auto b = bind_instant(*envelope, "effective_at", revocation.effective_at); !b) return b;
  if (auto b = bind_instant(*envelope, "scrub_timestamp", revocation.scrub_timestamp); !b) return b;

  auto refuse = [](std::string reason) { return std::unexpected(Error::signature_invalid(std::move(reason))); };
  if (revocation.scrub_key_id != revocation.revoking_key_id) {
    return refuse(fmt::format("scrub_key_id {} is not the revoking key {}", revocation.scrub_key_id,
                              revocation.revoking_key_id));
  }
  auto canonical = verify::canonical::vuv_produce_canonicalize(revocation.revocation_envelope);
  if (!canonical) return refuse("revocation_envelope canonicalize: " + canonical.error().to_string());
  const std::string computed = dadur_base::hex::encode(dadur_crypto::sha256(*canonical));
  if (computed != lower(revocation.original_content_hash)) {
    return refuse(fmt::format("original_content_hash mismatch: envelope canonicalizes to {}, row declares {}", computed,
                              revocation.original_content_hash));
  }
  return {};
}

bool requires_pqc_half(const types::KeyRecord& signer, std::optional<std::string_view> engine_key_id) {
  return admission::identity_type_set(signer.identity_type).contains("node") ||
         (engine_key_id && *engine_key_id == signer.key_id);
}

Result<void> verify_revocation(const FederationDirectory& directory, const types::Revocation& revocation,
                               std::optional<std::string_view> engine_key_id) {
  if (auto checked = check_revocation_record(revocation); !checked) return checked;
  auto refuse = [](std::string reason) { return std::unexpected(Error::signature_invalid(std::move(reason))); };
  auto canonical = verify::canonical::vuv_produce_canonicalize(revocation.revocation_envelope);
  if (!canonical) return refuse("revocation_envelope canonicalize: " + canonical.error().to_string());
  auto key = directory.lookup_public_key(revocation.scrub_key_id);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return refuse(fmt::format("revoking key {} is not registered", revocation.scrub_key_id));
  auto revoked = revoked_at(directory, revocation.scrub_key_id, revocation.revoked_at);
  if (!revoked) return std::unexpected(std::move(revoked.error()));
  if (*revoked) {
    return refuse(fmt::format("revoking key {} is revoked (effective {}) at revoked_at {}", revocation.scrub_key_id,
                              time_text(**revoked), time_text(revocation.revoked_at)));
  }
  const bool node_signer = requires_pqc_half(**key, engine_key_id);
  std::optional<std::string_view> pqc_sig, pqc_key;
  if (revocation.scrub_signature_pqc) {
    pqc_sig = *revocation.scrub_signature_pqc;
    if ((*key)->pubkey_ml_dsa_65_base64) pqc_key = *(*key)->pubkey_ml_dsa_65_base64;
  } else if (node_signer) {
    return refuse(fmt::format("revocation scrub-signed by node key {} must carry its ML-DSA-65 half",
                              revocation.scrub_key_id));
  }
  // Without the post-quantum half the row stays hybrid-pending; its Ed25519 half must verify.
  const auto policy = pqc_sig ? verify::hybrid::HybridPolicy::strict() : verify::hybrid::HybridPolicy::ed25519_fallback();
  auto verified = verify::hybrid::verify_hybrid(*canonical, revocation.scrub_signature_classical, pqc_sig,
                                                (*key)->pubkey_ed25519_base64, pqc_key, policy, std::nullopt);
  if (!verified) {
    return refuse(fmt::format("hybrid-verify: {} ({})", verified.error().to_string(), verified.error().kind_code()));
  }
  return {};
}

}  // namespace dadur_persist::federation::tier_ingest
