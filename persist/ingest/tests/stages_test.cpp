// The ingest stages one by one, on a SQLite store seen through a recording back end: the
// verification refusals and what they log, scrub envelopes and their positions, writer admission
// and its directory lookups, and the best-effort feature write.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "dadur-keyring/src/signer.hpp"
#include "persist/ingest/scrub_guard.hpp"
#include "persist/ingest/tests/support.hpp"
#include "persist/ingest/worker_pool.hpp"
#include "persist/schema/envelope.hpp"

namespace {

using namespace dadur_persist;
using namespace dadur_persist::ingest;
using namespace dadur_persist::ingest::ingest_testing;
namespace st = dadur_persist::store::store_testing;
using store::Result;

// The SQLite back end with every ingest operation counted; `fail` names an operation that
// fails instead.
class RecordingBackend final : public store::Backend {
 public:
  explicit RecordingBackend(const store::Backend& inner) : inner_(inner) {}

  std::map<std::string, int> calls;
  std::string fail;

  Result<std::optional<std::string>> resolve_identity_for_occurrence(std::string_view key) const override {
    return record("resolve_identity_for_occurrence", [&] { return inner_.resolve_identity_for_occurrence(key); });
  }
  Result<std::vector<std::string>> admission_family_key_ids(std::string_view id) const override {
    return record("admission_family_key_ids", [&] { return inner_.admission_family_key_ids(id); });
  }
  Result<std::vector<std::string>> admission_community_key_ids(std::string_view id) const override {
    return record("admission_community_key_ids", [&] { return inner_.admission_community_key_ids(id); });
  }
  Result<store::backend::TraceBatchCounts> insert_trace_batch(const store::decompose::Decomposed& rows) const override {
    return record("insert_trace_batch", [&] { return inner_.insert_trace_batch(rows); });
  }
  Result<void> update_features_batch(std::span<const store::backend::FeaturesUpdate> entries) const override {
    return record("update_features_batch", [&] { return inner_.update_features_batch(entries); });
  }
  Result<std::optional<store::backend::RegisteredPublicKey>> lookup_public_key(std::string_view key_id) const override {
    return record("lookup_public_key", [&] { return inner_.lookup_public_key(key_id); });
  }
  Result<store::backend::PublicKeySample> sample_public_keys(std::uint64_t limit) const override {
    return record("sample_public_keys", [&] { return inner_.sample_public_keys(limit); });
  }
  Result<void> run_migrations() const override { return inner_.run_migrations(); }

 private:
  template <typename F>
  std::invoke_result_t<F> record(const std::string& operation, F&& f) const {
    ++const_cast<RecordingBackend*>(this)->calls[operation];
    if (operation == fail) return std::unexpected(store::backend_error(operation + ": injected"));
    return f();
  }
  const store::Backend& inner_;
};

// A signer that counts its calls and fails from the `fail_at`-th on (counting from 1).
class CountingSigner final : public dadur_keyring::HardwareSigner {
 public:
  CountingSigner(const dadur_keyring::HardwareSigner& inner, int fail_at) : inner_(inner), fail_at_(fail_at) {}
  mutable std::atomic<int> calls{0};

  dadur_keyring::ClassicalAlgorithm algorithm() const override { return inner_.algorithm(); }
  dadur_keyring::HardwareType hardware_type() const override { return inner_.hardware_type(); }
  std::expected<dadur_base::Bytes, dadur_keyring::KeyringError> public_key() const override { return inner_.public_key(); }
  std::expected<dadur_base::Bytes, dadur_keyring::KeyringError> sign(dadur_base::ByteView data) const override {
    if (++calls >= fail_at_ && fail_at_ > 0) return std::unexpected(dadur_keyring::KeyringError::signing_failed("token gone"));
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
  int fail_at_;
};

// A scrubber given as a function.
class FunctionScrubber final : public scrub::Scrubber {
 public:
  explicit FunctionScrubber(std::function<std::uint64_t(schema::BatchEnvelope&)> f) : f_(std::move(f)) {}
  std::expected<std::uint64_t, scrub::ScrubberError> scrub_batch(schema::BatchEnvelope& batch) const override {
    return f_(batch);
  }

