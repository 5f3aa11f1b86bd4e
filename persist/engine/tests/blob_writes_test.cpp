#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/src/hex.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "persist/engine/admission_gate.hpp"
#include "persist/engine/blob_store.hpp"
#include "persist/engine/blob_writes.hpp"
#include "persist/engine/pqc_completion.hpp"
#include "persist/engine/tests/support.hpp"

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

class FixedScorer final : public admission::TrustScoring {
 public:
  explicit FixedScorer(std::expected<double, std::string> score) : score_(std::move(score)) {}
  std::expected<double, std::string> trust_score(std::string_view) const override {
    ++calls;
    return score_;
  }
  mutable std::atomic<int> calls{0};

 private:
  std::expected<double, std::string> score_;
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
  auto put = blob_store::put_blob(backend(), sha, BlobBody{BlobBody::Inline{body, {}}}, "text/plain", holder(uuid(1)));
  ASSERT_TRUE(put.has_value()) << put.error().to_string();

  auto stored = blob_store::get_blob(backend(), sha);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(**stored, (BlobBody{BlobBody::Inline{body, "text/plain"}}));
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
  auto again = blob_store::put_blob(backend(), sha, BlobBody{BlobBody::External{"s3://b/k", 10, {}}}, "x/y",
                                    holder(uuid(2)));
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  stored = blob_store::get_blob(backend(), sha);
  EXPECT_EQ(**stored, (BlobBody{BlobBody::Inline{body, "text/plain"}}));
  ASSERT_TRUE(pqc::directory_of(backend())->get_attestation(uuid(2)).value().has_value());
}

TEST_P(BlobWrites, RefusalsWriteNothing) {
  const auto body = bytes_of("fresh");
  const Sha256 sha = sha_of(body);
  const BlobBody inline_body{BlobBody::Inline{body, {}}};
  ASSERT_TRUE(blob_store::put_blob(backend(), sha_of(bytes_of("x")), BlobBody{BlobBody::Inline{bytes_of("x"), {}}},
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
      {"over cap", sha_of(over), BlobBody{BlobBody::Inline{over, {}}}, holder(uuid(8)),
       BlobError::Kind::InlineSizeExceeded, "inline blob size 1048577 exceeds deployment cap 1048576 bytes"},
      {"manifest", sha, BlobBody{BlobBody::ChunkManifest{body, 5, {}}}, holder(uuid(8)),
       BlobError::Kind::InvalidArgument, "invalid argument: put_blob does not accept a ChunkDag body"},
      {"hex", sha, inline_body, bad_hex, BlobError::Kind::InvalidArgument,
       "invalid argument: original_content_hash hex decode: "},
      {"size", sha, BlobBody{BlobBody::External{"https://x", std::uint64_t{1} << 63, {}}}, holder(uuid(8)),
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
  EXPECT_TRUE(blob_store::put_blob(backend(), sha_of(at_cap), BlobBody{BlobBody::Inline{at_cap, {}}}, std::nullopt,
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
  auto r = blob_store::put_blob(backend(), sha, BlobBody{BlobBody::Inline{body, {}}}, std::nullopt, empty);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid argument: attesting_key_id is empty");
  EXPECT_EQ(low->calls, 0);
  // The gate runs before the body checks: a chunk manifest from a low-trust key is a trust refusal.
  r = blob_store::put_blob(backend(), sha, BlobBody{BlobBody::ChunkManifest{body, 5, {}}}, std::nullopt, holder(uuid(1)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), BlobError::Kind::TrustBelowThreshold);
  EXPECT_EQ(r.error().to_string(), "trust score 0.25 for key_id=" + self_ + " is below threshold 0.5");
  install_gate(std::make_shared<FixedScorer>(std::unexpected(std::string("scorer down"))), 0.5);
  r = blob_store::put_blob(backend(), sha, BlobBody{BlobBody::Inline{body, {}}}, std::nullopt, holder(uuid(1)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "backend: trust_scoring: scorer down");
  EXPECT_FALSE(has_blob(sha));
  install_gate(std::make_shared<FixedScorer>(0.5), 0.5);
  EXPECT_TRUE(blob_store::put_blob(backend(), sha, BlobBody{BlobBody::Inline{body, {}}}, std::nullopt, holder(uuid(1)))
                  .has_value());
  install_gate(std::make_shared<FixedScorer>(0.0), 0.0);
  EXPECT_TRUE(blob_store::put_blob(backend(), sha, BlobBody{BlobBody::Inline{body, {}}}, std::nullopt, holder(uuid(2)))
                  .has_value());
}

TEST_P(BlobWrites, ChunkedUploadWritesEveryChunkAndTheManifestOrNothing) {
  const auto a = bytes_of("first chunk");
  const auto b = bytes_of("second");
  ChunkManifest manifest{1, a.size() + b.size(), {{sha_of(a), 11}, {sha_of(b), 6}}};
  const std::string expected_manifest = R"({"chunks":[{"sha":")" + dadur_base::hex::encode(sha_of(a)) +
                                        R"(","size":11},{"sha":")" + dadur_base::hex::encode(sha_of(b)) +
                                        R"(","size":6}],"total_size":17,"v":1})";
  EXPECT_EQ(manifest.to_jcs_bytes(), bytes_of(expected_manifest));
  std::vector<std::pair<Sha256, BlobBody>> chunks = {{sha_of(a), BlobBody{BlobBody::Inline{a, {}}}},
                                                     {sha_of(b), BlobBody{BlobBody::Inline{b, {}}}}};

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
  EXPECT_EQ(**top, (BlobBody{BlobBody::ChunkManifest{bytes_of(expected_manifest), 17, {}}}));
  EXPECT_TRUE(has_blob(sha_of(a)));
  EXPECT_TRUE(has_blob(sha_of(b)));
  auto total = blob_store::federation_blob_bytes(backend());
  ASSERT_TRUE(total.has_value());
  EXPECT_EQ(*total, 11u + 6u + 17u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, BlobWrites, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

}  // namespace
}  // namespace dadur_persist::engine
