// Trace ingest throughput on SQLite, one thread: batches of 100 hybrid-signed traces of 10
// components each go through the whole pipeline (verification against the registered keys,
// pre-scrub hashes, the null scrubber, one Ed25519 scrub signature per component, writer
// admission, the one-transaction write and the feature write), next to the cost of the two
// signature checks alone (Ed25519 and ML-DSA-65 over the same traces' signed bytes).
//
// The breakdown cases show where the rest goes: the same batches stored as pre-verified (no
// signature checks), the scrub signatures alone (ten Ed25519 signatures per trace), and the
// pipeline's own work on both roads with a store that keeps nothing and a signer that signs
// nothing (parsing, pre-scrub hashes, envelope building, decomposition, admission, feature
// extraction; on the verifying road also the key lookups, payload canonicalisation and the
// signature checks).
//
// The concurrent cases run 1, 2 or 8 callers at once on one store (a SQLite file in WAL mode,
// or a fresh PostgreSQL database when DADUR_TEST_PG_URL names a server) with the ingest worker
// pool at 1, 2 or 8 threads; run each pool size pinned to as many cores, e.g.
//   taskset -c 0-1 bench_ingest --benchmark_filter='Concurrent/.*/2$'
// Each reports its traces/s next to the bound measured in the same run: the larger of (a) the
// CPU work the ingest rules demand per batch (parse, two signature checks per trace, one Ed25519
// signature per component) over the cores the process may use, and, on SQLite, (b) a raw
// prepared SQLite insert of the same rows and features in one transaction (checkpoints off).
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/log.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-crypto/src/ml_dsa.hpp"
#include "dadur-keyring/src/signer.hpp"
#include "persist/ingest/ingest.hpp"
#include "persist/ingest/worker_pool.hpp"
#include "persist/schema/envelope.hpp"
#include "persist/schema/trace.hpp"
#include "persist/scrub/scrub.hpp"
#include "persist/signing/hardware_adapter.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/row_decoders.hpp"
#include "persist/store/trace_rows.hpp"
#include "persist/verify/ed25519.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadur_persist;

constexpr int TRACES_PER_BATCH = 100;
constexpr int COMPONENTS_PER_TRACE = 10;
constexpr int BATCHES = 16;  // distinct batches, so that every ingested row is new

const char* const EVENT_TYPES[COMPONENTS_PER_TRACE] = {
    "THOUGHT_START", "SNAPSHOT_AND_CONTEXT", "DMA_RESULTS", "IDMA_RESULT", "LLM_CALL",
    "ASPDMA_RESULT", "TSASPDMA_RESULT",      "CONSCIENCE_RESULT", "ACTION_RESULT", "ROUND_COMPLETE"};

std::string component(int i) {
  std::string data = fmt::format(
      R"("attempt_index": 0, "step": {}, "reasoning": "the user asked for a summary of the quarterly figures; the )"
      R"(relevant context was retrieved and checked against the policy", "scores": {{"plausibility": 0.82, )"
      R"("alignment": 0.77}}, "models_used": ["model-x"])",
      i);
  if (i == 4) {
    data += R"(, "handler_name": "h", "service_name": "llm", "duration_ms": 12.5, "status": "ok", "prompt_tokens": 100)";
  }
  if (i == 8) data += R"(, "tokens_total": 1500, "cost_cents": 12, "audit_sequence_number": 7)";
  return fmt::format(R"({{"component_type": "rationale", "event_type": "{}", "timestamp": "2025-03-01T10:00:{:02}Z", )"
                     R"("data": {{{}}}}})",
                     EVENT_TYPES[i], i, data);
}

// Hybrid-signed traces, their signed bytes and signatures, written into batch bodies.
struct Fixture {
  dadur_crypto::Ed25519Signer agent_ed = *dadur_crypto::Ed25519Signer::from_seed(dadur_base::Bytes(32, 1));
  dadur_crypto::MlDsa65Signer agent_ml = *dadur_crypto::MlDsa65Signer::from_seed(dadur_base::Bytes(32, 2));
  std::vector<std::string> bodies;
  // For the bound: each trace's signed bytes and its two signatures.
  struct Signed {
    dadur_base::Bytes message, ed25519, ml_dsa_65;
  };
  std::vector<Signed> first_batch;