 private:
  std::function<std::uint64_t(schema::BatchEnvelope&)> f_;
};

struct Trace {
  int components = 2;
  std::string cohort = "";  // further trace members, e.g. R"("cohort_scope": "self",)"
  std::string data = R"({"note": "n", "k": 1})";
};

// A batch of unsigned traces (for the pre-verified road, or to be refused by verification).
std::string batch_json(const std::vector<Trace>& traces) {
  std::string events;
  for (std::size_t n = 0; n < traces.size(); ++n) {
    std::string components;
    for (int i = 0; i < traces[n].components; ++i) {
      components += fmt::format(
          R"({}{{"component_type": "observation", "event_type": "THOUGHT_START", "timestamp": "2025-03-01T10:00:0{}Z", "data": {}}})",
          i ? ", " : "", i, traces[n].data);
    }
    events += fmt::format(
        R"({}{{"event_type": "complete_trace", "trace_level": "generic", "trace": {{"trace_id": "trace-{}", "thought_id": "th",
        "agent_id_hash": "agent", "started_at": "2025-03-01T10:00:00Z", "completed_at": "2025-03-01T10:00:09Z",
        "trace_level": "generic", "trace_schema_version": "2.7.0", {} "signature": "c2lnbmF0dXJlLXNpZ25hdHVyZS1zaWduYXR1cmU=",
        "signature_key_id": "agent-key", "components": [{}]}}}})",
        n ? ", " : "", n, traces[n].cohort, components);
  }
  return fmt::format(R"({{"events": [{}], "batch_timestamp": "2025-03-01T10:01:00Z", "consent_timestamp": "2025-03-01T09:00:00Z",
      "trace_level": "generic", "trace_schema_version": "2.7.0"}})",
                     events);
}

dadur_base::ByteView bytes(const std::string& s) { return dadur_base::as_bytes(s); }

class IngestStages : public ::testing::Test {
 protected:
  IngestStages() : d_(DialectKind::Sqlite), backend_(*d_.backend()) {
    st::add_key(d_, NODE_KEY);
    st::add_key(d_, NODE_IDENTITY);
    st::add_key(d_, "fam");
    st::add_key(d_, "com");
    st::add_occurrence(d_, NODE_IDENTITY, NODE_KEY);
    st::add_group(d_, "family", "fam", {NODE_IDENTITY});
    st::add_group(d_, "community", "com", {NODE_IDENTITY});
  }

  IngestPipeline pipeline(const scrub::Scrubber& scrubber, const dadur_keyring::HardwareSigner& signer) const {
    return IngestPipeline(backend_, verify::canonical::PYTHON_CANON, scrubber, signer, NODE_KEY);
  }
  IngestPipeline pipeline() const { return pipeline(null_, node_.signer()); }
  std::string count() const { return st::count_rows(d_, "zuzadezuz.trace_events"); }

  Dialect d_;
  RecordingBackend backend_;
  NodeSigner node_;
  scrub::NullScrubber null_;
};

// The body is bounded before it is parsed: the whole body is parsed before any signature is
// checked, so an unbounded body would let anyone take memory in proportion to what they send.
TEST_F(IngestStages, ABodyAboveTheLimitIsRefusedBeforeParsing) {
  EXPECT_EQ(pipeline().max_body_bytes(), std::size_t{8} * 1024 * 1024) << "the edge's frame limit";
  const std::string body = batch_json({{}});
  for (bool pre_verified : {false, true}) {
    auto p = pipeline();
    p.set_max_body_bytes(body.size() - 1);
    auto r = pre_verified ? p.receive_and_persist_with(bytes(body), PreVerified::by_edge())
                          : p.receive_and_persist_with(bytes(body));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), "schema_malformed_json");
    EXPECT_EQ(r.error().to_string(),
              fmt::format("schema: malformed JSON: body of {} bytes is larger than the limit of {} bytes", body.size(),
                          body.size() - 1));
    EXPECT_TRUE(backend_.calls.empty()) << "nothing is looked up";
    EXPECT_EQ(count(), "0");
  }
  // Even an unparseable body is refused for its size alone.
  auto p = pipeline();
  p.set_max_body_bytes(4);
  EXPECT_NE(p.receive_and_persist_with(bytes("{\"events\": ")).error().to_string().find("larger than the limit"),
            std::string::npos);
  // A body of exactly the limit is read.
  p.set_max_body_bytes(body.size());
  auto stored = p.receive_and_persist_with(bytes(body), PreVerified::by_edge());
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  EXPECT_EQ(count(), "2");
}

