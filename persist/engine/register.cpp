#include "persist/engine/register.hpp"

#include <fmt/format.h>

#include "base/src/hex.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "persist/engine/engine.hpp"
#include "persist/store/async.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/federation_directory.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/verify/canonical.hpp"

namespace dadur_persist::engine {

using federation::Error;

namespace {

bool member_equals(const dadur_base::json::Object& envelope, std::string_view key, const std::optional<std::string>& want) {
  const auto* v = envelope.find(key);
  if (!want) return v == nullptr || v->is_null();
  if (v == nullptr) return false;
  auto s = v->as_string();
  return s && *s == *want;
}

}  // namespace

federation::Result<void> verify_key_record(const federation::FederationDirectory& directory,
                                           const store::Backend& current_keys, const federation::KeyRecord& record,
                                           const verify::hybrid::HybridPolicy& policy,
                                           std::optional<verify::hybrid::Duration> row_age, SignerRead signer_read) {
  if (record.algorithm != "hybrid") {
    return std::unexpected(Error::invalid_argument(
        fmt::format("algorithm must be 'hybrid' for registration (got '{}')", record.algorithm)));
  }
  if (record.key_id.empty()) return std::unexpected(Error::invalid_argument("key_id must be non-empty for registration"));
  if (record.scrub_key_id.empty()) {
    return std::unexpected(Error::invalid_argument("scrub_key_id must be non-empty for registration"));
  }
  auto canonical = verify::canonical::vuv_produce_canonicalize(record.registration_envelope);
  if (!canonical) {
    return std::unexpected(Error::invalid_argument("registration_envelope canonicalize: " + canonical.error().to_string()));
  }
  const std::string computed = dadur_base::hex::encode(dadur_crypto::sha256(*canonical));
  if (computed != record.original_content_hash) {
    return std::unexpected(Error::signature_invalid(
        fmt::format("registration original_content_hash mismatch: envelope canonicalizes to {}, record declares {}",
                    computed, record.original_content_hash)));
  }
  // The signature must be over this key, not over any envelope the signer once signed.
  const auto* envelope = record.registration_envelope.as_object();
  if (envelope == nullptr || !member_equals(*envelope, "key_id", record.key_id) ||
      !member_equals(*envelope, "pubkey_ed25519_base64", record.pubkey_ed25519_base64) ||
      !member_equals(*envelope, "pubkey_ml_dsa_65_base64", record.pubkey_ml_dsa_65_base64)) {
    return std::unexpected(
        Error::signature_invalid(fmt::format("registration envelope does not bind key_id {}", record.key_id)));
  }

  std::string signer_ed25519 = record.pubkey_ed25519_base64;
  std::optional<std::string> signer_ml_dsa = record.pubkey_ml_dsa_65_base64;
  if (record.scrub_key_id != record.key_id) {
    auto stored = directory.lookup_public_key(record.scrub_key_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) {
      return std::unexpected(Error::signature_invalid(
          fmt::format("registration signer (scrub_key_id={}) is not registered", record.scrub_key_id)));
    }
    if (signer_read == SignerRead::Unfiltered) {
      signer_ed25519 = (*stored)->pubkey_ed25519_base64;
      signer_ml_dsa = (*stored)->pubkey_ml_dsa_65_base64;
    } else {
      auto current = current_keys.lookup_current_federation_key(record.scrub_key_id);
      if (!current) return std::unexpected(Error::backend(current.error().to_string()));
      if (!*current) {
        return std::unexpected(Error::signature_invalid(
            fmt::format("registration signer (scrub_key_id={}) is expired or revoked", record.scrub_key_id)));
      }
      signer_ed25519 = (*current)->pubkey_ed25519_base64;
      signer_ml_dsa = (*current)->pubkey_ml_dsa_65_base64;
    }
  }

  std::optional<std::string_view> pqc_sig, pqc_key;
  if (record.scrub_signature_pqc) pqc_sig = *record.scrub_signature_pqc;
  if (signer_ml_dsa) pqc_key = *signer_ml_dsa;
  auto verified = verify::hybrid::verify_hybrid(*canonical, record.scrub_signature_classical, pqc_sig, signer_ed25519,
                                                pqc_key, policy, row_age);
  if (!verified) {
    return std::unexpected(Error::signature_invalid(
        fmt::format("registration hybrid-verify: {} ({})", verified.error().to_string(), verified.error().kind_code())));
  }
  return {};
}

Task<federation::Result<void>> Engine::register_federation_key(federation::KeyRecord record) const {
  const BackendDispatch backend = backend_;
  co_return co_await store::run_blocking(blocking_pool(), [&]() -> federation::Result<void> {
    std::unique_ptr<federation::FederationDirectory> directory;
    const store::Backend* current = nullptr;
    if (const auto* s = std::get_if<BackendDispatch::Sqlite>(&backend.value)) {
      directory = std::make_unique<store::sqlite::SqliteFederationDirectory>(s->backend);
      current = s->backend.get();
    } else {
      const auto& p = std::get<BackendDispatch::Postgres>(backend.value);
      directory = std::make_unique<store::postgres::PostgresFederationDirectory>(p.backend);
      current = p.backend.get();
    }
    if (auto ok = verify_key_record(*directory, *current, record, verify::hybrid::HybridPolicy::strict()); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    return directory->put_public_key(std::move(record));
  });
}

}  // namespace dadur_persist::engine