  Fixture() {
    dadur_base::log::set_filter("error");
    std::string components;
    for (int i = 0; i < COMPONENTS_PER_TRACE; ++i) components += (i ? ", " : "") + component(i);
    for (int b = 0; b < BATCHES; ++b) {
      std::string events;
      for (int t = 0; t < TRACES_PER_BATCH; ++t) {
        auto trace = *schema::CompleteTrace::from_json(fmt::format(
            R"({{"trace_id": "trace-{}-{}", "thought_id": "th", "task_id": "task", "agent_id_hash": "agent-hash",
            "started_at": "2025-03-01T10:00:00Z", "completed_at": "2025-03-01T10:00:30Z", "trace_level": "detailed",
            "trace_schema_version": "2.7.0", "signature": "", "signature_key_id": "agent-key", "components": [{}]}})",
            b, t, components));
        auto message = *verify::canonical::PYTHON_CANON.canonicalize_value(*verify::ed25519::signed_payload(trace));
        auto ed = *agent_ed.sign(message);
        dadur_base::Bytes bound = message;
        bound.insert(bound.end(), ed.begin(), ed.end());
        auto ml = *agent_ml.sign(bound);
        trace.signature = dadur_base::base64::encode(ed);
        trace.signature_ml_dsa_65 = dadur_base::base64::encode(ml);
        trace.pubkey_ml_dsa_65 = dadur_base::base64::encode(agent_ml.public_key_bytes());
        events += fmt::format(R"({}{{"event_type": "complete_trace", "trace_level": "detailed", "trace": {}}})", t ? "," : "",
                              trace.to_json());
        if (b == 0) first_batch.push_back({message, ed, ml});
      }
      bodies.push_back(fmt::format(
          R"({{"events": [{}], "batch_timestamp": "2025-03-01T10:01:00Z", "consent_timestamp": "2025-03-01T09:00:00Z",
          "trace_level": "detailed", "trace_schema_version": "2.7.0"}})",
          events));
    }
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// The agent's key row, as both dialects take it.
std::string agent_key_insert(std::string_view table) {
  const auto& f = fixture();
  return fmt::format(
      "INSERT INTO {} (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, "
      "identity_ref, valid_from, registration_envelope, original_content_hash, scrub_signature_classical, "
      "scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ('agent-key', '{}', '{}', 'hybrid', 'agent', 'ref', "
      "'2024-01-01T00:00:00Z', '{{}}', {}, 'sig', 'agent-key', '2024-01-01T00:00:00Z', 'h')",
      table, dadur_base::base64::encode(f.agent_ed.public_key_bytes()),
      dadur_base::base64::encode(f.agent_ml.public_key_bytes()), table == "federation_keys" ? "X'00'" : "'\\x00'");
}

// A migrated store with the agent's key registered, and the node's signer.
class Node {
 public:
  Node() {
    std::ofstream(dir_ / "node.seed", std::ios::binary) << std::string(32, '\x07');
    signer_ = std::make_unique<signing::LocalSignerHardwareAdapter>(std::make_shared<const signing::LocalSigner>(
        *signing::LocalSigner::from_config({"node-key", dir_ / "node.seed", std::nullopt, std::nullopt})));
  }
  virtual ~Node() = default;

  // A fresh database: every batch stores all its rows.
  virtual void reset() = 0;
  virtual const store::Backend& backend() const = 0;

  ingest::IngestPipeline pipeline() const {
    return ingest::IngestPipeline(backend(), verify::canonical::PYTHON_CANON, scrubber_, *signer_, "node-key");
  }
  const dadur_keyring::HardwareSigner& signer() const { return *signer_; }

 protected:
  dadur_testing::TempDir dir_;

 private:
  std::unique_ptr<signing::LocalSignerHardwareAdapter> signer_;
  scrub::NullScrubber scrubber_;
};

class SqliteNode final : public Node {
 public:
  void reset() override {
    backend_.reset();
    std::filesystem::remove_all(dir_ / "db");
    std::filesystem::create_directory(dir_ / "db");
    backend_ = *store::SqliteBackend::open((dir_ / "db" / "ingest.db").string());
    (void)backend_->run_migrations();
    backend_->with_connection(
        [&](store::sqlite::Connection& c) { return c.execute_batch(agent_key_insert("federation_keys")); });
  }
  const store::Backend& backend() const override { return *backend_; }
  const std::shared_ptr<store::SqliteBackend>& sqlite() const { return backend_; }