TEST_F(IngestStages, AnUnknownKeyLogsTheLookupAndASampleOfTheKnownKeys) {
  for (bool sample_fails : {false, true}) {
    backend_.fail = sample_fails ? "sample_public_keys" : "";
    CapturedEvents events;
    const std::string body = batch_json({{}, {}});
    auto r = pipeline().receive_and_persist_with(bytes(body));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "verify: unknown signing key id: agent-key");
    ASSERT_EQ(events.records().size(), 1u);
    const auto& e = events.records()[0];
    EXPECT_EQ(e.level, dadur_base::log::Level::Warn);
    EXPECT_EQ(e.message, "dadur-persist: verify_unknown_key \u2014 lookup miss");
    const std::string sha = dadur_base::hex::encode(dadur_crypto::sha256(bytes(body)));
    for (const std::string& field :
         {std::string("envelope_signer_id=agent-key"), std::string("looked_up_id_bytes_hex=6167656e742d6b6579"),
          std::string("looked_up_id_byte_len=9"), "wire_body_sha256=" + sha,
          std::string(sample_fails ? "roriri_public_keys_size=None" : "roriri_public_keys_size=Some(4)"),
          std::string(sample_fails ? "roriri_public_keys_sample=None"
                                   : R"x(roriri_public_keys_sample="Some([\"com\", \"fam\", \"node-identity\", \"node-key\"])")x")}) {
      EXPECT_NE(e.fields.find(field), std::string::npos) << field << " in " << e.fields;
    }
  }
  EXPECT_EQ(backend_.calls["lookup_public_key"], 2) << "the second trace is never looked up";
  EXPECT_EQ(count(), "0");
}

TEST_F(IngestStages, AFailedHybridCheckLogsTheNodesPayloadDigests) {
  st::add_key(d_, "agent-key", "ref", "agent", node_.public_key_b64());
  CapturedEvents events;
  auto r = pipeline().receive_and_persist_with(bytes(batch_json({{}})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "verify: hybrid verify failed: verify_hybrid_invalid_length");
  ASSERT_EQ(events.records().size(), 1u);
  const auto& fields = events.records()[0].fields;
  for (const char* field : {"hybrid_error=verify_hybrid_invalid_length", R"x(canonical_9field_sha256="Some(\")x",
                            "canonical_2field_bytes_len=Some(", "signature_b64_prefix=c2lnbmF0dXJlLXNp"}) {
    EXPECT_NE(fields.find(field), std::string::npos) << field << " in " << fields;
  }
}

TEST_F(IngestStages, EnvelopesFollowTheComponentsAcrossTraces) {
  const std::string body = batch_json({{2, "", R"({"a": "caf\u00e9"})"}, {3, "", "{}"}});
  auto r = pipeline().receive_and_persist_with(bytes(body), PreVerified::by_edge());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();

  auto parsed = *schema::BatchEnvelope::from_json(body);
  auto hashes = pipeline().compute_pre_scrub_hashes(parsed);
  ASSERT_TRUE(hashes.has_value());
  const auto rows = *d_.backend()->fetch_trace_events_page(0, 10, std::nullopt);
  ASSERT_EQ(rows.size(), 5u);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const auto& row = rows[k].second;
    EXPECT_EQ(row.original_content_hash, (*hashes)[k]);
    EXPECT_EQ(row.original_content_hash->size(), 71u);
    EXPECT_EQ(row.scrub_key_id, NODE_KEY);
    EXPECT_EQ(row.scrub_timestamp, rows[0].second.scrub_timestamp);
    EXPECT_EQ(row.scrub_signature->size(), 88u);
    EXPECT_EQ(row.verification_source, store::VerificationSource::Edge);
    const std::string canonical = k < 2 ? R"({"a":"caf\u00e9"})" : "{}";
    EXPECT_EQ(row.original_content_hash, pre_scrub_hash(dadur_base::as_bytes(canonical))) << k;
    auto expected = node_.signer().sign(dadur_base::as_bytes(canonical));
    EXPECT_EQ(row.scrub_signature, dadur_base::base64::encode(*expected)) << k;
  }
}

TEST_F(IngestStages, ASignerFailureStopsTheBatchAtThatComponent) {
  CountingSigner signer(node_.signer(), 3);
  auto r = pipeline(null_, signer).receive_and_persist_with(bytes(batch_json({{2}, {3}})), PreVerified::by_edge());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), "sign_keyring");
  EXPECT_EQ(r.error().to_string(), "sign: Signing failed: token gone");
  EXPECT_EQ(signer.calls, 3);
  EXPECT_EQ(count(), "0");
}

TEST_F(IngestStages, AScrubberMayNotMoveComponentsBetweenPositions) {
  CountingSigner signer(node_.signer(), 0);
  FunctionScrubber drops([](schema::BatchEnvelope& b) {
    std::get<schema::CompleteTraceEvent>(b.events[1]).trace.components.pop_back();
    return 1u;
  });
  auto r = pipeline(drops, signer).receive_and_persist_with(bytes(batch_json({{2}, {3}})), PreVerified::by_edge());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "pipeline invariant component_positions: trace 1 holds 2 components, 3 before scrubbing");
  EXPECT_EQ(signer.calls, 0) << "refused before anything is signed";
  EXPECT_EQ(count(), "0");
}

