#include "persist/engine/engine.hpp"
#include "persist/engine/pqc_completion.hpp"

#include <fmt/format.h>

#include <boost/asio/thread_pool.hpp>

#include "base/src/rfc3339.hpp"
#include "dadur-keyring/src/pqc.hpp"
#include "dadur-keyring/src/signer.hpp"
#include "dadur-verify-core/src/fedcode.hpp"
#include "persist/store/async.hpp"
#include "persist/store/migrate.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/verify/canonical.hpp"
#include "persist/vuv/caches.hpp"

namespace dadur_persist::engine {

namespace replication = federation::replication;

const store::postgres::PostgresBackend* BackendDispatch::postgres() const {
  const auto* p = std::get_if<Postgres>(&value);
  return p ? p->backend.get() : nullptr;
}

const store::sqlite::SqliteBackend* BackendDispatch::sqlite() const {
  const auto* s = std::get_if<Sqlite>(&value);
  return s ? s->backend.get() : nullptr;
}

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(8);
  return pool;
}

namespace {

std::expected<BackendDispatch, EngineError> build_backend_blocking(const std::string& dsn) {
  if (dsn.starts_with("postgresql://") || dsn.starts_with("postgres://")) {
    auto backend = store::PostgresBackend::connect(dsn);
    if (!backend) return std::unexpected(EngineError::Store{std::move(backend.error())});
    if (auto migrated = (*backend)->run_migrations(); !migrated) {
      return std::unexpected(EngineError::Store{std::move(migrated.error())});
    }
    vuv::install_result_caches((*backend)->components());
    return BackendDispatch{BackendDispatch::Postgres{std::move(*backend)}};
  }
  store::Result<std::shared_ptr<store::SqliteBackend>> opened = std::unexpected(store::backend_error(""));
  if (dsn == "sqlite::memory:" || dsn == "sqlite://:memory:" || dsn == "sqlite:///:memory:") {
    opened = store::SqliteBackend::open_in_memory();
  } else if (dsn.starts_with("sqlite://")) {
    opened = store::SqliteBackend::open(*store::sqlite_path_of(dsn));
  } else {
    return std::unexpected(EngineError::UnrecognizedDsn{dsn});
  }
  if (!opened) return std::unexpected(EngineError::Store{std::move(opened.error())});
  if (auto migrated = (*opened)->run_migrations(); !migrated) {
    return std::unexpected(EngineError::Store{std::move(migrated.error())});
  }
  vuv::install_result_caches((*opened)->components());
  return BackendDispatch{BackendDispatch::Sqlite{std::move(*opened)}};
}

}  // namespace

Task<std::expected<BackendDispatch, EngineError>> build_backend(std::string dsn) {
  co_return co_await store::run_blocking(blocking_pool(), [&] { return build_backend_blocking(dsn); });
}

Task<std::expected<Engine, EngineError>> Engine::with_hardware_signer_hybrid(std::string dsn,
                                                                             HardwareSignerHandle hardware,
                                                                             PqcSignerHandle pqc, std::string pqc_key_id,
                                                                             KeyStorageHandle content_key_storage) {
  auto composed = co_await store::run_blocking(blocking_pool(), [&] {
    std::optional<std::string> pqc_id;
    if (!pqc_key_id.empty()) pqc_id = pqc_key_id;
    return signing::LocalSigner::from_hardware_parts(std::string(hardware->current_alias()), std::move(pqc_id),
                                                     hardware, pqc);
  });
  if (!composed) co_return std::unexpected(EngineError::LocalSigner{std::move(composed.error())});
  auto local = std::make_shared<const signing::LocalSigner>(std::move(*composed));
  auto backend = co_await build_backend(std::move(dsn));
  if (!backend) co_return std::unexpected(std::move(backend.error()));
  co_return Engine(std::move(*backend), std::move(hardware), std::move(local), std::move(content_key_storage));
}

