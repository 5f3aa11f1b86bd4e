// Ingest's CPU work on a worker pool: results in batch order and byte for byte the same as
// without a pool, and a refused batch refused exactly as without one (the same key lookups, log
// events and error, the same first failure), with pools of one and of several threads.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <set>
#include <thread>

#include "dadur-keyring/src/signer.hpp"
#include "persist/ingest/tests/support.hpp"
#include "persist/ingest/worker_pool.hpp"
#include "persist/schema/envelope.hpp"
#include "persist/store/backend.hpp"

namespace {

using namespace dadur_persist;
using namespace dadur_persist::ingest;
using namespace dadur_persist::ingest::ingest_testing;
namespace st = dadur_persist::store::store_testing;
using store::Result;

// ---- the ordered job list ----

TEST(OrderedJobs, EveryJobRunsOnceAndResultsComeInOrder) {
  WorkerPool pool(4);
  for (WorkerPool* p : {static_cast<WorkerPool*>(nullptr), &pool}) {
    constexpr std::size_t N = 200;
    std::vector<std::atomic<int>> runs(N);
    OrderedJobs<std::size_t> jobs(p, N);
    for (std::size_t i = 0; i < N; ++i) {
      jobs.give(i, [&runs, i] {
        ++runs[i];
        return i * i;
      });
    }
    for (std::size_t i = 0; i < N; ++i) EXPECT_EQ(jobs.get(i), i * i);
    for (std::size_t i = 0; i < N; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  }
}

TEST(OrderedJobs, WithoutAPoolAJobRunsOnlyWhenItsResultIsAskedFor) {
  std::vector<std::size_t> order;
  {
    OrderedJobs<int> jobs(nullptr, 4);
    for (std::size_t i = 0; i < 4; ++i) {
      jobs.give(i, [&order, i] {
        order.push_back(i);
        return 0;
      });
    }
    jobs.get(0);
    jobs.get(1);
    jobs.cancel_rest();
  }  // the list ends: the cancelled jobs never run
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1}));
}

TEST(OrderedJobs, CancelledJobsNeverRunAndTheListWaitsForRunningOnes) {
  WorkerPool pool(1);
  std::atomic<bool> started{false}, release{false};
  std::atomic<int> ran{0};
  {
    OrderedJobs<int> jobs(&pool, 50);
    jobs.give(0, [&] {
      started = true;
      while (!release) std::this_thread::yield();
      ++ran;
      return 0;
    });
    for (std::size_t i = 1; i < 50; ++i) {
      jobs.give(i, [&] {
        ++ran;
        return 0;
      });
    }
    // The one worker is held in job 0; the rest are queued behind it.
    while (!started) std::this_thread::yield();
    jobs.get(1);  // computed here, by the caller
    jobs.cancel_rest();
    release = true;
  }  // the list's end waits for job 0
  EXPECT_EQ(ran.load(), 2);
}