TEST_F(IngestStages, TheWriterIsAdmittedOncePerBatchAndSelfRowsTakeItsIdentity) {
  struct Case {
    std::vector<Trace> traces;
    std::map<std::string, int> lookups;  // directory calls made by the batch
    std::optional<std::string> refused;  // the reason's code
  };
  const Trace federation{1, ""};
  const Trace self{1, R"("cohort_scope": "self", "cohort_target_id": "not-me",)"};
  const Trace family{1, R"("cohort_scope": "family", "cohort_target_id": "fam",)"};
  const Trace community{1, R"("cohort_scope": "community", "cohort_target_id": "com",)"};
  const Trace no_target{1, R"("cohort_scope": "family",)"};
  const Trace capital{1, R"("cohort_scope": "Family", "cohort_target_id": "fam",)"};
  const Case cases[] = {
      {{federation, federation}, {}, std::nullopt},
      {{self, self}, {{"resolve_identity_for_occurrence", 2}}, std::nullopt},
      {{family, community, family},
       {{"resolve_identity_for_occurrence", 1}, {"admission_family_key_ids", 1}, {"admission_community_key_ids", 1}},
       std::nullopt},
      {{family, no_target},
       {{"resolve_identity_for_occurrence", 1}, {"admission_family_key_ids", 1}, {"admission_community_key_ids", 1}},
       "scope_no_family_membership"},
      {{capital}, {}, "scope_invalid_cohort_scope"},
  };
  for (const auto& c : cases) {
    backend_.calls.clear();
    CapturedEvents events;
    auto r = pipeline().receive_and_persist_with(bytes(batch_json(c.traces)), PreVerified::by_edge());
    auto lookups = backend_.calls;
    lookups.erase("insert_trace_batch");
    lookups.erase("update_features_batch");
    EXPECT_EQ(lookups, c.lookups) << c.traces.size();
    if (c.refused) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().detail(), c.refused);
      ASSERT_EQ(events.records().size(), 1u);
      EXPECT_NE(events.records()[0].fields.find("metric=persist_refused_write_scope_total write_path=trace_ingest"),
                std::string::npos)
          << events.records()[0].fields;
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
    st::must(d_.exec("DELETE FROM trace_events"));
  }
  // A "self" row names the writer's identity whatever target the trace declared.
  ASSERT_TRUE(pipeline().receive_and_persist_with(bytes(batch_json({self})), PreVerified::by_edge()).has_value());
  EXPECT_EQ(d_.query("SELECT cohort_target_id FROM trace_events")[0][0], NODE_IDENTITY);
}

