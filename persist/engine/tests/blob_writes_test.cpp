#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/src/hex.hpp"
#include "base/src/json/write.hpp"
#include "testing/src/log_capture.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "persist/federation/replication/admission.hpp"
#include "persist/engine/blob_store.hpp"
#include "persist/engine/blob_writes.hpp"
#include "persist/engine/pqc_completion.hpp"
#include "persist/engine/tests/support.hpp"
#include "persist/federation/directory.hpp"

namespace dadur_persist::engine {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using federation::blobs::BlobBody;
using federation::blobs::BlobError;
using federation::blobs::ChunkManifest;
using federation::blobs::PutBlobAttestation;
using federation::blobs::Sha256;
namespace admission = federation::replication::admission;

Sha256 sha_of(const dadur_base::Bytes& b) { return dadur_crypto::sha256(b); }

dadur_base::Bytes bytes_of(std::string_view s) { return dadur_base::Bytes(s.begin(), s.end()); }

using ScoreError = federation::replication::trust_scoring::TrustScoringError;

class FixedScorer final : public admission::TrustScoring {
 public:
  explicit FixedScorer(std::expected<double, ScoreError> score) : score_(std::move(score)) {}
  std::expected<double, ScoreError> trust_score(std::string_view, std::uint8_t) const override {
    ++calls;
    return score_;
  }
  mutable std::atomic<int> calls{0};

