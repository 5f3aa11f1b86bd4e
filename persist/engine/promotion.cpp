// Promotion of a local-tier attestation to the federation tier, signed by the key the engine
// names for what it emits.
#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "persist/engine/engine.hpp"
#include "persist/engine/pqc_completion.hpp"
#include "persist/store/async.hpp"
#include "persist/verify/canonical.hpp"

namespace dadur_persist::engine {

using federation::Error;

Task<std::expected<bool, Error>> Engine::attestation_promote(std::string attestation_id) const {
  const BackendDispatch backend = backend_;
  auto row = co_await store::run_blocking(blocking_pool(),
                                          [&] { return pqc::directory_of(backend)->get_attestation(attestation_id); });
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) {
    co_return std::unexpected(
        Error::invalid_argument(fmt::format("attestation_promote: row {} does not exist", attestation_id)));
  }
  if ((*row)->tier == "federation") co_return false;

  // The signed envelope names the row's attested key and type, so that the promoted row
  // replicates: an object envelope gains the members it lacks.
  dadur_base::json::Value envelope = (*row)->attestation_envelope;
  if (auto* object = envelope.as_object()) {
    if (!object->contains("attested_key_id")) object->set("attested_key_id", dadur_base::json::Value((*row)->attested_key_id));
    if (!object->contains("attestation_type")) {
      object->set("attestation_type", dadur_base::json::Value((*row)->attestation_type));
    }
  }
  auto canonical = verify::canonical::vuv_produce_canonicalize(envelope);
  if (!canonical) {
    co_return std::unexpected(Error::backend(fmt::format(
        "attestation_promote canonicalize: canonicalization byte-equivalence violated: jcs (rfc 8785): {}",
        canonical.error().to_string())));
  }
  std::string content_hash = dadur_base::hex::encode(dadur_crypto::sha256(*canonical));
  auto signature = co_await sign_hybrid(*canonical);
  if (!signature) {
    co_return std::unexpected(Error::backend("attestation_promote sign_hybrid: " + signature.error().to_string()));
  }
  // The key named is the key that signed.
  auto key_id = co_await signing_key_id();
  if (!key_id) {
    co_return std::unexpected(Error::backend("attestation_promote derive scrub_key_id: " + key_id.error().to_string()));
  }
  std::string classical = dadur_base::base64::encode(signature->classical.signature);
  std::optional<std::string> pqc = dadur_base::base64::encode(signature->pqc.signature);
  const auto now = dadur_base::rfc3339::Instant::now();
  co_return co_await store::run_blocking(blocking_pool(), [&] {
    return pqc::directory_of(backend)->promote_attestation(attestation_id, std::move(classical), std::move(pqc),
                                                          std::move(content_hash), std::move(*key_id), now,
                                                          std::move(envelope));
  });
}

}  // namespace dadur_persist::engine