TEST(OrderedJobs, CallsSharingAPoolKeepTheirOwnResults) {
  WorkerPool pool(3);
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < 8; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 20; ++round) {
        OrderedJobs<int> jobs(&pool, 30);
        for (std::size_t i = 0; i < 30; ++i) jobs.give(i, [c, i] { return c * 1000 + static_cast<int>(i); });
        for (std::size_t i = 0; i < 30; ++i) {
          if (jobs.get(i) != c * 1000 + static_cast<int>(i)) ++wrong;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(OrderedJobs, AJobsExceptionReachesTheCaller) {
  WorkerPool pool(2);
  for (WorkerPool* p : {static_cast<WorkerPool*>(nullptr), &pool}) {
    OrderedJobs<int> jobs(p, 2);
    jobs.give(0, []() -> int { throw std::runtime_error("boom"); });
    jobs.give(1, [] { return 1; });
    EXPECT_THROW(jobs.get(0), std::runtime_error);
    EXPECT_EQ(jobs.get(1), 1);
  }
}

// ---- the pipeline with and without a pool ----

// The back end with its key lookups recorded (key id and calling thread); `change_from` makes
// the lookups from that number on (counting from 1) answer as if the directory had lost the
// signer's ML-DSA-65 key meanwhile.
class RecordingBackend final : public store::Backend {
 public:
  explicit RecordingBackend(const store::Backend& inner) : inner_(inner) {}

  std::vector<std::string> lookups;
  std::set<std::thread::id> lookup_threads;
  int samples = 0;
  int change_from = 0;

  Result<std::optional<std::string>> resolve_identity_for_occurrence(std::string_view key) const override {
    return inner_.resolve_identity_for_occurrence(key);
  }
  Result<std::vector<std::string>> admission_family_key_ids(std::string_view id) const override {
    return inner_.admission_family_key_ids(id);
  }
  Result<std::vector<std::string>> admission_community_key_ids(std::string_view id) const override {
    return inner_.admission_community_key_ids(id);
  }
  Result<store::backend::TraceBatchCounts> insert_trace_batch(const store::decompose::Decomposed& rows) const override {
    return inner_.insert_trace_batch(rows);
  }
  Result<store::backend::BatchWrite> insert_trace_batch_with_features(
      const store::decompose::Decomposed& rows, std::span<const store::backend::FeaturesUpdate> features) const override {
    return inner_.insert_trace_batch_with_features(rows, features);
  }
  Result<std::optional<store::backend::RegisteredPublicKey>> lookup_public_key(std::string_view key_id) const override {
    auto* self = const_cast<RecordingBackend*>(this);
    self->lookups.emplace_back(key_id);
    self->lookup_threads.insert(std::this_thread::get_id());
    auto key = inner_.lookup_public_key(key_id);
    if (change_from > 0 && static_cast<int>(lookups.size()) >= change_from && key && *key) (*key)->ml_dsa_65.reset();
    return key;
  }
  Result<store::backend::PublicKeySample> sample_public_keys(std::uint64_t limit) const override {
    ++const_cast<RecordingBackend*>(this)->samples;
    return inner_.sample_public_keys(limit);
  }
  Result<void> run_migrations() const override { return inner_.run_migrations(); }

 private:
  const store::Backend& inner_;
};

constexpr std::size_t TRACES = 12;

// A batch of TRACES traces by agent-a and agent-b in turn, with `odd` at position `at`.
BatchPlan plan(std::string name, std::string version, std::size_t at = TRACES, TracePlan odd = {}) {
  BatchPlan p{std::move(name), std::move(version), {}};
  for (std::size_t i = 0; i < TRACES; ++i) {
    p.traces.push_back(i == at ? odd : TracePlan{i % 2 == 0 ? "agent-a" : "agent-b", R"("components": 3)"});
  }
  return p;
}

const AgentBatches& batches() {
  static const AgentBatches b({
      plan("good-2.7.9", "2.7.9"),
      plan("good-3.0.0", "3.0.0"),
      plan("tampered-at-5", "2.7.0", 5, {"agent-b", R"("tamper": true, "components": 3)"}),
      plan("classical-at-2", "2.7.9", 2, {"agent-a", R"("classical_only": true)"}),
      plan("unknown-at-7", "3.0.0", 7, {"agent-unknown", ""}),
      plan("pq-key-dropped-at-9", "2.7.0", 9, {"agent-b", R"("drop_ml_key": true)"}),
      plan("foreign-pq-at-10", "2.7.9", 10, {"agent-a", R"("ml_signer": "agent-b", "components": 3)"}),
  });
  return b;
}

// What one call did: its result or error, the events it logged, the lookups it made.
struct Outcome {
  std::optional<BatchSummary> summary;
  std::string error;
  std::vector<std::string> events;
  std::vector<std::string> lookups;
  int samples = 0;
  std::vector<st::TextRow> rows;
  bool operator==(const Outcome&) const = default;
};

class IngestWorkerPool : public ::testing::TestWithParam<DialectKind> {
 protected:
  void SetUp() override {
    DADUR_REQUIRE_DIALECT(GetParam());
    DADUR_REQUIRE_PYCA();
    d_ = std::make_unique<Dialect>(GetParam());
    for (const char* a : {"agent-a", "agent-b"}) register_agent(*d_, batches(), a);
    st::add_key(*d_, NODE_KEY);
    backend_ = std::make_unique<RecordingBackend>(*d_->backend());
  }

  Outcome run(const std::string& batch, WorkerPool* pool, int change_from = 0) {
    backend_->lookups.clear();
    backend_->lookup_threads.clear();
    backend_->samples = 0;
    backend_->change_from = change_from;
    st::must(d_->exec("DELETE FROM " + d_->t("zuzadezuz.trace_llm_calls")));
    st::must(d_->exec("DELETE FROM " + d_->t("zuzadezuz.trace_events")));
    IngestPipeline pipeline(*backend_, verify::canonical::PYTHON_CANON, scrubber_, node_.signer(), NODE_KEY);
    pipeline.set_worker_pool(pool);
    Outcome out;
    CapturedEvents events;
    const std::string body = batches().body(batch);
    auto r = pipeline.receive_and_persist_with(dadur_base::as_bytes(body));
    if (r) {
      out.summary = *r;
    } else {
      out.error = std::string(r.error().kind()) + " | " + r.error().to_string();
    }
    for (const auto& e : events.records()) out.events.push_back(e.message + " | " + e.fields);
    out.lookups = backend_->lookups;
    out.samples = backend_->samples;
    EXPECT_LE(backend_->lookup_threads.size(), 1u) << "every lookup is made by the calling thread";
    // Everything stored but the signing time and the row ids.
    out.rows = d_->query(
        "SELECT trace_id, thought_id, event_type, attempt_index, ts, agent_id_hash, payload, signature, signing_key_id, "
        "original_content_hash, scrub_signature, scrub_key_id, verification_source, extracted_features, cohort_scope, "
        "cohort_target_id, signature_ml_dsa_65, pubkey_ml_dsa_65 FROM " +
        d_->t("zuzadezuz.trace_events") + " ORDER BY event_id");
    const auto calls = d_->query("SELECT COUNT(*) FROM " + d_->t("zuzadezuz.trace_llm_calls"));
    out.rows.push_back(calls[0]);
    return out;
  }

  NodeSigner node_;
  scrub::NullScrubber scrubber_;
  std::unique_ptr<Dialect> d_;
  std::unique_ptr<RecordingBackend> backend_;
};

TEST_P(IngestWorkerPool, EveryBatchEndsAsItDoesWithoutAPool) {
  struct Case {
    std::string batch;
    std::size_t lookups;  // made without a pool: up to and including the refused trace
    std::string error;    // its start; empty when the batch is stored
    int change_from = 0;
  };
  const Case cases[] = {
      {"good-2.7.9", TRACES, ""},
      {"good-3.0.0", TRACES, ""},
      {"tampered-at-5", 6, "verify_hybrid_failed | verify: hybrid verify failed: verify_hybrid_crypto"},
      {"classical-at-2", 3, "verify_hybrid_required | "},
      {"unknown-at-7", 8, "verify_unknown_key | verify: unknown signing key id: agent-unknown"},
      {"pq-key-dropped-at-9", 10, "verify_hybrid_failed | verify: hybrid verify failed: verify_hybrid_pqc_fields_mismatch"},
      {"foreign-pq-at-10", 11, "verify_hybrid_failed | verify: hybrid verify failed: verify_hybrid_crypto"},
      // The directory loses the signers' ML-DSA-65 keys after the fourth lookup: later traces are
      // checked against the keys they carry (their own), so the batch still passes.
      {"good-3.0.0", TRACES, "", 5},
      // ... so a trace carrying another agent's ML-DSA-65 key, refused while the directory held
      // the signer's, passes once it no longer does: its checks started under the first key
      // are not the ones that count.
      {"foreign-pq-at-10", TRACES, "", 3},
  };
  WorkerPool one(1), several(8);
  for (const auto& c : cases) {
    const Outcome serial = run(c.batch, nullptr, c.change_from);
    EXPECT_EQ(serial.lookups.size(), c.lookups) << c.batch;
    EXPECT_TRUE(serial.error.starts_with(c.error)) << c.batch << ": " << serial.error;
    if (c.error.empty()) {
      ASSERT_TRUE(serial.summary) << c.batch;
      EXPECT_EQ(serial.summary->signatures_verified, TRACES);
      EXPECT_EQ(serial.rows.size(), TRACES * 3 + 1);
      EXPECT_TRUE(serial.events.empty());
    } else {
      EXPECT_EQ(serial.events.size(), 1u) << c.batch;
      EXPECT_EQ(serial.rows.size(), 1u) << c.batch << ": nothing stored";
    }
    for (WorkerPool* pool : {&one, &several}) {
      const Outcome parallel = run(c.batch, pool, c.change_from);
      EXPECT_EQ(parallel.error, serial.error) << c.batch << " on " << pool->threads();
      EXPECT_EQ(parallel.events, serial.events) << c.batch << " on " << pool->threads();
      EXPECT_EQ(parallel.lookups, serial.lookups) << c.batch << " on " << pool->threads();
      EXPECT_EQ(parallel.samples, serial.samples) << c.batch << " on " << pool->threads();
      EXPECT_EQ(parallel.summary, serial.summary) << c.batch << " on " << pool->threads();
      EXPECT_EQ(parallel.rows, serial.rows) << c.batch << " on " << pool->threads();
    }
  }
}

// The stages' own results, taken apart: the same hashes, signatures and features in the same
// order with or without a pool.
TEST_P(IngestWorkerPool, StageResultsAreTheSameByteForByte) {
  WorkerPool pool(8);
  const std::string body = batches().body("good-3.0.0");
  auto batch = *schema::BatchEnvelope::from_json(dadur_base::as_bytes(body));
  IngestPipeline serial(*backend_, verify::canonical::PYTHON_CANON, scrubber_, node_.signer(), NODE_KEY);
  IngestPipeline parallel = serial;
  parallel.set_worker_pool(&pool);

  const auto hashes = *serial.compute_pre_scrub_hashes(batch);
  ASSERT_EQ(hashes.size(), TRACES * 3);
  EXPECT_EQ(*parallel.compute_pre_scrub_hashes(batch), hashes);
  EXPECT_EQ(hashes, batches().hashes("good-3.0.0")) << "as the agent computed them";

  auto a = *serial.sign_scrub_envelopes(batch, hashes);
  auto b = *parallel.sign_scrub_envelopes(batch, hashes);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t k = 0; k < a.size(); ++k) {
    b[k].scrub_timestamp = a[k].scrub_timestamp;
    EXPECT_EQ(a[k], b[k]) << k;
  }
  const auto fa = serial.feature_updates(batch);
  const auto fb = parallel.feature_updates(batch);
  ASSERT_EQ(fa.size(), TRACES);
  ASSERT_EQ(fb.size(), TRACES);
  for (std::size_t i = 0; i < TRACES; ++i) {
    EXPECT_EQ(fa[i].trace_id, fb[i].trace_id);
    EXPECT_EQ(fa[i].features_json, fb[i].features_json);
  }
}

// A signer that fails for one component's data, wherever in time that component is signed.
class FailingSigner final : public dadur_keyring::HardwareSigner {
 public:
  FailingSigner(const dadur_keyring::HardwareSigner& inner, std::string marker)
      : inner_(inner), marker_(std::move(marker)) {}

  dadur_keyring::ClassicalAlgorithm algorithm() const override { return inner_.algorithm(); }
  dadur_keyring::HardwareType hardware_type() const override { return inner_.hardware_type(); }
  std::expected<dadur_base::Bytes, dadur_keyring::KeyringError> public_key() const override { return inner_.public_key(); }
  std::expected<dadur_base::Bytes, dadur_keyring::KeyringError> sign(dadur_base::ByteView data) const override {
    const std::string text(data.begin(), data.end());
    if (text.find(marker_) != std::string::npos) {
      return std::unexpected(dadur_keyring::KeyringError::signing_failed("token gone at " + marker_));
    }
    return inner_.sign(data);
  }
  std::expected<dadur_keyring::PlatformAttestation, dadur_keyring::KeyringError> attestation() const override {
    return inner_.attestation();
  }
  std::expected<void, dadur_keyring::KeyringError> generate_key(const dadur_keyring::KeyGenParams& p) const override {
    return inner_.generate_key(p);
  }
  std::expected<bool, dadur_keyring::KeyringError> key_exists(std::string_view a) const override { return inner_.key_exists(a); }
  std::expected<void, dadur_keyring::KeyringError> delete_key(std::string_view a) const override { return inner_.delete_key(a); }
  std::string_view current_alias() const override { return inner_.current_alias(); }
  dadur_keyring::StorageDescriptor storage_descriptor() const override { return inner_.storage_descriptor(); }

 private:
  const dadur_keyring::HardwareSigner& inner_;
  std::string marker_;
};

// Scrub signatures on the pool: the first failing component in batch order ends the batch, as
// without a pool, and nothing is stored.
TEST_P(IngestWorkerPool, TheFirstFailingScrubSignatureInBatchOrderEndsTheBatch) {
  WorkerPool pool(8);
  // Component 1 of every trace (the agent's "step" field) fails: the first in batch order is the
  // second component of trace 0.
  FailingSigner signer(node_.signer(), "\"step\":1");
  for (WorkerPool* p : {static_cast<WorkerPool*>(nullptr), &pool}) {
    IngestPipeline pipeline(*backend_, verify::canonical::PYTHON_CANON, scrubber_, signer, NODE_KEY);
    pipeline.set_worker_pool(p);
    const std::string body = batches().body("good-2.7.9");
    auto r = pipeline.receive_and_persist_with(dadur_base::as_bytes(body));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), "sign_keyring");
    EXPECT_EQ(r.error().to_string(), "sign: Signing failed: token gone at \"step\":1");
    EXPECT_EQ(st::count_rows(*d_, "zuzadezuz.trace_events"), "0");
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, IngestWorkerPool, ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres),
                         store::store_testing::dialect_name);

}  // namespace