void Engine::note_engine_key() const {
  if (!local_signer_) return;
  auto key = std::make_shared<const std::string>(local_signer_->derived_key_id());
  if (const auto* s = backend_.sqlite()) {
    s->components().engine_key_id.replace(std::move(key));
  } else if (const auto* p = backend_.postgres()) {
    p->components().engine_key_id.replace(std::move(key));
  }
}

std::unique_ptr<federation::FederationDirectory> Engine::directory() const { return pqc::directory_of(backend_); }

Engine Engine::from_shared(BackendDispatch backend, HardwareSignerHandle signer, KeyStorageHandle storage) {
  return Engine(std::move(backend), std::move(signer), nullptr, std::move(storage));
}

Engine Engine::with_signer(BackendDispatch backend, HardwareSignerHandle signer, LocalSignerHandle local_signer,
                           KeyStorageHandle storage) {
  return Engine(std::move(backend), std::move(signer), std::move(local_signer), std::move(storage));
}

Engine Engine::with_replication_config_shared(Engine engine,
                                              std::shared_ptr<const replication::ReplicationConfig> config) {
  engine.replication_config_ = std::move(config);
  return engine;
}

Engine Engine::with_disk_pressure_config_shared(Engine engine,
                                                std::shared_ptr<const replication::DiskPressureConfig> config) {
  engine.disk_pressure_config_ = std::move(config);
  return engine;
}

Engine Engine::with_disk_pressure_state_shared(Engine engine, replication::disk_pressure::DiskPressureWatch watch) {
  engine.disk_pressure_watch_.reset();  // ends the old subscription before the new one is kept
  engine.disk_pressure_watch_.emplace(std::move(watch));
  return engine;
}

replication::DiskPressureSnapshot Engine::current_disk_pressure() const {
  if (!disk_pressure_watch_) return replication::DiskPressureSnapshot{};
  return disk_pressure_watch_->borrow();
}

Task<std::expected<dadur_crypto::HybridSignature, SignError>> Engine::sign_hybrid(dadur_base::Bytes message) const {
  if (!local_signer_) co_return std::unexpected(SignError::local_signer_unavailable());
  auto signer = local_signer_;
  auto signed_ = co_await store::run_blocking(blocking_pool(), [&] { return signer->sign_hybrid(message); });
  if (!signed_) co_return std::unexpected(SignError::local_signer(std::move(signed_.error())));
  co_return std::move(*signed_);
}

Task<std::expected<std::string, SignError>> Engine::local_derived_key_id() const {
  auto signer = signer_;
  auto key = co_await store::run_blocking(blocking_pool(), [&] { return signer->public_key(); });
  if (!key) {
    co_return std::unexpected(SignError::local_signer(signing::LocalSignerError::classical_sign(
        fmt::format("local_derived_key_id: hardware public_key read failed: {}", key.error().to_string()))));
  }
  co_return dadur_verify_core::fedcode::derive_key_id(signer->current_alias(), *key);
}

Task<std::expected<std::string, SignError>> Engine::signing_key_id() const {
  if (local_signer_) co_return local_signer_->derived_key_id();
  co_return co_await local_derived_key_id();
}

std::expected<dadur_base::Bytes, federation::Error> Engine::emit_canonicalize(const dadur_base::json::Value& envelope) {
  auto bytes = verify::canonical::vuv_produce_canonicalize(envelope);
  if (!bytes) return std::unexpected(federation::Error::backend("emit_attestation canonicalize: " + bytes.error().to_string()));
  return std::move(*bytes);
}

bool Engine::is_local_or_family_key(std::string_view key_id) const {
  const std::string own = local_signer_ ? local_signer_->derived_key_id() : std::string(signer_->current_alias());
  if (key_id == own) return true;
  if (disk_pressure_config_ && disk_pressure_config_->family_membership) {
    return disk_pressure_config_->family_membership(key_id);
  }
  return false;
}

}  // namespace dadur_persist::engine
