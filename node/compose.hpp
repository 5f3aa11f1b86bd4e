// The node's composition at start-up.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "node/adapter.hpp"
#include "node/config.hpp"
#include "node/error.hpp"

namespace dadur_keyring {
class HardwareSigner;
class PqcSigner;
}  // namespace dadur_keyring

namespace dadur_persist::engine {
class Engine;
}
namespace dadur_persist::signing {
class LocalSigner;
}

namespace dadur_verify_core::federation_self_record {
struct SignedKeyRecord;
}

namespace dadur_server::compose {

inline constexpr std::string_view LOG_TARGET = "dadur_server::compose";

// The Ed25519 half of the node's federation key: its seed sealed as "ed25519.seed" in the
// platform storage of the key label over the identity directory, created at first start. A
// legacy `identity/ed25519.seed` file is adopted once: its bytes go into the storage (a seed
// already stored there wins), a sealed copy is kept as "ed25519.seed.migrated", and the file is
// overwritten and removed.
std::expected<std::unique_ptr<dadur_keyring::HardwareSigner>, NodeError> federation_signer(
    const config::ServerConfig& config);

// The ML-DSA-65 half, key id "<label>-pqc": its seed sealed as "mldsa65.seed" in the platform
// storage of that key id over the identity directory, created at first start. A legacy
// `identity/ml_dsa_65.seed` file is adopted once (sealed, read back, then overwritten and
// removed); a different seed already sealed there is an error that names both.
std::expected<std::shared_ptr<dadur_keyring::PqcSigner>, NodeError> federation_pqc_signer(
    const config::ServerConfig& config);

// The node's self-signed key record for its derived key id (`config.key_id`), identity type
// "node", signed afresh by the two federation signers on every call.
boost::asio::awaitable<std::expected<dadur_verify_core::federation_self_record::SignedKeyRecord, NodeError>>
build_self_key_record(std::shared_ptr<dadur_keyring::HardwareSigner> hardware,
                      std::shared_ptr<dadur_keyring::PqcSigner> pqc, const config::ServerConfig& config);

// The responsible user's hybrid signer from its identity in `user_dir` under `user_label`: the
// signer, none when no identity exists there yet (logged at INFO), or the failure's text. The
// "<label>.backend" marker names the Ed25519 key's back end (PKCS#11 token, platform-sealed or
// software); without one the seed file "<label>.ed25519.seed" means the software back end. The
// signer's `key_id()` is the label, its `derived_key_id()` the user's federation key id, and its
// ML-DSA-65 half "<label>-pqc" is sealed under the label in the keys directory (created on first
// use). With the first-run gate on it refuses, before any file is opened, while the node has (or
// may have: a failing probe counts) an active ROOT user.
using UserSignerResult =
    std::expected<std::optional<std::shared_ptr<const dadur_persist::signing::LocalSigner>>, std::string>;
boost::asio::awaitable<UserSignerResult> resolve_user_signer(std::filesystem::path user_dir, std::string user_label,
                                                             std::shared_ptr<const dadur_persist::engine::Engine> engine,
                                                             bool first_run_gate);

// The composition root: builds the node in its fixed order, serves until SIGINT or SIGTERM,
// then stops its tasks in order. Completes with the error of the first failing step, or with
// success after the shutdown.
boost::asio::awaitable<std::expected<void, NodeError>> serve_with_adapter(config::ServerConfig config,
                                                                         std::shared_ptr<adapter::Adapter> adapter);

}  // namespace dadur_server::compose
