// Names and payloads of the capsules an `Engine` hands to other extension modules of the
// process. Each capsule owns a heap payload of the type named here, freed when Python frees it.
#pragma once

#include <memory>
#include <string>

#include "persist/engine/engine.hpp"

namespace dadur_persist::federation {
class FederationDirectory;
}
namespace dadur_persist::federation::replication::admission {
class TrustScoring;
}

namespace dadur_persist::ffi {

class Runtime;

// Payload std::shared_ptr<const federation::FederationDirectory>.
inline constexpr const char* FEDERATION_DIRECTORY_CAPSULE_NAME = "dadur_persist::federation_directory";
// Payload engine::BackendDispatch.
inline constexpr const char* OUTBOUND_QUEUE_CAPSULE_NAME = "dadur_persist::outbound_queue";
// Payload KeyringSignerHandle.
inline constexpr const char* KEYRING_SIGNER_CAPSULE_NAME = "dadur_persist::keyring_signer";
// Payload std::shared_ptr<Runtime> (deprecated; use the executor capsule).
inline constexpr const char* RUNTIME_HANDLE_CAPSULE_NAME = "dadur_persist::runtime_handle";
// Payload engine::BackendDispatch.
inline constexpr const char* BLOB_STORAGE_CAPSULE_NAME = "dadur_persist::blob_storage";
// Payload std::shared_ptr<const signing::LocalSigner>.
inline constexpr const char* LOCAL_SIGNER_CAPSULE_NAME = "dadur_persist::local_signer";
// Payload std::shared_ptr<const federation::replication::admission::TrustScoring>.
inline constexpr const char* TRUST_SCORING_CAPSULE_NAME = "dadur_persist::trust_scoring";

// The keyring signer with the local post-quantum signer (when the engine has one) and the
// signing key id.
struct KeyringSignerHandle {
  engine::Engine::HardwareSignerHandle hardware;
  engine::Engine::PqcSignerHandle pqc;
  std::string key_id;
};

}  // namespace dadur_persist::ffi