TEST_F(IngestStages, DirectoryFailuresOfTheAdmissionEndTheBatch) {
  const Trace family{1, R"("cohort_scope": "family", "cohort_target_id": "fam",)"};
  backend_.fail = "admission_family_key_ids";
  auto r = pipeline().receive_and_persist_with(bytes(batch_json({family})), PreVerified::by_edge());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "store: backend: admission_family_key_ids: injected");
  EXPECT_EQ(backend_.calls["admission_community_key_ids"], 0);
  EXPECT_EQ(backend_.calls["insert_trace_batch"], 0);
}

TEST_F(IngestStages, AFailedFeatureWriteIsLoggedAndTheBatchStillSucceeds) {
  backend_.fail = "update_features_batch";
  CapturedEvents events;
  auto r = pipeline().receive_and_persist_with(bytes(batch_json({{2}, {1}})), PreVerified::by_edge());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->trace_events_inserted, 3u);
  ASSERT_EQ(events.records().size(), 1u);
  EXPECT_EQ(events.records()[0].message, "pipeline extract UPDATE failed; rows landed with extracted_features=NULL");
  EXPECT_NE(events.records()[0].fields.find("count=2"), std::string::npos) << events.records()[0].fields;
}

TEST_F(IngestStages, SchemaFailuresKeepTheirKinds) {
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "schema_malformed_json"},
      {batch_json({{1, "", R"({"attempt_index": 2000})"}}), "schema_attempt_index_out_of_range"},
  };
  for (const auto& [body, kind] : cases) {
    auto r = pipeline().receive_and_persist_with(bytes(body), PreVerified::by_edge());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), kind);
  }
  EXPECT_EQ(count(), "0");
}

// With a pool the traces are decomposed while the components are signed; a trace that fails
// decomposition still ends the batch with its own error once every component is signed, and a
// signing failure still comes first, as without a pool.
TEST_F(IngestStages, ADecompositionFailureEndsTheBatchAlikeWithAPool) {
  std::vector<Trace> traces(10);
  traces[6].data = R"({"attempt_index": 2000})";
  const std::string body = batch_json(traces);
  WorkerPool one(1), eight(8);
  for (WorkerPool* pool : {static_cast<WorkerPool*>(nullptr), &one, &eight}) {
    SCOPED_TRACE(pool == nullptr ? 0 : pool->threads());
    CountingSigner signs(node_.signer(), 0);
    auto p = pipeline(null_, signs);
    p.set_worker_pool(pool);
    auto r = p.receive_and_persist_with(bytes(body), PreVerified::by_edge());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), "schema_attempt_index_out_of_range");
    EXPECT_EQ(signs.calls, 20) << "every component is signed first";

    CountingSigner fails(node_.signer(), 15);
    auto q = pipeline(null_, fails);
    q.set_worker_pool(pool);
    auto refused = q.receive_and_persist_with(bytes(body), PreVerified::by_edge());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "sign: Signing failed: token gone");
    if (pool == nullptr) {
      EXPECT_EQ(fails.calls, 15);
    }
    EXPECT_EQ(count(), "0");
  }
  // The same batch without the faulty trace is stored whole with a pool, and sent again without
  // one finds every row stored.
  traces[6] = Trace{};
  for (WorkerPool* pool : {static_cast<WorkerPool*>(&eight), static_cast<WorkerPool*>(nullptr)}) {
    auto p = pipeline();
    p.set_worker_pool(pool);
    auto stored = p.receive_and_persist_with(bytes(batch_json(traces)), PreVerified::by_edge());
    ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
    EXPECT_EQ(stored->trace_events_inserted, pool != nullptr ? 20u : 0u);
    EXPECT_EQ(stored->trace_events_conflicted, pool != nullptr ? 0u : 20u);
  }
  EXPECT_EQ(count(), "20");
}

}  // namespace