 private:
  std::shared_ptr<store::SqliteBackend> backend_;
};

// A fresh PostgreSQL database of the server DADUR_TEST_PG_URL names.
class PostgresNode final : public Node {
 public:
  void reset() override {
    if (!backend_) {
      backend_ = *store::PostgresBackend::connect(db_.url());
      (void)backend_->run_migrations();
      exec(agent_key_insert("zuzadezuz.federation_keys"));
      return;
    }
    exec("TRUNCATE zuzadezuz.trace_events, zuzadezuz.trace_llm_calls");
  }
  const store::Backend& backend() const override { return *backend_; }

 private:
  void exec(const std::string& sql) const {
    auto client = backend_->get_client();
    if (!client || !(*client)->batch_execute(sql)) std::abort();
  }
  dadur_testing::PgDatabase db_;
  std::shared_ptr<store::PostgresBackend> backend_;
};

// A store that keeps nothing: it knows the agent's key and counts every row as inserted.
class NullStore final : public store::Backend {
 public:
  store::Result<std::optional<store::backend::RegisteredPublicKey>> lookup_public_key(std::string_view) const override {
    const auto& f = fixture();
    store::backend::RegisteredPublicKey key;
    const auto ed = f.agent_ed.public_key_bytes();
    std::copy(ed.begin(), ed.end(), key.ed25519.bytes.begin());
    key.ml_dsa_65 = f.agent_ml.public_key_bytes();
    return key;
  }
  store::Result<store::backend::PublicKeySample> sample_public_keys(std::uint64_t) const override { return {}; }
  store::Result<void> run_migrations() const override { return {}; }
  store::Result<store::backend::TraceBatchCounts> insert_trace_batch(
      const store::decompose::Decomposed& rows) const override {
    return store::backend::TraceBatchCounts{rows.events.size(), 0, rows.llm_calls.size()};
  }
  store::Result<void> update_features_batch(std::span<const store::backend::FeaturesUpdate>) const override {
    return {};
  }
};

// The node's signer with a signature that costs nothing.
class NullSigner final : public dadur_keyring::HardwareSigner {
 public:
  explicit NullSigner(const dadur_keyring::HardwareSigner& inner) : inner_(inner) {}
  dadur_keyring::ClassicalAlgorithm algorithm() const override { return inner_.algorithm(); }
  dadur_keyring::HardwareType hardware_type() const override { return inner_.hardware_type(); }
  std::expected<dadur_base::Bytes, dadur_keyring::KeyringError> public_key() const override { return inner_.public_key(); }
  std::expected<dadur_base::Bytes, dadur_keyring::KeyringError> sign(dadur_base::ByteView) const override {
    return dadur_base::Bytes(64, 0);
  }
  std::expected<dadur_keyring::PlatformAttestation, dadur_keyring::KeyringError> attestation() const override {
    return inner_.attestation();
  }
  std::expected<void, dadur_keyring::KeyringError> generate_key(const dadur_keyring::KeyGenParams& p) const override {
    return inner_.generate_key(p);
  }
  std::expected<bool, dadur_keyring::KeyringError> key_exists(std::string_view a) const override {
    return inner_.key_exists(a);
  }
  std::expected<void, dadur_keyring::KeyringError> delete_key(std::string_view a) const override {
    return inner_.delete_key(a);
  }
  std::string_view current_alias() const override { return inner_.current_alias(); }
  dadur_keyring::StorageDescriptor storage_descriptor() const override { return inner_.storage_descriptor(); }

 private:
  const dadur_keyring::HardwareSigner& inner_;
};

