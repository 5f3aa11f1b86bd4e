// The persistence engine: one value that bundles the store back end with the node's signing
// identity, plus the optional shared handles of the replication settings and the disk-pressure
// monitor. Every operation that reads or writes the store dispatches on the back end's variant.
//
// Engines are immutable: a setter consumes an engine and returns the changed one, so holders of
// a shared engine see a fixed value. Copying an engine is cheap (shared handles) and is how a
// background task takes its own clone.
//
// Asynchronous operations return boost::asio awaitables; the blocking work inside them
// (SQLite, libpq, keyring and signer calls) runs on the engine's process-wide blocking pool.
//
//   auto engine = co_await Engine::with_hardware_signer_hybrid("sqlite:///var/lib/dadur/data/dadur_engine.db",
//                                                              hw, pqc, "node-pqc", wrap_storage);
//   auto id = co_await engine->local_derived_key_id();
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/src/bytes.hpp"
#include "base/src/json/value.hpp"
#include "dadur-crypto/src/types.hpp"
#include "persist/engine/at_rest_cascade.hpp"
#include "persist/federation/blobs.hpp"
#include "persist/engine/detection.hpp"
#include "persist/engine/error.hpp"
#include "persist/federation/directory.hpp"
#include "persist/federation/error.hpp"
#include "persist/federation/types.hpp"
#include "persist/engine/identity.hpp"
#include "persist/federation/replication.hpp"

namespace dadur_keyring {
class HardwareSigner;
class PqcSigner;
namespace storage {
class SecureBlobStorage;
}
}  // namespace dadur_keyring

namespace dadur_persist::store::sqlite {
class SqliteBackend;
}
namespace dadur_persist::store::postgres {
class PostgresBackend;
}
namespace boost::asio {
class thread_pool;
}

namespace dadur_persist::engine {

template <typename T>
using Task = boost::asio::awaitable<T>;

// The store back end the engine holds: PostgreSQL or SQLite.
struct BackendDispatch {
  struct Postgres {
    std::shared_ptr<store::postgres::PostgresBackend> backend;
  };
  struct Sqlite {
    std::shared_ptr<store::sqlite::SqliteBackend> backend;
  };
  std::variant<Postgres, Sqlite> value;

  const store::postgres::PostgresBackend* postgres() const;
  const store::sqlite::SqliteBackend* sqlite() const;
};

// Turns a connection string into a ready, migrated back end:
//   "postgresql://..." / "postgres://..."                   PostgreSQL (migrated under the advisory lock)
//   "sqlite::memory:", "sqlite://:memory:", "sqlite:///:memory:"  a private in-memory SQLite database
//   "sqlite:///path" (absolute with four slashes), "sqlite://rel"   a SQLite file
// Anything else is UnrecognizedDsn carrying the whole string.
Task<std::expected<BackendDispatch, EngineError>> build_backend(std::string dsn);

// The pool that runs the engine's blocking work (database, keyring, signers).
boost::asio::thread_pool& blocking_pool();

class Engine {
 public:
  using HardwareSignerHandle = std::shared_ptr<const dadur_keyring::HardwareSigner>;
  using PqcSignerHandle = std::shared_ptr<const dadur_keyring::PqcSigner>;
  using LocalSignerHandle = std::shared_ptr<const signing::LocalSigner>;
  using KeyStorageHandle = std::shared_ptr<const dadur_keyring::storage::SecureBlobStorage>;

  // Composes the hybrid local signer over the hardware signer first (so a broken key holder
  // never creates or migrates a database), then builds the back end. `content_key_storage` is
  // the keyring storage that keeps the wrapping key of the content-at-rest master key.
  static Task<std::expected<Engine, EngineError>> with_hardware_signer_hybrid(std::string dsn,
                                                                              HardwareSignerHandle hardware,
                                                                              PqcSignerHandle pqc,
                                                                              std::string pqc_key_id,
                                                                              KeyStorageHandle content_key_storage);

  // Assembly from existing parts: without a local signer, or with one.
  static Engine from_shared(BackendDispatch backend, HardwareSignerHandle signer,
                            KeyStorageHandle content_key_storage = nullptr);
  static Engine with_signer(BackendDispatch backend, HardwareSignerHandle signer, LocalSignerHandle local_signer,
                            KeyStorageHandle content_key_storage = nullptr);
  static Engine with_signer_arcs(BackendDispatch backend, HardwareSignerHandle signer,
                                 LocalSignerHandle local_signer, KeyStorageHandle content_key_storage = nullptr) {
    return with_signer(std::move(backend), std::move(signer), std::move(local_signer), std::move(content_key_storage));
  }

