#include "persist/engine/blob_store.hpp"
#include "persist/engine/engine.hpp"
#include "persist/store/async.hpp"

#include "base/src/hex.hpp"

namespace dadur_persist::engine {

using federation::blobs::BlobBody;
using federation::blobs::BlobError;

Task<std::expected<BlobBody, BlobError>> Engine::serve_blob_to_peer(federation::blobs::Sha256 sha256,
                                                                    std::string /*requesting_peer_key_id*/) const {
  const auto pressure = current_disk_pressure();
  const BackendDispatch backend = backend_;
  if (pressure.refuses_proxy_serves) {
    auto holders = co_await store::run_blocking(blocking_pool(), [&] { return blob_store::list_local_holders(backend, sha256); });
    if (!holders) co_return std::unexpected(holders.error());
    bool local = false;
    for (const auto& h : *holders) {
      if (is_local_or_family_key(h)) {
        local = true;
        break;
      }
    }
    if (!local) {
      co_return std::unexpected(BlobError::disk_pressure_proxy_refused(
          std::string(federation::replication::disk_pressure::tier_name(pressure.tier)), "serve"));
    }
  }
  auto body = co_await store::run_blocking(blocking_pool(), [&] { return blob_store::get_blob(backend, sha256); });
  if (!body) co_return std::unexpected(body.error());
  if (!*body) co_return std::unexpected(BlobError::not_held(dadur_base::hex::encode(sha256)));
  co_return std::move(**body);
}

Task<std::expected<std::uint64_t, BlobError>> Engine::federation_blob_bytes() const {
  const BackendDispatch backend = backend_;
  co_return co_await store::run_blocking(blocking_pool(), [&] { return blob_store::federation_blob_bytes(backend); });
}

}  // namespace dadur_persist::engine