void ingest_batches(benchmark::State& state, bool pre_verified) {
  const auto& f = fixture();
  SqliteNode node;
  std::size_t next = 0;
  for (auto _ : state) {
    if (next % BATCHES == 0) {
      state.PauseTiming();
      node.reset();
      state.ResumeTiming();
    }
    const auto body = dadur_base::as_bytes(f.bodies[next++ % BATCHES]);
    const auto pipeline = node.pipeline();
    auto r = pre_verified ? pipeline.receive_and_persist_with(body, ingest::PreVerified::by_trace_import())
                          : pipeline.receive_and_persist_with(body);
    if (!r || r->trace_events_inserted != TRACES_PER_BATCH * COMPONENTS_PER_TRACE) {
      state.SkipWithError(r ? "rows not stored" : r.error().to_string().c_str());
      break;
    }
  }
  state.counters["traces/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * TRACES_PER_BATCH, benchmark::Counter::kIsRate);
}

void BM_IngestBatch(benchmark::State& state) { ingest_batches(state, false); }
void BM_IngestBatchPreVerified(benchmark::State& state) { ingest_batches(state, true); }

// The verification bound: both signature checks of every trace, nothing else.
void BM_SignatureChecksOnly(benchmark::State& state) {
  const auto& f = fixture();
  const dadur_crypto::Ed25519Verifier ed;
  const dadur_crypto::MlDsa65Verifier ml;
  for (auto _ : state) {
    for (const auto& s : f.first_batch) {
      dadur_base::Bytes bound = s.message;
      bound.insert(bound.end(), s.ed25519.begin(), s.ed25519.end());
      const bool ok = ed.verify(f.agent_ed.public_key_bytes(), s.message, s.ed25519).value_or(false) &&
                      ml.verify(f.agent_ml.public_key_bytes(), bound, s.ml_dsa_65).value_or(false);
      if (!ok) state.SkipWithError("signature did not verify");
    }
  }
  state.counters["traces/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * TRACES_PER_BATCH, benchmark::Counter::kIsRate);
}

// The scrub signatures of one batch alone: one Ed25519 signature per component.
void BM_ScrubSignaturesOnly(benchmark::State& state) {
  SqliteNode node;
  const auto message = dadur_base::as_bytes(std::string(400, 'x'));
  for (auto _ : state) {
    for (int i = 0; i < TRACES_PER_BATCH * COMPONENTS_PER_TRACE; ++i) benchmark::DoNotOptimize(node.signer().sign(message));
  }
  state.counters["traces/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * TRACES_PER_BATCH, benchmark::Counter::kIsRate);
}

// The pipeline's own work, without the store and without the scrub signatures.
void own_work(benchmark::State& state, bool pre_verified) {
  const auto& f = fixture();
  SqliteNode node;
  const NullStore store;
  const NullSigner signer(node.signer());
  const scrub::NullScrubber scrubber;
  const ingest::IngestPipeline pipeline(store, verify::canonical::PYTHON_CANON, scrubber, signer, "node-key");
  std::size_t next = 0;
  for (auto _ : state) {
    const auto body = dadur_base::as_bytes(f.bodies[next++ % BATCHES]);
    auto r = pre_verified ? pipeline.receive_and_persist_with(body, ingest::PreVerified::by_trace_import())
                          : pipeline.receive_and_persist_with(body);
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
  }
  state.counters["traces/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * TRACES_PER_BATCH, benchmark::Counter::kIsRate);
}

void BM_OwnWorkPreVerified(benchmark::State& state) { own_work(state, true); }
void BM_OwnWorkVerifying(benchmark::State& state) { own_work(state, false); }

// Rates over wall-clock time: the store's waits for the disk count.
BENCHMARK(BM_IngestBatch)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_SignatureChecksOnly)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_IngestBatchPreVerified)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_ScrubSignaturesOnly)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_OwnWorkPreVerified)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_OwnWorkVerifying)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

// ---- many callers, the worker pool, and the bound ----

// The cores this process may run on (taskset narrows them).
int usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return static_cast<int>(std::thread::hardware_concurrency());
  return CPU_COUNT(&set);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// (a): one thread's time for the CPU work the rules demand of one batch: parsing it, both
// signature checks of every trace, and one Ed25519 scrub signature per component.
double mandated_cpu_seconds() {
  static const double seconds = [] {
    const auto& f = fixture();
    SqliteNode node;
    const dadur_crypto::Ed25519Verifier ed;
    const dadur_crypto::MlDsa65Verifier ml;
    std::vector<double> runs;
    for (int r = 0; r < 5; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      auto batch = schema::BatchEnvelope::from_json(dadur_base::as_bytes(f.bodies[r % BATCHES]));
      if (!batch) std::abort();
      for (const auto& s : f.first_batch) {
        dadur_base::Bytes bound = s.message;
        bound.insert(bound.end(), s.ed25519.begin(), s.ed25519.end());
        if (!ed.verify(f.agent_ed.public_key_bytes(), s.message, s.ed25519).value_or(false) ||
            !ml.verify(f.agent_ml.public_key_bytes(), bound, s.ml_dsa_65).value_or(false))
          std::abort();
      }
      for (const auto& event : batch->events) {
        for (const auto& c : std::get<schema::CompleteTraceEvent>(event).trace.components) {
          auto bytes = verify::canonical::PYTHON_CANON.canonicalize_value(dadur_base::json::Value(c.data));
          benchmark::DoNotOptimize(node.signer().sign(*bytes));
        }
      }
      runs.push_back(seconds_since(t0));
    }
    return median(runs);
  }();
  return seconds;
}