 private:
  std::expected<double, ScoreError> score_;
};

class BlobWrites : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) DADUR_REQUIRE_PG();
    dsn_ = dialect_dsn(GetParam(), dir_, pg_);
    engine_.emplace(node_engine(dsn_, dir_.path()));
    self_ = register_self(*engine_);
  }
  const BackendDispatch& backend() const { return engine_->backend(); }
  bool postgres() const { return GetParam(); }

  PutBlobAttestation holder(std::string id, std::string key = {}) const {
    return PutBlobAttestation{key.empty() ? self_ : key,
                              std::move(id),
                              std::string(64, 'a'),
                              "c2ln",
                              std::nullopt,
                              self_,
                              dadur_base::rfc3339::Instant{1'770'000'000, 123'456'789}};
  }
  std::string uuid(int n) const { return fmt::format("00000000-0000-4000-8000-{:012}", n); }
  void install_gate(std::shared_ptr<const admission::TrustScoring> scorer, double threshold) const {
    auto gate = std::make_shared<const admission::AdmissionGate>(std::move(scorer), threshold);
    if (const auto* s = backend().sqlite()) {
      s->components().admission_gate.replace(gate);
    } else {
      backend().postgres()->components().admission_gate.replace(gate);
    }
  }
  bool has_blob(const Sha256& sha) const {
    auto b = blob_store::get_blob(backend(), sha);
    EXPECT_TRUE(b.has_value());
    return b && b->has_value();
  }

  dadur_testing::TempDir dir_;
  std::optional<dadur_testing::PgDatabase> pg_;
  std::string dsn_;
  std::optional<Engine> engine_;
  std::string self_;
};

TEST_P(BlobWrites, PutBlobStoresTheBlobAndItsHolderAttestationTogether) {
  const auto body = bytes_of("held bytes");
  const Sha256 sha = sha_of(body);
  auto put = blob_store::put_blob(backend(), sha, BlobBody{BlobBody::Inline{body}}, "text/plain", holder(uuid(1)));
  ASSERT_TRUE(put.has_value()) << put.error().to_string();

  auto stored = blob_store::get_blob(backend(), sha);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(**stored, (BlobBody{BlobBody::Inline{body}}));
  auto holders = blob_store::list_local_holders(backend(), sha);
  ASSERT_TRUE(holders.has_value());
  EXPECT_THAT(*holders, ElementsAre(self_));

  // The stored row matches the hash it carries, read back at the dialect's precision.
  auto row = pqc::directory_of(backend())->get_attestation(uuid(1));
  ASSERT_TRUE(row.has_value() && row->has_value());
  const auto& a = **row;
  EXPECT_EQ(a.attestation_type, "holds_bytes:sha256:" + dadur_base::hex::encode(sha).substr(0, 8));
  EXPECT_EQ(a.attested_key_id, self_);
  EXPECT_EQ(a.asserted_at, a.scrub_timestamp);
  EXPECT_EQ(dadur_base::json::to_text(a.attestation_envelope),
            R"({"evidence_refs":[")" + dadur_base::hex::encode(sha) + R"("],"kind":"holds_bytes"})");
  auto recomputed = federation::types::compute_persist_row_hash([&] {
    auto copy = a;
    copy.persist_row_hash.clear();
    return copy;
  }());
  ASSERT_TRUE(recomputed.has_value());
  EXPECT_EQ(*recomputed, a.persist_row_hash);

  // A second admission of the digest keeps the first body and adds a holder attestation.
  auto again = blob_store::put_blob(backend(), sha, BlobBody{BlobBody::External{{"s3://b/k", 10, {}}}}, "x/y",
                                    holder(uuid(2)));
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  stored = blob_store::get_blob(backend(), sha);
  EXPECT_EQ(**stored, (BlobBody{BlobBody::Inline{body}}));
  ASSERT_TRUE(pqc::directory_of(backend())->get_attestation(uuid(2)).value().has_value());
}

TEST_P(BlobWrites, RefusalsWriteNothing) {
  const auto body = bytes_of("fresh");
  const Sha256 sha = sha_of(body);
  const BlobBody inline_body{BlobBody::Inline{body}};
  ASSERT_TRUE(blob_store::put_blob(backend(), sha_of(bytes_of("x")), BlobBody{BlobBody::Inline{bytes_of("x")}},
                                   std::nullopt, holder(uuid(7)))
                  .has_value());

  struct Case {
    const char* name;
    Sha256 sha;
    BlobBody body;
    PutBlobAttestation attestation;
    BlobError::Kind kind;
    std::string text_prefix;
  };
  Sha256 wrong = sha;
  wrong[0] ^= 1;
  const dadur_base::Bytes over(std::size_t{1} << 20 | 1, 0x61);
  auto bad_hex = holder(uuid(8));
  bad_hex.original_content_hash_hex = "zz";
  auto no_classical = holder(uuid(9));
  no_classical.scrub_signature_classical.clear();
  std::vector<Case> cases = {
      {"unregistered key", sha, inline_body, holder(uuid(8), "-"), BlobError::Kind::AttestationEmissionFailed,
       "attestation emission failed: FK violation on holds_bytes attestation: "},
      {"collision", sha, inline_body, holder(uuid(7)), BlobError::Kind::AttestationEmissionFailed,
       "attestation emission failed: attestation_id collision: "},
      {"hash", wrong, inline_body, holder(uuid(8)), BlobError::Kind::HashMismatch,
       "blob hash mismatch: expected sha256=" + dadur_base::hex::encode(wrong)},
      {"over cap", sha_of(over), BlobBody{BlobBody::Inline{over}}, holder(uuid(8)),
       BlobError::Kind::InlineSizeExceeded, "inline blob size 1048577 exceeds deployment cap 1048576 bytes"},
      {"manifest", sha, BlobBody{BlobBody::ChunkDag{}}, holder(uuid(8)),
       BlobError::Kind::InvalidArgument, "invalid argument: put_blob does not accept a ChunkDag body"},
      {"hex", sha, inline_body, bad_hex, BlobError::Kind::InvalidArgument,
       "invalid argument: original_content_hash hex decode: "},
      {"size", sha, BlobBody{BlobBody::External{{"https://x", std::uint64_t{1} << 63, {}}}}, holder(uuid(8)),
       BlobError::Kind::InvalidArgument,
       std::string("invalid argument: size_bytes exceeds i64 — federation_blobs.size_bytes is ") +
           (GetParam() ? "BIGINT" : "INTEGER")},
  };
  if (postgres()) {
    cases.push_back({"uuid", sha, inline_body, holder("not-a-uuid"), BlobError::Kind::InvalidArgument,
                     "invalid argument: attestation_id is not a valid UUID: "});
    cases.push_back({"classical", sha, inline_body, no_classical, BlobError::Kind::Backend,
                     "backend: insert holds_bytes attestation: "});
  }
  for (const auto& c : cases) {
    auto r = blob_store::put_blob(backend(), c.sha, c.body, std::nullopt, c.attestation);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().to_string();
    EXPECT_THAT(r.error().to_string(), StartsWith(c.text_prefix)) << c.name;
    EXPECT_FALSE(has_blob(c.sha)) << c.name;
    if (c.attestation.attestation_id != uuid(7)) {
      auto row = pqc::directory_of(backend())->get_attestation(c.attestation.attestation_id);
      EXPECT_FALSE(row.has_value() && row->has_value()) << c.name;
    }
  }
  // Exactly the cap is accepted.
  const dadur_base::Bytes at_cap(std::size_t{1} << 20, 0x62);
  EXPECT_TRUE(blob_store::put_blob(backend(), sha_of(at_cap), BlobBody{BlobBody::Inline{at_cap}}, std::nullopt,
                                   holder(uuid(10)))
                  .has_value());
}

TEST_P(BlobWrites, TheAdmissionGateJudgesTheHolderBeforeAnythingElse) {
  const auto body = bytes_of("gated");
  const Sha256 sha = sha_of(body);
  auto low = std::make_shared<FixedScorer>(0.25);
  install_gate(low, 0.5);
  auto empty = holder(uuid(1), "");
  empty.attesting_key_id.clear();
  auto r = blob_store::put_blob(backend(), sha, BlobBody{BlobBody::Inline{body}}, std::nullopt, empty);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid argument: attesting_key_id is empty");
  EXPECT_EQ(low->calls, 0);
  // The gate runs before the body checks: a chunk manifest from a low-trust key is a trust refusal.
  r = blob_store::put_blob(backend(), sha, BlobBody{BlobBody::ChunkDag{}}, std::nullopt, holder(uuid(1)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), BlobError::Kind::TrustBelowThreshold);
  EXPECT_EQ(r.error().to_string(), "trust score 0.25 for key_id=" + self_ + " is below threshold 0.5");
  install_gate(std::make_shared<FixedScorer>(std::unexpected(ScoreError{ScoreError::Kind::Backend, "scorer down"})), 0.5);
  r = blob_store::put_blob(backend(), sha, BlobBody{BlobBody::Inline{body}}, std::nullopt, holder(uuid(1)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), BlobError::Kind::Backend);
  EXPECT_EQ(r.error().to_string(), "backend: trust_scoring: backend: scorer down");
  // A key the scorer does not know scores 0.
  install_gate(std::make_shared<FixedScorer>(std::unexpected(ScoreError{ScoreError::Kind::KeyIdNotFound, self_})), 0.5);
  r = blob_store::put_blob(backend(), sha, BlobBody{BlobBody::Inline{body}}, std::nullopt, holder(uuid(1)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "trust score 0 for key_id=" + self_ + " is below threshold 0.5");
  EXPECT_FALSE(has_blob(sha));
  install_gate(std::make_shared<FixedScorer>(0.5), 0.5);
  EXPECT_TRUE(blob_store::put_blob(backend(), sha, BlobBody{BlobBody::Inline{body}}, std::nullopt, holder(uuid(1)))
                  .has_value());
  install_gate(std::make_shared<FixedScorer>(0.0), 0.0);
  EXPECT_TRUE(blob_store::put_blob(backend(), sha, BlobBody{BlobBody::Inline{body}}, std::nullopt, holder(uuid(2)))
                  .has_value());
}

TEST_P(BlobWrites, ChunkedUploadWritesEveryChunkAndTheManifestOrNothing) {
  const auto a = bytes_of("first chunk");
  const auto b = bytes_of("second");
  ChunkManifest manifest{{{sha_of(a), 11}, {sha_of(b), 6}}, a.size() + b.size(), 1};
  const std::string expected_manifest = R"({"chunks":[{"sha":")" + dadur_base::hex::encode(sha_of(a)) +
                                        R"(","size":11},{"sha":")" + dadur_base::hex::encode(sha_of(b)) +
                                        R"(","size":6}],"total_size":17,"v":1})";
  EXPECT_EQ(manifest.to_jcs_bytes(), bytes_of(expected_manifest));
  std::vector<std::pair<Sha256, BlobBody>> chunks = {{sha_of(a), BlobBody{BlobBody::Inline{a}}},
                                                     {sha_of(b), BlobBody{BlobBody::Inline{b}}}};

  // The checks in their order: the total first, even when the count is wrong too.
  ChunkManifest bad_total = manifest;
  bad_total.total_size = 99;
  auto r = blob_store::put_blob_chunks(backend(), bad_total, {chunks[0]});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid argument: chunk_dag manifest total_size 99 != sum of chunk sizes 17");
  r = blob_store::put_blob_chunks(backend(), manifest, {chunks[0]});
  EXPECT_EQ(r.error().to_string(), "invalid argument: put_blob_chunks: 1 chunk bodies supplied but manifest names 2 chunks");
  r = blob_store::put_blob_chunks(backend(), manifest, {chunks[1], chunks[0]});
  EXPECT_THAT(r.error().to_string(), StartsWith("invalid argument: put_blob_chunks: chunk[0] sha "));
  EXPECT_FALSE(has_blob(sha_of(a)));

  ASSERT_TRUE(blob_store::put_blob_chunks(backend(), manifest, chunks).has_value());
  ASSERT_TRUE(blob_store::put_blob_chunks(backend(), manifest, chunks).has_value());
  auto top = blob_store::get_blob(backend(), sha_of(bytes_of(expected_manifest)));
  ASSERT_TRUE(top.has_value() && top->has_value());
  EXPECT_EQ(**top, (BlobBody{BlobBody::ChunkDag{manifest}}));
  EXPECT_TRUE(has_blob(sha_of(a)));
  EXPECT_TRUE(has_blob(sha_of(b)));
  auto total = blob_store::federation_blob_bytes(backend());
  ASSERT_TRUE(total.has_value());
  EXPECT_EQ(*total, 11u + 6u + 17u);
}