// ---- the pool's size and the engine's setting ----

namespace {

struct SettingCase {
  const char* text;
  std::size_t threads;  // 0: the default (the machine's pool), 1: no pool
};

}  // namespace

TEST(WorkerPoolSetting, EachValueGivesItsPool) {
  const WorkerPool* machine_default = WorkerPool::machine_threads() == 1 ? nullptr : &WorkerPool::machine();
  const SettingCase cases[] = {
      {nullptr, 0}, {"", 0}, {"0", 0}, {"1", 1}, {"3", 3}, {"2", 2},
      // ignored: taken as unset
      {"x", 0}, {"-2", 0}, {"2x", 0}, {" 2", 0}, {"1025", 0}, {"99999999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "(unset)" : c.text);
    WorkerPool* pool = WorkerPool::for_setting(c.text);
    if (c.threads == 0) {
      EXPECT_EQ(pool, machine_default);
    } else if (c.threads == 1) {
      EXPECT_EQ(pool, nullptr);
    } else {
      ASSERT_NE(pool, nullptr);
      EXPECT_EQ(pool->threads(), c.threads);
      EXPECT_EQ(WorkerPool::for_setting(c.text), pool);  // one pool per size for the process
    }
  }
}

// machine_threads() counts the CPUs the thread may run on (what taskset gives the process).
TEST(WorkerPoolSetting, MachineSizeFollowsTheCpuAffinity) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(WorkerPool::machine_threads(), static_cast<std::size_t>(CPU_COUNT(&all)));
  std::size_t narrowed = 0;
  bool unset_gives_none = false;
  std::thread([&] {
    // Only this thread is narrowed to its first allowed CPU.
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (sched_setaffinity(0, sizeof(one), &one) != 0) return;
    narrowed = WorkerPool::machine_threads();
    unset_gives_none = WorkerPool::for_setting(nullptr) == nullptr;
  }).join();
  EXPECT_EQ(narrowed, 1u);
  EXPECT_TRUE(unset_gives_none);
}