  // ---- builder setters: consume the engine and return it changed ----
  static Engine with_replication_config_shared(Engine engine,
                                               std::shared_ptr<const federation::replication::ReplicationConfig> c);
  static Engine with_disk_pressure_config_shared(Engine engine,
                                                 std::shared_ptr<const federation::replication::DiskPressureConfig> c);
  static Engine with_disk_pressure_state_shared(Engine engine,
                                                federation::replication::disk_pressure::DiskPressureWatch watch);

  // The live disk-pressure reading; with no subscription, "no pressure" (free_bytes the maximum,
  // tier normal, every flag false).
  federation::replication::DiskPressureSnapshot current_disk_pressure() const;

  // ---- fields ----
  const BackendDispatch& backend() const { return backend_; }
  const HardwareSignerHandle& signer() const { return signer_; }
  const LocalSignerHandle& local_signer() const { return local_signer_; }
  const std::shared_ptr<const federation::replication::ReplicationConfig>& replication_config() const {
    return replication_config_;
  }
  const std::shared_ptr<const federation::replication::DiskPressureConfig>& disk_pressure_config() const {
    return disk_pressure_config_;
  }
  const std::optional<federation::replication::disk_pressure::DiskPressureWatch>& disk_pressure_watch() const {
    return disk_pressure_watch_;
  }
  const KeyStorageHandle& content_key_storage() const { return content_key_storage_; }
  // The federation directory over this engine's back end.
  std::unique_ptr<federation::FederationDirectory> directory() const;

  // ---- hybrid signing and key identity ----
  // Ed25519 + ML-DSA-65 with the local signer; LocalSignerUnavailable without one.
  Task<std::expected<dadur_crypto::HybridSignature, SignError>> sign_hybrid(dadur_base::Bytes message) const;
  // derive_key_id(signer alias, signer public key). Works without a local signer.
  Task<std::expected<std::string, SignError>> local_derived_key_id() const;
  // The RFC 8785 bytes of an envelope; failure is Backend "emit_attestation canonicalize: ...".
  static std::expected<dadur_base::Bytes, federation::Error> emit_canonicalize(const dadur_base::json::Value& envelope);
  // The key that signs what this node emits: the local signer's derived key id when there is a
  // local signer, else the classical signer's derived key id.
  Task<std::expected<std::string, SignError>> signing_key_id() const;

  // ---- the local identity aggregate and the content keys ----
  // The node's signing, mesh-transport (both or neither) and content key-exchange public keys
  // with their identity hash. The first call on a database creates the content master key and
  // the content key-exchange key pair; later calls read them back.
  Task<std::expected<federation::identity::LocalIdentityAggregate, federation::blobs::BlobError>>
  local_identity_aggregate(std::optional<std::string> transport_x25519_b64,
                           std::optional<std::string> transport_ed25519_b64) const;

  // ---- re-keying for new self occurrences ----
  // Grants each newly joined, still active occurrence of the identity (those of
  // `new_occurrence_key_ids` the directory lists; others are ignored) every at-rest data key the
  // identity's other active occurrences hold under the "self" scope, then records one
  // "family_membership_change" hard case per newcomer and one "recipient_excluded" per newcomer
  // without usable encryption keys, all stamped with one instant. Grants written before a failure
  // stay; a failed event write returns its error even though the grants were made.
  Task<std::expected<federation::at_rest_cascade::orchestrate::RekeyResult, federation::blobs::BlobError>>
  rekey_self_occurrence_add(std::string identity_key_id, std::vector<std::string> new_occurrence_key_ids) const;

  // ---- attestation emission ----
  // Canonicalises, hybrid-signs with `signer` and stores a new federation-tier row; yields its id.
  Task<std::expected<std::string, federation::Error>> emit_attestation(const signing::LocalSigner& signer,
                                                                       federation::types::EmitAttestationInput input) const;
  // The same with the engine's own signer, naming the key that signs (signing_key_id).
  Task<std::expected<std::string, federation::Error>> emit_attestation_self(
      federation::types::EmitAttestationInput input) const;

  // ---- promotion ----
  // Signs a local-tier row's envelope (RFC 8785 bytes) with the local signer and moves the row to
  // the federation tier, naming signing_key_id() as its scrub key; false when the row is federation
  // tier already. InvalidArgument for an unknown row; Backend for canonicalisation, signing and
  // key-id failures; Conflict when the row was promoted concurrently.
  Task<std::expected<bool, federation::Error>> attestation_promote(std::string attestation_id) const;