// One table's rows as the store wrote them, every column but the row id.
struct TableRows {
  std::string insert_sql;
  std::vector<std::vector<std::pair<int, std::string>>> rows;  // (SQLite type, value text or blob)
};

TableRows capture(sqlite3* db, const std::string& table, const std::string& id_column, const std::string& where) {
  TableRows out;
  std::vector<std::string> columns;
  sqlite3_stmt* info = nullptr;
  sqlite3_prepare_v2(db, ("PRAGMA table_info(" + table + ")").c_str(), -1, &info, nullptr);
  while (sqlite3_step(info) == SQLITE_ROW) {
    std::string name(reinterpret_cast<const char*>(sqlite3_column_text(info, 1)));
    if (name != id_column) columns.push_back(name);
  }
  sqlite3_finalize(info);
  std::string list, marks;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    list += (i ? ", " : "") + columns[i];
    marks += i ? ", ?" : "?";
  }
  out.insert_sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", table, list, marks);
  sqlite3_stmt* read = nullptr;
  sqlite3_prepare_v2(db, fmt::format("SELECT {} FROM {} WHERE {} ORDER BY {}", list, table, where, id_column).c_str(), -1,
                     &read, nullptr);
  while (sqlite3_step(read) == SQLITE_ROW) {
    std::vector<std::pair<int, std::string>> row;
    for (int c = 0; c < static_cast<int>(columns.size()); ++c) {
      const int type = sqlite3_column_type(read, c);
      const auto* data = static_cast<const char*>(sqlite3_column_blob(read, c));
      row.emplace_back(type, data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(read, c))) : "");
    }
    out.rows.push_back(std::move(row));
  }
  sqlite3_finalize(read);
  return out;
}

void write_rows(sqlite3* db, const TableRows& table) {
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, table.insert_sql.c_str(), -1, &insert, nullptr) != SQLITE_OK) std::abort();
  for (const auto& row : table.rows) {
    for (int c = 0; c < static_cast<int>(row.size()); ++c) {
      const auto& [type, value] = row[static_cast<std::size_t>(c)];
      switch (type) {
        case SQLITE_INTEGER: sqlite3_bind_int64(insert, c + 1, std::stoll(value)); break;
        case SQLITE_FLOAT: sqlite3_bind_double(insert, c + 1, std::stod(value)); break;
        case SQLITE_TEXT: sqlite3_bind_text(insert, c + 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC); break;
        case SQLITE_BLOB: sqlite3_bind_blob(insert, c + 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC); break;
        default: sqlite3_bind_null(insert, c + 1);
      }
    }
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
}

// (b): the single writer's own time for one batch's rows and features: a raw prepared insert of
// exactly the rows the store wrote (read back from a store that ingested the batches), in one
// transaction, into the same schema on a file in WAL mode with checkpoints off.
double raw_writer_seconds() {
  static const double seconds = [] {
    const auto& f = fixture();
    SqliteNode source, target;
    source.reset();
    for (int b = 0; b < BATCHES; ++b) {
      if (!source.pipeline().receive_and_persist_with(dadur_base::as_bytes(f.bodies[b]))) std::abort();
    }
    std::vector<std::pair<TableRows, TableRows>> batches;
    source.sqlite()->with_connection([&](store::sqlite::Connection& c) {
      for (int b = 0; b < BATCHES; ++b) {
        const std::string mine = fmt::format("trace_id LIKE 'trace-{}-%'", b);
        batches.emplace_back(capture(c.handle(), "trace_events", "event_id", mine),
                             capture(c.handle(), "trace_llm_calls", "call_id", mine));
      }
      return 0;
    });
    target.reset();
    std::vector<double> runs;
    target.sqlite()->with_connection([&](store::sqlite::Connection& c) {
      sqlite3* db = c.handle();
      sqlite3_exec(db, "PRAGMA wal_autocheckpoint = 0", nullptr, nullptr, nullptr);
      for (const auto& [events, calls] : batches) {
        const auto t0 = std::chrono::steady_clock::now();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        write_rows(db, events);
        write_rows(db, calls);
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
        runs.push_back(seconds_since(t0));
      }
      return 0;
    });
    return median(runs);
  }();
  return seconds;
}

