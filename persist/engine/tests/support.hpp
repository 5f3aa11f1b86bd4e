// Shared pieces of the engine tests: running an awaitable to completion, signers with fixed
// seeds, a classical signer whose key the test controls, and engines over throw-away databases.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/src/base64.hpp"
#include "dadur-keyring/src/pqc.hpp"
#include "dadur-keyring/src/software.hpp"
#include "dadur-keyring/src/storage/storage.hpp"
#include "persist/engine/engine.hpp"
#include "persist/signing/signing.hpp"
#include "testing/src/testing.hpp"

namespace dadur_persist::engine::testing {

// Runs the awaitable on a private io_context until it completes.
template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  auto future = boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); }, boost::asio::use_future);
  io.run();
  future.get();
  return std::move(*result);
}

inline std::vector<std::uint8_t> seed(std::uint8_t fill) { return std::vector<std::uint8_t>(32, fill); }

inline std::shared_ptr<const dadur_keyring::HardwareSigner> ed25519_signer(std::string alias, std::uint8_t fill = 7) {
  auto s = dadur_keyring::Ed25519SoftwareSigner::from_bytes(seed(fill), std::move(alias));
  EXPECT_TRUE(s.has_value());
  return std::make_shared<const dadur_keyring::Ed25519SoftwareSigner>(std::move(*s));
}

inline std::shared_ptr<const dadur_keyring::PqcSigner> ml_dsa_signer(std::string alias, std::uint8_t fill = 9) {
  auto s = dadur_keyring::MlDsa65SoftwareSigner::from_seed_bytes(seed(fill), std::move(alias));
  EXPECT_TRUE(s.has_value());
  return std::make_shared<const dadur_keyring::MlDsa65SoftwareSigner>(std::move(*s));
}

// A classical signer that hands out a public key of the test's choosing (or fails) and counts
// its public-key reads; it signs with a real Ed25519 key.
class ScriptedSigner final : public dadur_keyring::HardwareSigner {
 public:
  ScriptedSigner(std::string alias, std::optional<std::vector<std::uint8_t>> public_key)
      : alias_(std::move(alias)), public_key_(std::move(public_key)), inner_(ed25519_signer("inner")) {}

  dadur_keyring::ClassicalAlgorithm algorithm() const override { return dadur_keyring::ClassicalAlgorithm::Ed25519; }
  dadur_keyring::HardwareType hardware_type() const override { return dadur_keyring::HardwareType::SoftwareOnly; }
  std::expected<dadur_base::Bytes, dadur_keyring::KeyringError> public_key() const override {
    ++reads;
    if (!public_key_) return std::unexpected(dadur_keyring::KeyringError::hardware_error("token unplugged"));
    return *public_key_;
  }
  std::expected<dadur_base::Bytes, dadur_keyring::KeyringError> sign(dadur_base::ByteView data) const override {
    return inner_->sign(data);
  }
  std::expected<dadur_keyring::PlatformAttestation, dadur_keyring::KeyringError> attestation() const override {
    return inner_->attestation();
  }
  std::expected<void, dadur_keyring::KeyringError> generate_key(const dadur_keyring::KeyGenParams&) const override {
    return {};
  }
  std::expected<bool, dadur_keyring::KeyringError> key_exists(std::string_view) const override { return true; }
  std::expected<void, dadur_keyring::KeyringError> delete_key(std::string_view) const override { return {}; }
  std::string_view current_alias() const override { return alias_; }
  dadur_keyring::StorageDescriptor storage_descriptor() const override { return dadur_keyring::StorageInMemory{}; }

  mutable std::atomic<int> reads{0};

 private:
  std::string alias_;
  std::optional<std::vector<std::uint8_t>> public_key_;
  std::shared_ptr<const dadur_keyring::HardwareSigner> inner_;
};

inline std::shared_ptr<const dadur_keyring::storage::SecureBlobStorage> key_storage(const std::filesystem::path& dir) {
  auto s = dadur_keyring::storage::create_platform_storage("dadur-node", dir);
  EXPECT_TRUE(s.has_value());
  return std::shared_ptr<const dadur_keyring::storage::SecureBlobStorage>(std::move(*s));
}

// A node engine: Ed25519 + ML-DSA-65 software keys, content keys in `dir`.
// The connection string of a dialect-parameterised test's database: a fresh PostgreSQL database
// (kept in `pg`) when `postgres`, else a SQLite file in `dir`.
inline std::string dialect_dsn(bool postgres, const dadur_testing::TempDir& dir,
                               std::optional<dadur_testing::PgDatabase>& pg) {
  if (!postgres) return "sqlite:///" + (dir / "node.db").string();
  pg.emplace();
  return pg->url();
}

inline Engine node_engine(const std::string& dsn, const std::filesystem::path& dir, std::string alias = "node-one",
                          std::uint8_t fill = 7) {
  auto engine = run(Engine::with_hardware_signer_hybrid(dsn, ed25519_signer(alias, fill),
                                                        ml_dsa_signer(alias + "-pqc", static_cast<std::uint8_t>(fill + 1)),
                                                        alias + "-pqc", key_storage(dir)));
  if (!engine) throw std::runtime_error("node engine: " + engine.error().to_string());
  return std::move(*engine);
}

}  // namespace dadur_persist::engine::testing

#include "persist/store/postgres.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/store/sqlite.hpp"

