// The node's self-signed key record.
#include "base/src/rfc3339.hpp"
#include "dadur-keyring/src/pqc.hpp"
#include "dadur-keyring/src/signer.hpp"
#include "dadur-verify-core/src/federation_self_record.hpp"
#include "dadur-verify-core/src/self_at_login.hpp"
#include "node/compose.hpp"
#include "persist/engine/engine.hpp"
#include "persist/store/async.hpp"

namespace dadur_server::compose {

namespace fsr = dadur_verify_core::federation_self_record;

boost::asio::awaitable<std::expected<fsr::SignedKeyRecord, NodeError>> build_self_key_record(
    std::shared_ptr<dadur_keyring::HardwareSigner> hardware, std::shared_ptr<dadur_keyring::PqcSigner> pqc,
    const config::ServerConfig& config) {
  std::string key_id = config.key_id;
  co_return co_await dadur_persist::store::run_blocking(
      dadur_persist::engine::blocking_pool(), [&]() -> std::expected<fsr::SignedKeyRecord, NodeError> {
        auto identity = dadur_verify_core::self_at_login::HardwareRootedIdentity::create(key_id, hardware, pqc);
        if (!identity) {
          return std::unexpected(NodeError(identity.error().to_string()).context("hybrid-sign self-registration envelope"));
        }
        const std::string now = dadur_base::rfc3339::format(dadur_base::rfc3339::Instant::now());
        auto record = fsr::produce_self_key_record(*identity, "node", now);
        if (!record) {
          return std::unexpected(NodeError(record.error().to_string()).context("hybrid-sign self-registration envelope"));
        }
        return std::move(*record);
      });
}

}  // namespace dadur_server::compose
