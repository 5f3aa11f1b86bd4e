#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "persist/engine/pqc_completion.hpp"
#include "persist/federation/attestation_admission.hpp"
#include "persist/store/federation_attestations.hpp"
#include "persist/engine/engine.hpp"
#include "persist/store/async.hpp"

namespace dadur_persist::engine {

using federation::Error;
using federation::types::Attestation;
using federation::types::EmitAttestationInput;

namespace {

constexpr std::string_view kHybridRule = "(federation rule: federation-tier rows are hybrid-signed)";

}  // namespace

Task<std::expected<std::string, Error>> Engine::emit_attestation_assemble(EmitAttestationInput input, std::string key_id,
                                                                          dadur_crypto::HybridSignature signature,
                                                                          const dadur_base::Bytes& canonical) const {
  const std::string content_hash = dadur_base::hex::encode(dadur_crypto::sha256(canonical));
  const auto now = dadur_base::rfc3339::Instant::now();
  auto id = store::attestation_rows::new_attestation_id();
  if (!id) co_return std::unexpected(id.error());
  Attestation row;
  row.attestation_id = std::move(*id);
  row.attesting_key_id = key_id;
  row.attested_key_id = input.attested_key_id.value_or(key_id);
  row.attestation_type = std::move(input.attestation_type);
  row.weight = input.weight;
  row.asserted_at = now;
  row.expires_at = input.expires_at;
  row.attestation_envelope = std::move(input.attestation_envelope);
  row.original_content_hash = content_hash;
  row.scrub_signature_classical = dadur_base::base64::encode(signature.classical.signature);
  row.scrub_signature_pqc = dadur_base::base64::encode(signature.pqc.signature);
  row.scrub_key_id = key_id;
  row.scrub_timestamp = now;
  row.pqc_completed_at = now;
  row.subject_key_ids = std::move(input.subject_key_ids);
  row.cohort_scope = input.cohort_scope.empty() ? federation::types::default_tier() : std::move(input.cohort_scope);
  row.tier = "federation";
  const BackendDispatch backend = backend_;
  const std::string attestation_id = row.attestation_id;
  auto stored = co_await store::run_blocking(blocking_pool(),
                                             [&] { return pqc::directory_of(backend)->put_attestation(std::move(row)); });
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return attestation_id;
}

Task<std::expected<std::string, Error>> Engine::emit_attestation(const signing::LocalSigner& signer,
                                                                 EmitAttestationInput input) const {
  std::string key_id = signer.derived_key_id();
  if (auto bound = federation::admission::bind_envelope_to_row(
          input.attestation_envelope, input.attested_key_id.value_or(key_id), input.attestation_type);
      !bound) {
    co_return std::unexpected(std::move(bound.error()));
  }
  auto canonical = emit_canonicalize(input.attestation_envelope);
  if (!canonical) co_return std::unexpected(std::move(canonical.error()));
  auto signature = co_await store::run_blocking(blocking_pool(), [&] { return signer.sign_hybrid(*canonical); });
  if (!signature) {
    co_return std::unexpected(Error::backend(fmt::format(
        "emit_attestation sign_hybrid: {} — a conformant federation-tier emit requires a hybrid (Ed25519 + ML-DSA-65) "
        "signer {}",
        signature.error().to_string(), kHybridRule)));
  }
  co_return co_await emit_attestation_assemble(std::move(input), std::move(key_id), std::move(*signature), *canonical);
}

Task<std::expected<std::string, Error>> Engine::emit_attestation_self(EmitAttestationInput input) const {
  // The key named is the key that signs: the local signer's, else the classical signer's.
  auto key_id = co_await signing_key_id();
  if (!key_id) {
    co_return std::unexpected(Error::backend("emit_attestation_self derive key_id: " + key_id.error().to_string()));
  }
  if (auto bound = federation::admission::bind_envelope_to_row(
          input.attestation_envelope, input.attested_key_id.value_or(*key_id), input.attestation_type);
      !bound) {
    co_return std::unexpected(std::move(bound.error()));
  }
  auto canonical = emit_canonicalize(input.attestation_envelope);
  if (!canonical) co_return std::unexpected(std::move(canonical.error()));
  auto signature = co_await sign_hybrid(*canonical);
  if (!signature) {
    co_return std::unexpected(Error::backend(fmt::format(
        "emit_attestation_self sign_hybrid: {} — a conformant federation-tier emit requires a composed hybrid (Ed25519 "
        "+ ML-DSA-65) signer {}",
        signature.error().to_string(), kHybridRule)));
  }
  co_return co_await emit_attestation_assemble(std::move(input), std::move(*key_id), std::move(*signature), *canonical);
}

}  // namespace dadur_persist::engine