namespace dadur_persist::engine::testing {

// Runs SQL text on the engine's database (any dialect: the PostgreSQL text names the schema).
inline void exec_sql(const Engine& engine, const std::string& sqlite_sql, const std::string& pg_sql) {
  if (const auto* s = engine.backend().sqlite()) {
    s->with_connection([&](store::sqlite::Connection& conn) {
      auto r = conn.execute_batch(sqlite_sql);
      if (!r) throw std::runtime_error(r.error().message);
    });
    return;
  }
  auto client = engine.backend().postgres()->get_client();
  if (!client) throw std::runtime_error(client.error().to_string());
  auto r = (*client)->batch_execute(pg_sql);
  if (!r) throw std::runtime_error(r.error().message);
}

// Rows of a query run on either dialect, each row's columns as text ("NULL" for NULL).
// Rows of a query on the engine's database (any dialect), each column as text ("NULL" for NULL;
// PostgreSQL integers written in decimal).
inline std::vector<std::vector<std::string>> query_rows(const Engine& engine, const std::string& sqlite_sql,
                                                        const std::string& pg_sql) {
  std::vector<std::vector<std::string>> out;
  if (const auto* s = engine.backend().sqlite()) {
    s->with_connection([&](store::sqlite::Connection& conn) {
      auto st = conn.prepare(sqlite_sql);
      if (!st) throw std::runtime_error(st.error().message);
      while (auto r = st->step()) {
        if (!*r) break;
        std::vector<std::string> row;
        for (int i = 0; i < st->column_count(); ++i) row.push_back(st->column_is_null(i) ? "NULL" : st->column_text(i));
        out.push_back(std::move(row));
      }
    });
    return out;
  }
  auto client = engine.backend().postgres()->get_client();
  auto result = (*client)->query(pg_sql);
  if (!result) throw std::runtime_error(result.error().message);
  for (int i = 0; i < result->size(); ++i) {
    std::vector<std::string> row;
    for (int c = 0; c < result->column_count(); ++c) {
      auto as_error = [](std::string e) { return e; };
      auto v = store::postgres::safe_get_with<std::optional<std::string>>(result->row(i), c, as_error);
      if (!v) {
        auto n = store::postgres::safe_get_with<std::optional<std::int64_t>>(result->row(i), c, as_error);
        if (!n) throw std::runtime_error(n.error());
        v = *n ? std::optional(std::to_string(**n)) : std::nullopt;
      }
      row.push_back(v->value_or("NULL"));
    }
    out.push_back(std::move(row));
  }
  return out;
}

// A test run once per dialect (false: a SQLite file, true: a fresh PostgreSQL database) over a
// node engine.
class DialectEngineTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) DADUR_REQUIRE_PG();
    dsn_ = dialect_dsn(GetParam(), dir_, pg_);
    engine_.emplace(node_engine(dsn_, dir_.path()));
  }
  const BackendDispatch& backend() const { return engine_->backend(); }
  // The first column of the first row of a query (query_rows).
  std::string scalar(const std::string& sqlite_sql, const std::string& pg_sql) const {
    return query_rows(*engine_, sqlite_sql, pg_sql).at(0).at(0);
  }

  dadur_testing::TempDir dir_;
  std::optional<dadur_testing::PgDatabase> pg_;
  std::string dsn_;
  std::optional<Engine> engine_;
};

// A key row written straight into federation_keys (registration is checked elsewhere).
inline void register_raw(const Engine& engine, const std::string& key_id, const std::string& ed_b64,
                         const std::optional<std::string>& ml_b64, const std::string& identity_type = "node") {
  const std::string ml = ml_b64 ? "'" + *ml_b64 + "'" : "NULL";
  const std::string values = "('" + key_id + "', '" + ed_b64 + "', " + ml + ", 'hybrid', '" + identity_type +
                             "', 'ref', '2026-01-01T00:00:00Z', '{}', ";
  exec_sql(engine,
           "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, "
           "identity_ref, valid_from, registration_envelope, original_content_hash, scrub_signature_classical, "
           "scrub_key_id, scrub_timestamp, persist_row_hash) VALUES " +
               values + "X'00', 'sig', '" + key_id + "', '2026-01-01T00:00:00Z', 'h')",
           "INSERT INTO zuzadezuz.federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
           "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
           "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) VALUES " +
               values + "'\\x00', 'sig', '" + key_id + "', '2026-01-01T00:00:00Z', 'h')");
}

// Registers the engine's own signing key.
inline std::string register_self(const Engine& engine) {
  const auto& local = *engine.local_signer();
  auto ml = local.pqc_public_key_b64();
  if (!ml) throw std::runtime_error(ml.error().to_string());
  register_raw(engine, local.derived_key_id(), local.public_key_b64(), *ml);
  return local.derived_key_id();
}


// Hybrid signers made on demand by name, each written into the engine's key table the first time
// it is asked for; their seeds differ by the order of first use, starting at `first_fill`.
class RegisteredSigners {
 public:
  explicit RegisteredSigners(std::uint8_t first_fill) : first_fill_(first_fill) {}
  const signing::LocalSigner& get(const Engine& engine, const std::string& name,
                                  const std::string& identity_type = "agent") {
    auto it = signers_.find(name);
    if (it != signers_.end()) return *it->second;
    const auto fill = static_cast<std::uint8_t>(signers_.size() + first_fill_);
    auto s = signing::LocalSigner::from_hardware_parts(name, name + "-pqc", ed25519_signer(name, fill),
                                                       ml_dsa_signer(name + "-pqc", fill));
    if (!s) throw std::runtime_error("test signer " + name);
    auto shared = std::make_shared<const signing::LocalSigner>(std::move(*s));
    register_raw(engine, shared->derived_key_id(), shared->public_key_b64(), **shared->pqc_public_key_b64(),
                 identity_type);
    return *signers_.emplace(name, shared).first->second;
  }

 private:
  std::uint8_t first_fill_;
  std::map<std::string, std::shared_ptr<const signing::LocalSigner>> signers_;
};

}  // namespace dadur_persist::engine::testing