  // ---- delegations, owner bindings and moderators (each one federation-tier attestation) ----
  Task<std::expected<std::string, federation::Error>> grant_delegation(const signing::LocalSigner& signer,
                                                                       std::string delegate_key_id,
                                                                       std::vector<std::string> scopes,
                                                                       bool sub_delegation) const;
  Task<std::expected<std::string, federation::Error>> revoke_delegation(const signing::LocalSigner& signer,
                                                                        std::string target_attestation_id,
                                                                        std::string delegate_key_id) const;
  Task<std::expected<std::string, federation::Error>> owner_bind(const signing::LocalSigner& signer,
                                                                 std::string node_or_agent_key_id,
                                                                 std::vector<std::string> infra_scopes) const;
  Task<std::expected<std::string, federation::Error>> add_moderator(const signing::LocalSigner& signer,
                                                                    std::string community_id,
                                                                    std::string moderator_key_id,
                                                                    std::string duty) const;
  Task<std::expected<std::string, federation::Error>> remove_moderator(const signing::LocalSigner& signer,
                                                                       std::string community_id,
                                                                       std::string target_attestation_id,
                                                                       std::string moderator_key_id,
                                                                       std::string duty) const;
  Task<std::expected<std::string, federation::Error>> file_moderation(const signing::LocalSigner& signer,
                                                                      std::string content_sha256,
                                                                      std::string community_id, std::string duty,
                                                                      std::string allegation_type) const;

  // ---- scope reachability and owner bindings ----
  // The user keys `key_id` is owner-bound to, ascending.
  Task<std::expected<std::vector<std::string>, federation::Error>> owner_bindings_of(std::string key_id) const;
  // Whether a chain of live, unretracted delegates_to edges carrying `scope` leads from the
  // issuer to the target, narrowing along the chain, at most min(max_depth, 16) edges long.
  Task<std::expected<bool, federation::Error>> reachable_under_scope(std::string issuer_key_id,
                                                                     std::string target_key_id, std::string scope,
                                                                     std::size_t max_depth) const;

  // ---- key registration ----
  // Stores a signed key record once verify_key_record (strict) accepts it; the same record
  // again succeeds without a change, a different one under the same key_id is Conflict.
  Task<std::expected<void, federation::Error>> register_federation_key(federation::types::KeyRecord record) const;

  // ---- blobs ----
  // The blob's body for a peer. While the disk is under pressure that refuses proxied serves,
  // only blobs held by this node (or a family member) are served.
  Task<std::expected<federation::blobs::BlobBody, federation::blobs::BlobError>> serve_blob_to_peer(
      federation::blobs::Sha256 sha256, std::string requesting_peer_key_id) const;
  Task<std::expected<std::uint64_t, federation::blobs::BlobError>> federation_blob_bytes() const;

  // ---- detection events ----
  // Newest first, at most 1000, narrowed by trace, detector and a lower time bound.
  Task<std::expected<std::vector<derived::types::DetectionEvent>, derived::Error>> get_detection_events(
      derived::types::EventFilter filter) const;

  // ---- the local-or-family test of blob serving ----
  bool is_local_or_family_key(std::string_view key_id) const;

 private:
  Engine(BackendDispatch backend, HardwareSignerHandle signer, LocalSignerHandle local_signer,
         KeyStorageHandle content_key_storage)
      : backend_(std::move(backend)),
        signer_(std::move(signer)),
        local_signer_(std::move(local_signer)),
        content_key_storage_(std::move(content_key_storage)) {
    note_engine_key();
  }
  // Tells the back end which key this engine signs with (the directory asks more of it).
  void note_engine_key() const;

  Task<std::expected<std::string, federation::Error>> emit_attestation_assemble(
      federation::types::EmitAttestationInput input, std::string key_id, dadur_crypto::HybridSignature signature,
      const dadur_base::Bytes& canonical) const;

  BackendDispatch backend_;
  HardwareSignerHandle signer_;
  LocalSignerHandle local_signer_;
  std::shared_ptr<const federation::replication::ReplicationConfig> replication_config_;
  std::shared_ptr<const federation::replication::DiskPressureConfig> disk_pressure_config_;
  std::optional<federation::replication::disk_pressure::DiskPressureWatch> disk_pressure_watch_;
  KeyStorageHandle content_key_storage_;
};

}  // namespace dadur_persist::engine