// A matcher whose answer, mode and fail-open choice the test sets; it counts its checks.
class TestMatcher final : public federation::blobs::PerceptualHashMatcher {
 public:
  using Answer = std::expected<std::optional<federation::blobs::MatchHit>, federation::blobs::MatcherError>;
  TestMatcher(Answer answer, federation::blobs::MatchMode mode, bool fail_open)
      : answer_(std::move(answer)), mode_(mode), fail_open_(fail_open) {}
  Answer check(const Sha256&, dadur_base::ByteView) const override {
    ++calls;
    return answer_;
  }
  federation::blobs::MatchMode mode() const override { return mode_; }
  bool fail_open() const override { return fail_open_; }
  mutable std::atomic<int> calls{0};

 private:
  Answer answer_;
  federation::blobs::MatchMode mode_;
  bool fail_open_;
};

TEST_P(BlobWrites, SignedWriteScreensSignsAndStores) {
  namespace fb = federation::blobs;
  using Mode = fb::MatchMode;
  const auto node_signer = ed25519_signer("node-one", 7);
  const fb::MatchHit hit{"db1", 0.9, 0.8};
  const fb::MatcherError unreachable{fb::MatcherError::Kind::Unreachable, "timeout"};
  const fb::MatcherError rejected{fb::MatcherError::Kind::Rejected, "not an image"};
  struct Case {
    std::string name;
    std::shared_ptr<TestMatcher> matcher;  // null: none installed
    std::string error;                     // empty: stored
    std::string warning;                   // the one warning a stored write logs, if any
  };
  const std::string alert = "dadur-persist v3.6.0 perceptual_hash matcher hit (alert-only)";
  const std::string open = "dadur-persist v3.6.0 perceptual_hash matcher unreachable (fail-open)";
  const std::vector<Case> cases = {
      {"no matcher", nullptr, "", ""},
      {"no hit", std::make_shared<TestMatcher>(std::nullopt, Mode::Block, false), "", ""},
      {"alert-only hit", std::make_shared<TestMatcher>(hit, Mode::AlertOnly, false), "", alert},
      {"blocking hit", std::make_shared<TestMatcher>(hit, Mode::Block, false),
       "hash matched known-bad database HashDatabaseId(\"db1\") (score 0.9 >= threshold 0.8)", ""},
      {"rejected", std::make_shared<TestMatcher>(std::unexpected(rejected), Mode::Block, true),
       "invalid argument: perceptual_hash matcher rejected body: not an image", ""},
      {"unreachable, fail-open", std::make_shared<TestMatcher>(std::unexpected(unreachable), Mode::Block, true), "",
       open},
      {"unreachable, fail-closed", std::make_shared<TestMatcher>(std::unexpected(unreachable), Mode::Block, false),
       "backend: perceptual_hash matcher unreachable (fail-closed): timeout", ""},
  };
  int n = 100;
  for (const auto& c : cases) {
    const auto body = bytes_of("signed " + c.name);
    const Sha256 sha = sha_of(body);
    auto& slot = backend().sqlite() ? backend().sqlite()->components().perceptual_hash_matcher
                                    : backend().postgres()->components().perceptual_hash_matcher;
    slot.replace(c.matcher);
    dadur_testing::LogCapture logs("dadur_persist::federation::blobs");
    const std::string id = uuid(++n);
    auto r = blob_store::put_blob_signing(backend(), sha, BlobBody{BlobBody::Inline{body}}, "text/plain", self_,
                                          dadur_base::rfc3339::Instant{1'770'000'000, 0}, id, *node_signer);
    if (c.matcher) {
      EXPECT_EQ(c.matcher->calls, 1) << c.name;
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
      EXPECT_FALSE(has_blob(sha)) << c.name;
      EXPECT_FALSE(pqc::directory_of(backend())->get_attestation(id).value().has_value()) << c.name;
      EXPECT_TRUE(logs.records().empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    EXPECT_TRUE(has_blob(sha)) << c.name;
    EXPECT_EQ(logs.records().size(), c.warning.empty() ? 0U : 1U) << c.name;
    if (!c.warning.empty()) {
      EXPECT_EQ(logs.count_exact(c.warning), 1U) << c.name;
      EXPECT_THAT(logs.fields_of(c.warning), HasSubstr(dadur_base::hex::encode(sha).substr(0, 16))) << c.name;
    }
  }
  // An external body is never screened; an empty key touches neither matcher nor signer.
  auto matcher = std::make_shared<TestMatcher>(hit, Mode::Block, false);
  (backend().sqlite() ? backend().sqlite()->components().perceptual_hash_matcher
                      : backend().postgres()->components().perceptual_hash_matcher)
      .replace(matcher);
  Sha256 far{};
  far.fill(0x42);
  EXPECT_TRUE(blob_store::put_blob_signing(backend(), far, BlobBody{BlobBody::External{{"s3://b/far", 9, {}}}},
                                           std::nullopt, self_, dadur_base::rfc3339::Instant{1'770'000'000, 0},
                                           uuid(200), *node_signer)
                  .has_value());
  auto empty = blob_store::put_blob_signing(backend(), far, BlobBody{BlobBody::Inline{bytes_of("x")}}, std::nullopt, "",
                                            dadur_base::rfc3339::Instant{1'770'000'000, 0}, uuid(201), *node_signer);
  EXPECT_EQ(empty.error().to_string(), "invalid argument: attesting_key_id is empty");
  EXPECT_EQ(matcher->calls, 0);
}

TEST_P(BlobWrites, SignedHoldingVerifiesUnderTheNodeKeyAndOtherAlgorithmsStoreNothing) {
  if (dadur_testing::pyca_python().empty()) GTEST_SKIP() << "no pyca/cryptography";
  const auto node_signer = ed25519_signer("node-one", 7);
  const auto body = bytes_of("held and signed");
  const Sha256 sha = sha_of(body);
  ASSERT_TRUE(blob_store::put_blob_signing(backend(), sha, BlobBody{BlobBody::Inline{body}}, std::nullopt, self_,
                                           dadur_base::rfc3339::Instant{1'770'000'000, 0}, uuid(300), *node_signer)
                  .has_value());
  auto stored = pqc::directory_of(backend())->get_attestation(uuid(300)).value();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->scrub_key_id, self_);
  EXPECT_FALSE(stored->scrub_signature_pqc.has_value());
  EXPECT_EQ(stored->attestation_type, federation::blobs::holds_bytes_attestation_type(sha));
  const std::string script = R"(
import base64, hashlib, json, sys
from cryptography.hazmat.primitives.asymmetric import ed25519
r = json.loads(sys.stdin.read())
env = json.dumps({"kind": "holds_bytes", "evidence_refs": [r["sha"]]}, sort_keys=True, separators=(",", ":")).encode()
assert len(env) == 107, len(env)
assert hashlib.sha256(env).hexdigest() == r["content_hash"]
ed25519.Ed25519PublicKey.from_public_bytes(base64.b64decode(r["pub"])).verify(base64.b64decode(r["sig"]), env)
print("ok")
)";
  dadur_base::json::Object input{{"sha", dadur_base::hex::encode(sha)},
                                 {"content_hash", stored->original_content_hash},
                                 {"pub", dadur_base::base64::encode(node_signer->public_key().value())},
                                 {"sig", stored->scrub_signature_classical}};
  EXPECT_EQ(dadur_testing::run_python(dadur_testing::pyca_python(), script,
                                      dadur_base::json::to_text(dadur_base::json::Value(std::move(input)))),
            "ok\n");

  // A P-256 keyring signer stores nothing.
  auto p256 = dadur_keyring::SoftwareSigner::create("node-one", dir_.path() / "p256");
  ASSERT_TRUE(p256.has_value());
  const auto other = bytes_of("p256 holding");
  auto refused = blob_store::put_blob_signing(backend(), sha_of(other), BlobBody{BlobBody::Inline{other}}, std::nullopt,
                                              self_, dadur_base::rfc3339::Instant{1'770'000'000, 0}, uuid(301), *p256);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), BlobError::Kind::AttestationEmissionFailed);
  EXPECT_EQ(refused.error().to_string(), "attestation emission failed: holds_bytes signer must be Ed25519, got EcdsaP256");
  EXPECT_FALSE(has_blob(sha_of(other)));
  EXPECT_FALSE(pqc::directory_of(backend())->get_attestation(uuid(301)).value().has_value());
}

TEST_P(BlobWrites, WithdrawsAreHybridSignedByTheNodeOrNotStoredAtAll) {
  if (dadur_testing::pyca_python().empty()) GTEST_SKIP() << "no pyca/cryptography";
  const auto& local = *engine_->local_signer();
  federation::types::Attestation holding;
  holding.attestation_id = uuid(400);
  holding.attestation_type = "holds_bytes:sha256:00010203";
  const dadur_base::rfc3339::Instant now{1'770'000'123, 0};
  auto directory = pqc::directory_of(backend());
  ASSERT_TRUE(blob_store::emit_withdraws_attestation_helper(*directory, local, holding, now).has_value());
  ASSERT_TRUE(blob_store::emit_withdraws_attestation_helper(*directory, local, holding, now).has_value());
  auto listed = directory->list_attestations_by(self_);
  ASSERT_TRUE(listed.has_value());
  std::vector<federation::types::Attestation> withdraws;
  for (const auto& a : *listed) {
    if (a.attestation_type == "withdraws") withdraws.push_back(a);
  }
  // The directory absorbs the second one: a repeated withdraws of the same attestation by the
  // same attester is a structural composer already stored.
  ASSERT_EQ(withdraws.size(), 1U);
  for (const auto& w : withdraws) {
    EXPECT_EQ(w.attested_key_id, self_);
    EXPECT_EQ(w.scrub_key_id, self_);
    EXPECT_EQ(w.asserted_at, now);
    EXPECT_EQ(w.scrub_timestamp, now);
    EXPECT_EQ(w.pqc_completed_at, std::optional(now));
    EXPECT_EQ(w.original_content_hash, withdraws[0].original_content_hash);
    EXPECT_EQ(w.tier, "federation");
  }
  // Both halves verify in pyca over the canonical envelope (ML-DSA-65 over it and the Ed25519
  // signature).
  const std::string script = R"(
import base64, hashlib, json, sys
from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa
r = json.loads(sys.stdin.read())
env = json.dumps({"kind": "withdraws", "references_attestation_id": r["id"],
                  "references_attestation_type": r["type"]}, sort_keys=True, separators=(",", ":")).encode()
assert hashlib.sha256(env).hexdigest() == r["hash"]
ed = base64.b64decode(r["ed"])
ed25519.Ed25519PublicKey.from_public_bytes(base64.b64decode(r["ed_pub"])).verify(ed, env)
mldsa.MLDSA65PublicKey.from_public_bytes(base64.b64decode(r["ml_pub"])).verify(base64.b64decode(r["ml"]), env + ed)
print("ok")
)";
  dadur_base::json::Object input{{"id", holding.attestation_id},
                                 {"type", holding.attestation_type},
                                 {"hash", withdraws[0].original_content_hash},
                                 {"ed", withdraws[0].scrub_signature_classical},
                                 {"ml", *withdraws[0].scrub_signature_pqc},
                                 {"ed_pub", local.public_key_b64()},
                                 {"ml_pub", local.pqc_public_key_b64().value().value()}};
  EXPECT_EQ(dadur_testing::run_python(dadur_testing::pyca_python(), script,
                                      dadur_base::json::to_text(dadur_base::json::Value(std::move(input)))),
            "ok\n");

  // Without an ML-DSA-65 half, and with a key the directory does not hold, nothing is stored.
  auto classical_only = signing::LocalSigner::from_hardware_parts("node-one", std::nullopt, ed25519_signer("node-one", 7),
                                                                  nullptr);
  ASSERT_TRUE(classical_only.has_value());
  auto no_pqc = blob_store::emit_withdraws_attestation_helper(*directory, *classical_only, holding, now);
  ASSERT_FALSE(no_pqc.has_value());
  EXPECT_EQ(no_pqc.error().kind(), BlobError::Kind::Backend);
  EXPECT_THAT(no_pqc.error().to_string(), StartsWith("backend: withdraws hybrid-sign: "));
  EXPECT_THAT(no_pqc.error().to_string(),
              HasSubstr(" — cannot emit a conformant federation-tier withdraws without a hybrid (Ed25519 + ML-DSA-65) "
                        "signer (CC 5.3.2.4.3.1)"));
  auto stranger = signing::LocalSigner::from_hardware_parts("stranger", "stranger-pqc", ed25519_signer("stranger", 31),
                                                            ml_dsa_signer("stranger-pqc", 32));
  ASSERT_TRUE(stranger.has_value());
  auto unregistered = blob_store::emit_withdraws_attestation_helper(*directory, *stranger, holding, now);
  ASSERT_FALSE(unregistered.has_value());
  EXPECT_THAT(unregistered.error().to_string(), StartsWith("backend: withdraws put_attestation: "));
  EXPECT_TRUE(directory->list_attestations_by(stranger->derived_key_id()).value().empty());
  EXPECT_EQ(directory->list_attestations_by(self_).value().size(), listed->size());
}

INSTANTIATE_TEST_SUITE_P(Dialects, BlobWrites, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

}  // namespace
}  // namespace dadur_persist::engine
