#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/rfc3339.hpp"
#include "dadur-keyring/src/signer.hpp"
#include "persist/engine/content_keys.hpp"
#include "persist/engine/engine.hpp"
#include "persist/store/async.hpp"

namespace dadur_persist::engine {

using federation::blobs::BlobError;
namespace id = federation::identity;

Task<std::expected<id::LocalIdentityAggregate, BlobError>> Engine::local_identity_aggregate(
    std::optional<std::string> transport_x25519_b64, std::optional<std::string> transport_ed25519_b64) const {
  std::string key_id;
  std::optional<std::string> pqc_key_id;
  std::string ed25519_b64;
  std::optional<std::string> ml_dsa_b64;
  if (local_signer_) {
    auto local = local_signer_;
    key_id = local->key_id();
    pqc_key_id = local->pqc_key_id();
    ed25519_b64 = local->public_key_b64();
    auto pqc = co_await store::run_blocking(blocking_pool(), [&] { return local->pqc_public_key_b64(); });
    if (!pqc) co_return std::unexpected(BlobError::backend("ml-dsa-65 pubkey: " + pqc.error().to_string()));
    ml_dsa_b64 = std::move(*pqc);
  } else {
    auto signer = signer_;
    auto key = co_await store::run_blocking(blocking_pool(), [&] { return signer->public_key(); });
    if (!key) co_return std::unexpected(BlobError::backend("hardware ed25519 pubkey: " + key.error().to_string()));
    key_id = signer->current_alias();
    ed25519_b64 = dadur_base::base64::encode(*key);
  }

  const BackendDispatch backend = backend_;
  const auto storage = content_key_storage_;
  auto kem = co_await store::run_blocking(blocking_pool(), [&]() -> std::expected<id::ContentKemIdentity, BlobError> {
    auto master = load_or_init_content_master(backend, storage.get());
    if (!master) return std::unexpected(master.error());
    return load_or_init_content_kem_identity(backend, *master);
  });
  if (!kem) co_return std::unexpected(kem.error());

  auto transport = id::validate_transport_pubkeys(std::move(transport_x25519_b64), std::move(transport_ed25519_b64),
                                                  kem->x25519_pubkey_b64);
  if (!transport) co_return std::unexpected(transport.error());

  const auto now = dadur_base::rfc3339::Instant::now().unix_millis();
  co_return id::LocalIdentityAggregate::assemble(std::move(key_id), std::move(pqc_key_id), std::move(ed25519_b64),
                                                 std::move(ml_dsa_b64), std::move(transport->first),
                                                 std::move(transport->second), std::move(kem->x25519_pubkey_b64),
                                                 std::move(kem->ml_kem_768_pubkey_b64), now);
}

}  // namespace dadur_persist::engine