// One batch's rows and features as the store's write takes them, read back from a store that
// ingested the batches.
struct BatchRows {
  store::decompose::Decomposed rows;
  std::vector<store::backend::FeaturesUpdate> features;
};

std::vector<BatchRows> stored_batches() {
  const auto& f = fixture();
  SqliteNode source;
  source.reset();
  for (int b = 0; b < BATCHES; ++b) {
    if (!source.pipeline().receive_and_persist_with(dadur_base::as_bytes(f.bodies[b]))) std::abort();
  }
  std::vector<BatchRows> out(BATCHES);
  source.sqlite()->with_connection([&](store::sqlite::Connection& c) {
    for (int b = 0; b < BATCHES; ++b) {
      const std::string mine = fmt::format("trace_id LIKE 'trace-{}-%'", b);
      auto& batch = out[static_cast<std::size_t>(b)];
      auto events = *c.prepare(fmt::format("SELECT {} FROM trace_events WHERE {} ORDER BY event_id",
                                           store::trace_rows::TRACE_EVENT_COLUMNS, mine));
      std::vector<std::size_t> llm_call_event;  // by trace, the position of its LLM_CALL row
      while (*events.step()) {
        auto row = std::move(store::sqlite::sqlite_row_to_event_row(events)->second);
        if (row.event_type == schema::ReasoningEventType::LlmCall) llm_call_event.push_back(batch.rows.events.size());
        batch.rows.events.push_back(std::move(row));
      }
      auto calls = *c.prepare(fmt::format("SELECT {} FROM trace_llm_calls WHERE {} ORDER BY call_id",
                                          store::trace_rows::TRACE_LLM_CALL_COLUMNS, mine));
      while (*calls.step()) {
        batch.rows.llm_call_events.push_back(llm_call_event.at(batch.rows.llm_calls.size()));
        batch.rows.llm_calls.push_back(*store::sqlite::sqlite_row_to_llm_call_row(calls));
      }
      auto features = *c.prepare(fmt::format("SELECT agent_id_hash, trace_id, thought_id, extracted_features FROM "
                                             "trace_events WHERE {} GROUP BY agent_id_hash, trace_id, thought_id "
                                             "ORDER BY MIN(event_id)",
                                             mine));
      while (*features.step()) {
        batch.features.push_back({std::string(features.column_text_view(0)), std::string(features.column_text_view(1)),
                                  std::string(features.column_text_view(2)), std::string(features.column_text_view(3))});
      }
    }
    return 0;
  });
  return out;
}

// The store's own write of the same rows and features as (b): one call of
// insert_trace_batch_with_features per batch, on a file in WAL mode (its checkpoints run on the
// store's own thread).
double store_writer_seconds() {
  static const double seconds = [] {
    const auto batches = stored_batches();
    SqliteNode target;
    std::vector<double> runs;
    for (int round = 0; round < 3; ++round) {
      target.reset();
      for (const auto& b : batches) {
        const auto t0 = std::chrono::steady_clock::now();
        auto written = target.backend().insert_trace_batch_with_features(b.rows, b.features);
        if (!written || written->counts.trace_events_inserted != b.rows.events.size()) std::abort();
        runs.push_back(seconds_since(t0));
      }
    }
    return median(runs);
  }();
  return seconds;
}

// The store's write next to the raw writer's, for the same rows.
void BM_StoreSqliteWriter(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(store_writer_seconds());
  state.counters["store_ms_per_batch"] = store_writer_seconds() * 1e3;
  state.counters["raw_ms_per_batch"] = raw_writer_seconds() * 1e3;
  state.counters["store_over_raw"] = store_writer_seconds() / raw_writer_seconds();
}

void BM_RawSqliteWriter(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(raw_writer_seconds());
  state.counters["writer_ms_per_batch"] = raw_writer_seconds() * 1e3;
  state.counters["writer_traces/s"] = TRACES_PER_BATCH / raw_writer_seconds();
  state.counters["cpu_ms_per_batch_one_core"] = mandated_cpu_seconds() * 1e3;
}

