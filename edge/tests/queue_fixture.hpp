// A migrated store on either dialect, for edge tests that need the real outbound queue: a SQLite
// file, or a fresh PostgreSQL database from the test server. Keys are registered with plain SQL
// (the queue's rows reference them), and rows are read back with sqlite3 or psql as JSON.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "edge/outbound/adapter.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/federation_directory.hpp"
#include "persist/store/postgres/outbound_queue.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/store/sqlite/outbound_queue.hpp"
#include "testing/src/testing.hpp"

namespace dadur_edge::test {

enum class Dialect { Sqlite, Postgres };
inline const char* dialect_name(Dialect d) { return d == Dialect::Sqlite ? "sqlite" : "postgres"; }

// The queue columns a test reads back: hex envelope and digest, requires_ack as 0/1.
inline constexpr const char* QUEUE_COLUMNS =
    "queue_id, sender_key_id, destination_key_id, message_type, edge_schema_version, ack_timeout_seconds, "
    "max_attempts, ttl_seconds, status, body_size_bytes, attempt_count, last_error_class, last_transport";

class QueueDb {
 public:
  explicit QueueDb(Dialect dialect) : dialect_(dialect) {
    if (dialect == Dialect::Sqlite) {
      path_ = (tmp_ / "edge.db").string();
      auto backend = dadur_persist::store::SqliteBackend::open(path_).value();
      EXPECT_TRUE(backend->run_migrations());
      queue_ = std::make_shared<dadur_persist::store::sqlite::SqliteOutboundQueue>(backend);
      directory_ = std::make_shared<dadur_persist::store::sqlite::SqliteFederationDirectory>(backend);
    } else {
      pg_ = std::make_unique<dadur_testing::PgDatabase>();
      auto backend = dadur_persist::store::PostgresBackend::connect(pg_->url()).value();
      EXPECT_TRUE(backend->run_migrations());
      queue_ = std::make_shared<dadur_persist::store::postgres::PostgresOutboundQueue>(backend);
      directory_ = std::make_shared<dadur_persist::store::postgres::PostgresFederationDirectory>(backend);
    }
    handle_ = dadur_edge::outbound::make_outbound_handle(queue_, pool_);
  }

  Dialect dialect() const { return dialect_; }
  const dadur_testing::TempDir& tmp() const { return tmp_; }
  const std::shared_ptr<const dadur_persist::outbound::OutboundQueue>& queue() const { return queue_; }
  const std::shared_ptr<dadur_edge::outbound::OutboundHandle>& handle() const { return handle_; }
  const std::shared_ptr<dadur_persist::federation::FederationDirectory>& directory() const { return directory_; }
  boost::asio::thread_pool& pool() { return pool_; }

  // Runs one statement; gives its output (psql -At; sqlite3 -json for selects).
  std::string sql(const std::string& statement) const {
    dadur_testing::ProcessResult r;
    if (dialect_ == Dialect::Sqlite) {
      r = dadur_testing::run_process({"sqlite3", "-cmd", ".timeout 10000", "-json", path_, statement});
    } else {
      r = dadur_testing::run_process({"psql", pg_->url(), "-v", "ON_ERROR_STOP=1", "-At", "-c", statement});
    }
    EXPECT_EQ(r.exit_code, 0) << r.err << "\n" << statement;
    return r.out;
  }
  std::string table(const std::string& name) const {
    return dialect_ == Dialect::Sqlite ? name : "zuzadezuz." + name;
  }

  // Registers a federation key row (the queue references sender and destination keys).
  void add_key(const std::string& key_id, const std::string& pub_b64 = "AAAA",
               const std::string& identity_type = "node") const {
    const std::string head = "INSERT INTO " + table("federation_keys") +
                             " (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, valid_from, "
                             "registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
                             "scrub_timestamp, persist_row_hash, attestation_evidence) VALUES ('" +
                             key_id + "','" + pub_b64 + "','hybrid','" + identity_type + "','" + key_id +
                             "','2026-01-01T00:00:00Z',";
    if (dialect_ == Dialect::Sqlite) {
      sql(head + "'{}',X'00','sig','" + key_id + "','2026-01-01T00:00:00Z','h','{\"kind\":\"test\"}')");
    } else {
      sql(head + "'{}'::jsonb,'\\x00'::bytea,'sig','" + key_id + "','2026-01-01T00:00:00Z','h','{\"kind\":\"test\"}')");
    }
  }

  // Every queue row as a JSON array of objects (the columns above plus "env" and "digest" in
  // upper-case hex and "requires_ack" as 0/1), oldest queue id first.
  std::string rows_json() const {
    if (dialect_ == Dialect::Sqlite) {
      auto out = sql(std::string("SELECT ") + QUEUE_COLUMNS +
                     ", hex(envelope_bytes) AS env, hex(body_sha256) AS digest, requires_ack FROM edge_outbound_queue "
                     "ORDER BY enqueued_at, queue_id");
      return out.empty() ? "[]" : out;
    }
    auto out = sql(std::string("SELECT coalesce(json_agg(t ORDER BY t.enqueued_at, t.queue_id), '[]') FROM (SELECT "
                               "enqueued_at, ") +
                   QUEUE_COLUMNS +
                   ", upper(encode(envelope_bytes, 'hex')) AS env, upper(encode(body_sha256, 'hex')) AS digest, "
                   "requires_ack::int AS requires_ack FROM zuzadezuz.edge_outbound_queue) t");
    return out;
  }

 private:
  Dialect dialect_;
  dadur_testing::TempDir tmp_;
  std::string path_;
  std::unique_ptr<dadur_testing::PgDatabase> pg_;
  std::shared_ptr<const dadur_persist::outbound::OutboundQueue> queue_;
  std::shared_ptr<dadur_persist::federation::FederationDirectory> directory_;
  boost::asio::thread_pool pool_{2};
  std::shared_ptr<dadur_edge::outbound::OutboundHandle> handle_;
};

}  // namespace dadur_edge::test