// Arguments: dialect (0 SQLite, 1 PostgreSQL), callers, worker-pool threads.
void BM_IngestConcurrent(benchmark::State& state) {
  const auto& f = fixture();
  const bool postgres = state.range(0) == 1;
  const int callers = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  if (postgres && !dadur_testing::pg_server_url()) {
    state.SkipWithError("no PostgreSQL server (DADUR_TEST_PG_URL unset)");
    for (auto _ : state) {
    }
    return;
  }
  // The bound, measured before the timed runs.
  const double cpu = mandated_cpu_seconds();
  const double writer = postgres ? 0.0 : raw_writer_seconds();
  const int cores = usable_cores();
  std::unique_ptr<Node> node = postgres ? std::unique_ptr<Node>(new PostgresNode) : std::unique_ptr<Node>(new SqliteNode);
  node->reset();
  ingest::WorkerPool pool(static_cast<std::size_t>(threads));
  int next = 0;
  std::atomic<bool> failed{false};
  double busy = 0;  // seconds spent ingesting
  for (auto _ : state) {
    if (next + callers > BATCHES) {
      state.PauseTiming();
      node->reset();
      next = 0;
      state.ResumeTiming();
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> running;
    for (int c = 0; c < callers; ++c) {
      running.emplace_back([&, body = next + c] {
        auto pipeline = node->pipeline();
        pipeline.set_worker_pool(&pool);
        auto r = pipeline.receive_and_persist_with(dadur_base::as_bytes(f.bodies[static_cast<std::size_t>(body)]));
        if (!r || r->trace_events_inserted != TRACES_PER_BATCH * COMPONENTS_PER_TRACE) failed = true;
      });
    }
    for (auto& t : running) t.join();
    busy += seconds_since(t0);
    next += callers;
    if (failed) {
      state.SkipWithError("a batch was not stored");
      break;
    }
  }
  const double bound_seconds = std::max(cpu / cores, writer);
  const double bound = TRACES_PER_BATCH / bound_seconds;
  const double rate = static_cast<double>(state.iterations()) * callers * TRACES_PER_BATCH;
  state.counters["traces/s"] = benchmark::Counter(rate, benchmark::Counter::kIsRate);
  state.counters["bound_traces/s"] = bound;
  state.counters["ratio"] = busy > 0 ? rate / busy / bound : 0;
  state.counters["cores"] = cores;
  state.counters["bound_cpu_ms"] = cpu / cores * 1e3;
  state.counters["bound_writer_ms"] = writer * 1e3;
  state.SetLabel(postgres ? "postgres" : "sqlite");
}

BENCHMARK(BM_RawSqliteWriter)->Iterations(1);
BENCHMARK(BM_StoreSqliteWriter)->Iterations(1);
BENCHMARK(BM_IngestConcurrent)
    ->ArgNames({"pg", "callers", "pool"})
    ->ArgsProduct({{0, 1}, {1, 2, 8}, {1, 2, 8}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();

}  // namespace

// ---- the writer's group listings ---------------------------------------------------------------
//
// Writer admission lists the writer's families and communities on every batch (the group store's
// member listings less the removals in force). On a store holding 10,000 families and 1,000
// communities of eight members each (the writer on three and two of them), both listings are
// timed next to one batch of BM_IngestBatch on the same store, in the same run; the bound is 5% of
// the batch's time.

constexpr int GROUP_FAMILIES = 10'000;
constexpr int GROUP_COMMUNITIES = 1'000;

// Eight roster entries for group i (the writer "agent-key" on every 3,334th family and 500th
// community), as SQL over the series variable `i`.
std::string roster_sql(bool postgres, std::string_view every) {
  std::string entries;
  for (int j = 0; j < 8; ++j) {
    const std::string key =
        j == 0 ? fmt::format("CASE WHEN i % {} = 0 THEN 'agent-key' ELSE 'm-' || (i * 8) % 5000 END", every)
               : fmt::format("'m-' || ((i * 8 + {}) % 5000)", j);
    entries += fmt::format("{}{}('key_id', {}, 'joined_at', '2026-01-01T00:00:00Z')", j ? ", " : "",
                           postgres ? "jsonb_build_object" : "json_object", key);
  }
  return fmt::format("{}({})", postgres ? "jsonb_build_array" : "json_array", entries);
}

std::string group_fill_sql(bool postgres) {
  const std::string schema = postgres ? "zuzadezuz." : "";
  const std::string series = postgres ? "FROM generate_series(0, {}) AS s(i)"
                                      : "FROM (WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < "
                                        "{}) SELECT i FROM n)";
  const auto rows = [&](int count) { return fmt::format(fmt::runtime(series), count - 1); };
  return fmt::format(
      "INSERT INTO {0}federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
      "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, persist_row_hash) SELECT 'fam-' || i, 'k', 'hybrid', 'user', 'ref', '2024-01-01T00:00:00Z', "
      "'{{}}', {1}, 'sig', 'fam-' || i, '2024-01-01T00:00:00Z', 'h' {2};"
      "INSERT INTO {0}federation_families (family_key_id, family_name, members, founded_at, consensus_protocol, "
      "persist_row_hash) SELECT 'fam-' || i, 'family', {3}, '2026-01-01T00:00:00Z', 'majority', 'h' {2};"
      "INSERT INTO {0}federation_communities (community_key_id, community_name, members, founded_at, "
      "consensus_protocol, persist_row_hash) SELECT 'com-' || i, 'community', {4}, '2026-01-01T00:00:00Z', "
      "'majority', 'h' {5};",
      schema, postgres ? "'\\x00'::bytea" : "X'00'", rows(GROUP_FAMILIES), roster_sql(postgres, "3334"),
      roster_sql(postgres, "500"), rows(GROUP_COMMUNITIES));
}

// Argument: dialect (0 SQLite, 1 PostgreSQL).
void BM_GroupListingsNextToABatch(benchmark::State& state) {
  const auto& f = fixture();
  const bool postgres = state.range(0) == 1;
  if (postgres && !dadur_testing::pg_server_url()) {
    state.SkipWithError("no PostgreSQL server (DADUR_TEST_PG_URL unset)");
    for (auto _ : state) {
    }
    return;
  }
  std::unique_ptr<Node> node = postgres ? std::unique_ptr<Node>(new PostgresNode) : std::unique_ptr<Node>(new SqliteNode);
  node->reset();
  std::string fill_error;
  if (postgres) {
    auto client = dynamic_cast<const store::PostgresBackend&>(node->backend()).get_client();
    if (!client) {
      fill_error = client.error().to_string();
    } else if (auto done = (*client)->batch_execute(group_fill_sql(true)); !done) {
      fill_error = done.error().message;
    }
  } else {
    auto done = static_cast<const SqliteNode&>(*node).sqlite()->with_connection(
        [&](store::sqlite::Connection& c) { return c.execute_batch(group_fill_sql(false)); });
    if (!done) fill_error = done.error().message;
  }
  const bool filled = fill_error.empty();
  const auto& backend = node->backend();
  const auto families = backend.admission_family_key_ids("agent-key");
  const auto communities = backend.admission_community_key_ids("agent-key");
  if (!filled || !families || families->size() != 3 || !communities || communities->size() != 2) {
    state.SkipWithError(("the groups were not stored: " + fill_error).c_str());
    for (auto _ : state) {
    }
    return;
  }
  // One batch on this store (the median of three).
  std::vector<double> batches;
  for (int b = 0; b < 3; ++b) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = node->pipeline().receive_and_persist_with(dadur_base::as_bytes(f.bodies[static_cast<std::size_t>(b)]));
    batches.push_back(seconds_since(t0));
    if (!r || r->trace_events_inserted != TRACES_PER_BATCH * COMPONENTS_PER_TRACE) {
      state.SkipWithError("a batch was not stored");
      return;
    }
  }
  const double batch = median(batches);
  double listed = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(backend.admission_family_key_ids("agent-key"));
    benchmark::DoNotOptimize(backend.admission_community_key_ids("agent-key"));
    listed += seconds_since(t0);
  }
  const double listings = listed / static_cast<double>(state.iterations());
  state.counters["listings_ms"] = listings * 1e3;
  state.counters["batch_ms"] = batch * 1e3;
  state.counters["share"] = listings / batch;
  state.counters["bound_share"] = 0.05;
  state.SetLabel(postgres ? "postgres" : "sqlite");
}

BENCHMARK(BM_GroupListingsNextToABatch)->ArgName("pg")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
