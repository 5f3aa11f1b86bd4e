// Live streams on both dialects: chunk appends, seals, producer tree heads and their gates,
// proofs checked by an independent RFC 6962 verifier in Python, delivery receipts, current-key
// refusals (unknown, expired, revoked producers and subscribers), nanosecond timestamps read back,
// and appends racing head publication on one PostgreSQL stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "persist/engine/blob_store.hpp"
#include "persist/engine/blob_streams.hpp"
#include "persist/engine/current_keys.hpp"
#include "persist/engine/tests/support.hpp"
#include "persist/federation/stream_sth.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/verify/hybrid.hpp"

namespace dadur_persist::engine {
namespace {

using namespace testing;
using federation::blobs::BlobBody;
using federation::blobs::BlobError;
using federation::blobs::ExternalRef;
using federation::blobs::Sha256;
using federation::stream_receipt::DeliveryReceipt;
using ::testing::HasSubstr;
namespace transparency = dadur_verify_core::transparency;
namespace rfc3339 = dadur_base::rfc3339;
using blob_store::put_blob_chunk;

dadur_base::Bytes bytes_of(std::string_view s) { return dadur_base::Bytes(s.begin(), s.end()); }
BlobBody inline_body(std::string_view s) { return BlobBody{BlobBody::Inline{bytes_of(s)}}; }
std::string hex(const Sha256& s) { return dadur_base::hex::encode(s); }

class BlobStreams : public DialectEngineTest {
 protected:
  const signing::LocalSigner& signer(const std::string& name) { return signers_.get(*engine_, name); }


  void append_all(const std::string& stream, std::uint64_t n, std::uint64_t first_seq = 0) {
    for (std::uint64_t i = 0; i < n; ++i) {
      auto r = put_blob_chunk(backend(), stream, first_seq + i, inline_body(stream + "#" + std::to_string(first_seq + i)), 0);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
  }

  // A head over the first `size` chunks held, signed by `by`.
  transparency::SignedTreeHead head(const std::string& stream, std::uint64_t size, const signing::LocalSigner& by,
                                    rfc3339::Instant at = rfc3339::Instant{1797552000, 5000}) const {
    auto hashes = blob_store::load_stream_chunk_hashes(backend(), stream);
    EXPECT_TRUE(hashes.has_value());
    hashes->resize(std::min<std::size_t>(hashes->size(), size));
    transparency::SignedTreeHead sth;
    sth.log_id = "stream:" + stream;
    sth.tree_size = size;
    sth.root_hash = federation::stream_sth::build_store(*hashes).root();
    sth.timestamp = at;
    sign(sth, by);
    return sth;
  }
  static void sign(transparency::SignedTreeHead& sth, const signing::LocalSigner& by) {
    auto sig = by.sign_hybrid(transparency::SignedTreeHead::signing_bytes_of(sth));
    EXPECT_TRUE(sig.has_value());
    sth.signature = *sig;
  }

  DeliveryReceipt receipt(const std::string& stream, const signing::LocalSigner& by, std::uint64_t k, const Sha256& root,
                          std::uint64_t epoch = 0) const {
    DeliveryReceipt r{stream, by.derived_key_id(), epoch, k, root, {}};
    auto sig = by.sign_hybrid(federation::stream_receipt::receipt_signing_bytes(r.subscriber_key_id, stream, epoch, root, k));
    EXPECT_TRUE(sig.has_value());
    r.signature = *sig;
    return r;
  }

  void expire(const std::string& key_id) {
    exec_sql(*engine_, "UPDATE federation_keys SET valid_until = '2020-01-01T00:00:00+00:00' WHERE key_id = '" + key_id + "'",
             "UPDATE zuzadezuz.federation_keys SET valid_until = '2020-01-01T00:00:00+00:00' WHERE key_id = '" + key_id + "'");
  }
  void revoke(const std::string& key_id) {
    const std::string cols = "revoked_key_id, revoking_key_id, revoked_at, effective_at, revocation_envelope, "
                             "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash";
    const std::string vals = "'" + key_id + "', '" + key_id + "', '2020-01-01T00:00:00+00:00', '2020-01-01T00:00:00+00:00', '{}', ";
    exec_sql(*engine_,
             "INSERT INTO federation_revocations (revocation_id, " + cols + ") VALUES ('r-" + key_id + "', " + vals +
                 "X'00', 's', '" + key_id + "', '2020-01-01T00:00:00+00:00', 'h')",
             "INSERT INTO zuzadezuz.federation_revocations (" + cols + ") VALUES (" + vals + "'\\x00', 's', '" + key_id +
                 "', '2020-01-01T00:00:00+00:00', 'h')");
  }

  RegisteredSigners signers_{60};
};

TEST_P(BlobStreams, ChunkAppends) {
  const bool postgres = GetParam();
  const std::string dialect_int = postgres ? "BIGINT" : "INTEGER";
  auto first = put_blob_chunk(backend(), "s", 0, inline_body("alpha"), 0);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(*first, dadur_crypto::sha256(bytes_of("alpha")));
  ASSERT_TRUE(put_blob_chunk(backend(), "s", 1, inline_body("beta"), 0).has_value());

  struct Refusal {
    const char* name;
    std::uint64_t seq, epoch;
    BlobBody body;
    std::string text;
  } refusals[] = {
      {"seq reused", 1, 0, inline_body("fresh"), "invalid argument: stream s seq 1 already exists"},
      {"seq 2^63 before epoch", 1ULL << 63, 1ULL << 63, inline_body("x"),
       "invalid argument: put_blob_chunk: seq exceeds i64 — federation_stream_chunks.seq is " + dialect_int},
      {"epoch 2^63", 5, 1ULL << 63, inline_body("x"),
       "invalid argument: put_blob_chunk: epoch exceeds i64 — federation_stream_chunks.epoch is " + dialect_int},
      {"external", 6, 0, BlobBody{BlobBody::External{ExternalRef{"s3://b/k", 3, std::nullopt}}},
       "invalid argument: put_blob_chunk: External chunk body not supported in this cut — a live chunk's SHA is "
       "computed from its inline bytes (Cut C1a)"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto refused = put_blob_chunk(backend(), "s", r.seq, r.body, r.epoch);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), r.text);
  }
  // The refused duplicate left no blob row of its new body.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM federation_blobs WHERE bytes_inline = X'6672657368'",
                   "SELECT COUNT(*) FROM zuzadezuz.federation_blobs WHERE bytes_inline = '\\x6672657368'"),
            "0");
  // seq 2^63 - 1 is stored; the same bytes in another stream share one blob row.
  ASSERT_TRUE(put_blob_chunk(backend(), "s", (1ULL << 63) - 1, inline_body("gamma"), 3).has_value());
  ASSERT_TRUE(put_blob_chunk(backend(), "t", 0, inline_body("alpha"), 0).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM federation_blobs", "SELECT COUNT(*) FROM zuzadezuz.federation_blobs"), "3");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM federation_stream_chunks", "SELECT COUNT(*) FROM zuzadezuz.federation_stream_chunks"),
            "4");
  EXPECT_EQ(scalar("SELECT epoch FROM federation_stream_chunks WHERE seq = 9223372036854775807",
                   "SELECT epoch FROM zuzadezuz.federation_stream_chunks WHERE seq = 9223372036854775807"),
            "3");
}

TEST_P(BlobStreams, SealingWritesTheManifestInSeqOrder) {
  auto none = blob_store::seal_stream(backend(), "empty");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "invalid argument: stream empty has no chunks");

  for (std::uint64_t seq : {5, 1, 3}) {
    ASSERT_TRUE(put_blob_chunk(backend(), "live", seq, inline_body("chunk-" + std::to_string(seq)), 0).has_value());
  }
  auto sealed = blob_store::seal_stream(backend(), "live");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().to_string();
  // The manifest built independently: compact JSON, chunks in seq order, its SHA-256.
  const std::string python = dadur_testing::run_python(dadur_testing::system_python(), R"(
import hashlib, json
chunks = [{"sha": hashlib.sha256(("chunk-%d" % s).encode()).hexdigest(), "size": len("chunk-%d" % s)} for s in (1, 3, 5)]
m = {"chunks": chunks, "total_size": sum(c["size"] for c in chunks), "v": 1}
print(hashlib.sha256(json.dumps(m, separators=(",", ":")).encode()).hexdigest())
)");
  EXPECT_EQ(python, hex(*sealed) + "\n");
  auto body = blob_store::get_blob(backend(), *sealed);
  ASSERT_TRUE(body.has_value() && body->has_value());
  ASSERT_TRUE(std::holds_alternative<BlobBody::ChunkDag>((*body)->body));
  EXPECT_EQ(std::get<BlobBody::ChunkDag>((*body)->body).manifest.total_size, 21u);
  auto range = blob_store::get_blob_range(backend(), *sealed, 0, 100);
  ASSERT_TRUE(range.has_value() && range->has_value());
  EXPECT_EQ(std::get<federation::blobs::BlobRange::Bytes>((*range)->value).bytes, bytes_of("chunk-1chunk-3chunk-5"));

  // Sealing again without appends: the same address, one manifest row.
  auto again = blob_store::seal_stream(backend(), "live");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *sealed);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM federation_blobs WHERE storage_kind = 'chunk_dag'",
                   "SELECT COUNT(*) FROM zuzadezuz.federation_blobs WHERE storage_kind = 'chunk_dag'"),
            "1");
  // An append after the seal stays unsealed until the next seal, which writes a new manifest.
  ASSERT_TRUE(put_blob_chunk(backend(), "live", 7, inline_body("chunk-7"), 0).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM federation_stream_chunks WHERE sealed_at IS NULL",
                   "SELECT COUNT(*) FROM zuzadezuz.federation_stream_chunks WHERE sealed_at IS NULL"),
            "1");
  auto third = blob_store::seal_stream(backend(), "live");
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(*third, *sealed);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM federation_stream_chunks WHERE sealed_at IS NULL",
                   "SELECT COUNT(*) FROM zuzadezuz.federation_stream_chunks WHERE sealed_at IS NULL"),
            "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM federation_blobs WHERE storage_kind = 'chunk_dag'",
                   "SELECT COUNT(*) FROM zuzadezuz.federation_blobs WHERE storage_kind = 'chunk_dag'"),
            "2");
  // A chunk row too large for a manifest entry fails the seal and changes nothing.
  exec_sql(*engine_,
           "UPDATE federation_stream_chunks SET size_bytes = 4294967296, sealed_at = NULL WHERE seq = 7",
           "UPDATE zuzadezuz.federation_stream_chunks SET size_bytes = 4294967296, sealed_at = NULL WHERE seq = 7");
  auto too_big = blob_store::seal_stream(backend(), "live");
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().to_string(), "invalid argument: seal_stream: chunk size 4294967296 does not fit u32 (one-chunk cap)");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM federation_stream_chunks WHERE sealed_at IS NULL",
                   "SELECT COUNT(*) FROM zuzadezuz.federation_stream_chunks WHERE sealed_at IS NULL"),
            "1");
}

TEST_P(BlobStreams, TreeHeadGates) {
  const bool postgres = GetParam();
  const auto& producer = signer("producer");
  const std::string pid = producer.derived_key_id();
  append_all("s", 5);

  // A zero-size head over no chunks carries the all-zero root.
  auto empty = head("nothing", 0, producer);
  EXPECT_EQ(empty.root_hash, Sha256{});
  EXPECT_TRUE(blob_store::put_stream_sth(backend(), empty, pid).has_value());

  auto three = head("s", 3, producer);
  ASSERT_TRUE(blob_store::put_stream_sth(backend(), three, pid).has_value());
  ASSERT_TRUE(blob_store::put_stream_sth(backend(), three, pid).has_value());  // identical re-put
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM federation_stream_sth WHERE stream_id = 's'",
                   "SELECT COUNT(*) FROM zuzadezuz.federation_stream_sth WHERE stream_id = 's'"),
            "1");

  auto six = head("s", 6, producer);
  auto wrong_root = head("s", 4, producer);
  wrong_root.root_hash[0] ^= 1;
  sign(wrong_root, producer);
  auto classical = head("s", 4, producer);
  classical.signature.mode = dadur_crypto::SignatureMode::ClassicalOnly;
  auto stranger = head("s", 4, signer("stranger"));
  auto tampered = head("s", 4, producer);
  tampered.timestamp.nanos += 1;
  auto not_stream = head("s", 4, producer);
  not_stream.log_id = "streams:s";
  auto empty_id = head("s", 4, producer);
  empty_id.log_id = "stream:";
  auto huge = head("s", 4, producer);
  huge.tree_size = 1ULL << 63;
  sign(huge, producer);

  const std::string sig_failed = "invalid argument: put_stream_sth: producer signature verification failed for key_id=";
  struct Refusal {
    const char* name;
    transparency::SignedTreeHead sth;
    std::string key_id;
    std::string text;
  } refusals[] = {
      {"too few chunks", six, pid, "invalid argument: put_stream_sth: STH claims tree_size 6 but persist holds only 5 chunks for the stream"},
      {"root mismatch", wrong_root, pid, "invalid argument: put_stream_sth: root mismatch — STH claims " + hex(wrong_root.root_hash) +
                                               " but persist's 4 chunks reproduce " + hex(head("s", 4, producer).root_hash) +
                                               " (anti-equivocation gate)"},
      {"classical only", classical, pid, sig_failed + pid + ": "},
      {"unknown key", stranger, "nobody", sig_failed + "nobody: "},
      {"other key's id", stranger, pid, sig_failed + pid + ": "},
      {"tampered", tampered, pid, sig_failed + pid + ": "},
      {"not a stream log", not_stream, pid, "invalid argument: put_stream_sth: log_id \"streams:s\" is not a stream log (expected `stream:<id>`)"},
      {"empty id", empty_id, pid, "invalid argument: put_stream_sth: empty stream_id in log_id"},
      {"size 2^63", huge, pid, std::string("invalid argument: put_stream_sth: tree_size exceeds i64 — federation_stream_sth.tree_size is ") +
                                   (postgres ? "BIGINT" : "INTEGER")},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto refused = blob_store::put_stream_sth(backend(), r.sth, r.key_id);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().to_string(), ::testing::StartsWith(r.text));
  }
  auto unknown = blob_store::put_stream_sth(backend(), stranger, "nobody");
  EXPECT_THAT(unknown.error().to_string(), HasSubstr("verify_unknown_key"));

  // Equivocation: a stored head at size 4 with another root; the correct head is then refused.
  auto four = head("s", 4, producer);
  exec_sql(*engine_,
           "INSERT INTO federation_stream_sth (stream_id, tree_size, root_hash, signed_at, producer_key_id, signature_blob) "
           "VALUES ('s', 4, zeroblob(32), '2026-01-01T00:00:00+00:00', 'x', X'00')",
           "INSERT INTO zuzadezuz.federation_stream_sth (stream_id, tree_size, root_hash, signed_at, producer_key_id, "
           "signature_blob) VALUES ('s', 4, decode(repeat('00', 32), 'hex'), '2026-01-01T00:00:00+00:00', 'x', '\\x00')");
  auto equivocating = blob_store::put_stream_sth(backend(), four, pid);
  ASSERT_FALSE(equivocating.has_value());
  EXPECT_EQ(equivocating.error().to_string(),
            "invalid argument: put_stream_sth: equivocation — an STH at stream=s tree_size=4 already exists with a different root");

  // Expired and revoked producers publish nothing.
  const auto& late = signer("late");
  const auto& revoked = signer("revoked");
  auto by_late = head("s", 5, late);
  auto by_revoked = head("s", 5, revoked);
  expire(late.derived_key_id());
  revoke(revoked.derived_key_id());
  for (const auto& [sth, id] : {std::pair{by_late, late.derived_key_id()}, std::pair{by_revoked, revoked.derived_key_id()}}) {
    auto refused = blob_store::put_stream_sth(backend(), sth, id);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().to_string(), HasSubstr("verify_unknown_key"));
  }
}

TEST_P(BlobStreams, LatestHeadKeepsNanoseconds) {
  const auto& producer = signer("producer");
  const std::string pid = producer.derived_key_id();
  EXPECT_FALSE(blob_store::latest_stream_sth(backend(), "s")->has_value());
  append_all("s", 10);
  const rfc3339::Instant at{1797552000, 123456789};
  std::map<std::uint64_t, transparency::SignedTreeHead> stored;
  for (std::uint64_t size : {2, 10, 7}) {
    stored[size] = head("s", size, producer, at);
    auto r = blob_store::put_stream_sth(backend(), stored[size], pid);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  auto latest = blob_store::latest_stream_sth(backend(), "s");
  ASSERT_TRUE(latest.has_value()) << latest.error().to_string();
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ(**latest, stored[10]);
  EXPECT_EQ((*latest)->log_id, "stream:s");

  // The read-back head verifies: through the current-key directory, and its Ed25519 half in Python.
  const CurrentKeyDirectory directory(backend());
  const auto message = transparency::SignedTreeHead::signing_bytes_of(**latest);
  auto verified = verify::hybrid::verify_hybrid_via_directory(
      directory, message, pid, dadur_base::base64::encode((*latest)->signature.classical.signature),
      dadur_base::base64::encode((*latest)->signature.pqc.signature), verify::hybrid::HybridPolicy::strict(), std::nullopt);
  EXPECT_TRUE(verified.has_value());
  const std::string input = producer.public_key_b64() + "\n" + dadur_base::hex::encode(message) + "\n" +
                            dadur_base::hex::encode((*latest)->signature.classical.signature) + "\n";
  EXPECT_EQ(dadur_testing::run_python(dadur_testing::system_python(), R"(
import base64, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
pk, msg, sig = sys.stdin.read().split()
Ed25519PublicKey.from_public_bytes(base64.b64decode(pk)).verify(bytes.fromhex(sig), bytes.fromhex(msg))
print("verified")
)",
                                        input),
            "verified\n");

  // A head stored before the nanoseconds column reads as stored (PostgreSQL: microseconds).
  exec_sql(*engine_, "UPDATE federation_stream_sth SET signed_at_nanos = NULL",
           "UPDATE zuzadezuz.federation_stream_sth SET signed_at_nanos = NULL");
  auto old = blob_store::latest_stream_sth(backend(), "s");
  ASSERT_TRUE(old.has_value() && old->has_value());
  EXPECT_EQ((*old)->timestamp.nanos, GetParam() ? 123457000u : 123456789u);

  // Broken stored rows fail the read.
  exec_sql(*engine_, "UPDATE federation_stream_sth SET signed_at = 'yesterday' WHERE tree_size = 10",
           "UPDATE zuzadezuz.federation_stream_sth SET signature_blob = '\\x7b' WHERE tree_size = 10");
  auto broken = blob_store::latest_stream_sth(backend(), "s");
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().to_string(),
              HasSubstr(GetParam() ? "stream-sth signature deserialize: " : "latest_stream_sth signed_at parse: "));
}

TEST_P(BlobStreams, SeqInsideAPublishedHeadIsRefused) {
  const auto& producer = signer("producer");
  for (std::uint64_t seq : {10, 20, 30}) {
    ASSERT_TRUE(put_blob_chunk(backend(), "s", seq, inline_body("c" + std::to_string(seq)), 0).has_value());
  }
  // Before any head, out-of-order appends are fine.
  ASSERT_TRUE(put_blob_chunk(backend(), "s", 15, inline_body("c15"), 0).has_value());
  ASSERT_TRUE(blob_store::put_stream_sth(backend(), head("s", 3, producer), producer.derived_key_id()).has_value());
  // seq 15 and 10 are leaves 1 and 0; seq 5 and 12 would move leaves the head covers.
  for (std::uint64_t seq : {5, 12}) {
    auto refused = put_blob_chunk(backend(), "s", seq, inline_body("late"), 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              fmt::format("invalid argument: put_blob_chunk: seq {} falls inside the published tree head of size 3 of stream s", seq));
  }
  // Past the head's third leaf (seq 20) appends stay allowed, in any order.
  ASSERT_TRUE(put_blob_chunk(backend(), "s", 25, inline_body("c25"), 0).has_value());
  ASSERT_TRUE(put_blob_chunk(backend(), "s", 21, inline_body("c21"), 0).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM federation_stream_chunks", "SELECT COUNT(*) FROM zuzadezuz.federation_stream_chunks"), "6");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM federation_blobs WHERE bytes_inline = X'6c617465'",
                   "SELECT COUNT(*) FROM zuzadezuz.federation_blobs WHERE bytes_inline = '\\x6c617465'"),
            "0");
  // The stored head still matches the chunks held.
  EXPECT_TRUE(blob_store::put_stream_sth(backend(), head("s", 3, producer), producer.derived_key_id()).has_value());
}

TEST_P(BlobStreams, ProofsCheckedByAnIndependentVerifier) {
  append_all("p", 17);
  auto hashes = blob_store::load_stream_chunk_hashes(backend(), "p");
  ASSERT_TRUE(hashes.has_value());
  std::string input;
  for (const auto& h : *hashes) input += hex(h) + " ";
  input += "\n";
  for (std::uint64_t n = 1; n <= 17; ++n) {
    for (std::uint64_t m = 0; m < n; ++m) {
      auto proof = blob_store::stream_inclusion_proof(backend(), "p", m, n);
      ASSERT_TRUE(proof.has_value() && proof->has_value());
      input += fmt::format("I {} {} {} {}", n, m, hex((*proof)->leaf_hash), hex((*proof)->root));
      for (const auto& [right, h] : (*proof)->siblings) input += fmt::format(" {}:{}", right ? "R" : "L", hex(h));
      input += "\n";
    }
    for (std::uint64_t m = 1; m <= n; ++m) {
      auto proof = blob_store::stream_consistency_proof(backend(), "p", m, n);
      ASSERT_TRUE(proof.has_value() && proof->has_value());
      input += fmt::format("C {} {}", m, n);
      for (const auto& h : (*proof)->proof_hashes) input += " " + hex(h);
      input += "\n";
    }
  }
  EXPECT_EQ(dadur_testing::run_python(dadur_testing::system_python(), R"(
import hashlib, sys
def H(b): return hashlib.sha256(b).digest()
def leaf(d): return H(b"\x00" + d)
def node(l, r): return H(b"\x01" + l + r)
def k_of(n):
    k = 1
    while k * 2 < n: k *= 2
    return k
def mth(d):
    if len(d) == 1: return leaf(d[0])
    k = k_of(len(d)); return node(mth(d[:k]), mth(d[k:]))
def path(m, d):
    if len(d) == 1: return []
    k = k_of(len(d))
    return path(m, d[:k]) + [mth(d[k:])] if m < k else path(m - k, d[k:]) + [mth(d[:k])]
def subproof(m, d, b):
    n = len(d)
    if m == n: return [] if b else [mth(d)]
    k = k_of(n)
    return subproof(m, d[:k], b) + [mth(d[k:])] if m <= k else subproof(m - k, d[k:], False) + [mth(d[:k])]
lines = sys.stdin.read().split("\n")
leaves = [bytes.fromhex(h) for h in lines[0].split()]
bad = 0
for line in lines[1:]:
    if not line: continue
    f = line.split()
    if f[0] == "I":
        n, m = int(f[1]), int(f[2]); d = leaves[:n]
        sibs = [(s[0] == "R", bytes.fromhex(s[2:])) for s in f[5:]]
        ok = bytes.fromhex(f[3]) == leaf(d[m]) and bytes.fromhex(f[4]) == mth(d) and [h for _, h in sibs] == path(m, d)
        acc = leaf(d[m])
        for right, h in sibs: acc = node(acc, h) if right else node(h, acc)
        ok = ok and acc == mth(d)
    else:
        m, n = int(f[1]), int(f[2])
        ok = [bytes.fromhex(h) for h in f[3:]] == ([] if m == n else subproof(m, leaves[:n], True))
    if not ok: bad += 1; print("mismatch:", line[:40])
print("checked", len(lines) - 2, "bad", bad)
)",
                                        input),
            "checked 306 bad 0\n");

  // Requests outside the held log.
  EXPECT_FALSE(blob_store::stream_inclusion_proof(backend(), "p", 0, 0)->has_value());
  EXPECT_FALSE(blob_store::stream_inclusion_proof(backend(), "p", 5, 5)->has_value());
  EXPECT_FALSE(blob_store::stream_inclusion_proof(backend(), "p", 0, 18)->has_value());
  EXPECT_FALSE(blob_store::stream_consistency_proof(backend(), "p", 0, 18)->has_value());
  for (auto [from, to] : {std::pair<std::uint64_t, std::uint64_t>{0, 5}, {6, 5}}) {
    auto bad = blob_store::stream_consistency_proof(backend(), "p", from, to);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(),
              fmt::format("backend: stream consistency_proof: invalid consistency-proof range: from={} to={} (tree_size=5)", from, to));
  }
  // A malformed stored chunk hash fails the load.
  exec_sql(*engine_, "PRAGMA ignore_check_constraints = ON; UPDATE federation_stream_chunks SET chunk_sha = X'00' WHERE seq = 0",
           "ALTER TABLE zuzadezuz.federation_stream_chunks DROP CONSTRAINT IF EXISTS federation_stream_chunks_chunk_sha_check;"
           "UPDATE zuzadezuz.federation_stream_chunks SET chunk_sha = '\\x00' WHERE seq = 0");
  auto broken = blob_store::stream_inclusion_proof(backend(), "p", 0, 1);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().to_string(), "backend: stream-sth root_hash column expected 32 bytes, got 1");
}

TEST_P(BlobStreams, DeliveryReceipts) {
  const bool postgres = GetParam();
  const auto& producer = signer("producer");
  const auto& a = signer("a");
  const auto& b = signer("b");
  append_all("s", 6);
  auto five = head("s", 5, producer);
  ASSERT_TRUE(blob_store::put_stream_sth(backend(), five, producer.derived_key_id()).has_value());
  const Sha256 root = five.root_hash;

  ASSERT_TRUE(blob_store::put_delivery_receipt(backend(), receipt("s", a, 5, root)).has_value());
  ASSERT_TRUE(blob_store::put_delivery_receipt(backend(), receipt("s", a, 5, root)).has_value());  // idempotent
  const auto a_at_1 = receipt("s", a, 1, root);
  ASSERT_TRUE(blob_store::put_delivery_receipt(backend(), a_at_1).has_value());
  ASSERT_TRUE(blob_store::put_delivery_receipt(backend(), receipt("s", b, 3, root)).has_value());
  ASSERT_TRUE(blob_store::put_delivery_receipt(backend(), receipt("s", a, 3, root, 2)).has_value());

  Sha256 other = root;
  other[31] ^= 0xff;
  auto forged = receipt("s", a, 2, root);
  forged.k = 4;
  auto classical = receipt("s", a, 2, root);
  classical.signature.mode = dadur_crypto::SignatureMode::ClassicalOnly;
  auto stranger = receipt("s", b, 2, root);
  stranger.subscriber_key_id = "nobody";
  const std::string failed = "invalid argument: put_delivery_receipt: subscriber signature verification failed for key_id=";
  struct Refusal {
    const char* name;
    DeliveryReceipt r;
    std::string text;
  } refusals[] = {
      {"beyond the head", receipt("s", a, 6, root),
       "invalid argument: put_delivery_receipt: no published STH for stream=s matches the acknowledged chunk_root at "
       "tree_size >= 6 (a subscriber cannot acknowledge an unpublished root)"},
      {"unpublished root", receipt("s", a, 0, other), "invalid argument: put_delivery_receipt: no published STH for stream=s"},
      {"unpublished root at a stored slot", receipt("s", a, 5, other), "invalid argument: put_delivery_receipt: no published STH"},
      {"bad signature", forged, failed + a.derived_key_id() + ": "},
      {"classical only", classical, failed + a.derived_key_id() + ": "},
      {"unknown key", stranger, failed + "nobody: "},
      {"k 2^63", receipt("s", a, 1ULL << 63, root),
       std::string("invalid argument: put_delivery_receipt: k exceeds i64 — federation_stream_delivery_receipts.k is ") +
           (postgres ? "BIGINT" : "INTEGER")},
      {"epoch 2^63", receipt("s", a, 1, root, 1ULL << 63), "invalid argument: put_delivery_receipt: epoch exceeds i64"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto refused = blob_store::put_delivery_receipt(backend(), r.r);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().to_string(), ::testing::StartsWith(r.text));
  }
  // Equivocation proper: another published root for a stored slot.
  auto six = head("s", 6, producer);
  ASSERT_TRUE(blob_store::put_stream_sth(backend(), six, producer.derived_key_id()).has_value());
  auto equivocating = blob_store::put_delivery_receipt(backend(), receipt("s", a, 5, six.root_hash));
  ASSERT_FALSE(equivocating.has_value());
  EXPECT_EQ(equivocating.error().to_string(),
            "invalid argument: put_delivery_receipt: subscriber equivocation — a receipt for stream=s subscriber=" +
                a.derived_key_id() + " k=5 already exists with a different chunk_root");

  auto listed = blob_store::list_delivery_receipts_for(backend(), "s", 100);
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 4u);
  std::vector<std::pair<std::uint64_t, std::string>> order;
  for (const auto& r : *listed) order.emplace_back(r.k, r.subscriber_key_id);
  const std::string ka = a.derived_key_id(), kb = b.derived_key_id();
  const std::string first_at_3 = std::min(ka, kb), second_at_3 = std::max(ka, kb);
  EXPECT_EQ(order, (std::vector<std::pair<std::uint64_t, std::string>>{
                       {1, a.derived_key_id()}, {3, first_at_3}, {3, second_at_3}, {5, a.derived_key_id()}}));
  EXPECT_EQ((*listed)[0], a_at_1);
  auto limited = blob_store::list_delivery_receipts_for(backend(), "s", 2);
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(limited->size(), 2u);

  // Expired and revoked subscribers acknowledge nothing.
  const auto& late = signer("late");
  const auto& gone = signer("gone");
  expire(late.derived_key_id());
  revoke(gone.derived_key_id());
  for (const auto* who : {&late, &gone}) {
    auto refused = blob_store::put_delivery_receipt(backend(), receipt("s", *who, 2, root));
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().to_string(), HasSubstr("verify_unknown_key"));
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM federation_stream_delivery_receipts",
                   "SELECT COUNT(*) FROM zuzadezuz.federation_stream_delivery_receipts"),
            "4");

  // A stored row that breaks the model fails the listing.
  exec_sql(*engine_, "UPDATE federation_stream_delivery_receipts SET k = -1 WHERE k = 1",
           "UPDATE zuzadezuz.federation_stream_delivery_receipts SET k = -1 WHERE k = 1");
  auto broken = blob_store::list_delivery_receipts_for(backend(), "s", 100);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().to_string(), "backend: list_delivery_receipts_for: negative k");
}

INSTANTIATE_TEST_SUITE_P(Dialects, BlobStreams, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

// Two engines on one PostgreSQL database: one appends chunks (some below the newest seq), the other
// publishes heads over what it sees. Every head stored still matches the chunks held.
TEST(BlobStreamsRace, HeadsStayMatchingUnderConcurrentAppends) {
  DADUR_REQUIRE_PG();
  dadur_testing::TempDir dir;
  dadur_testing::PgDatabase pg;
  Engine writer = node_engine(pg.url(), dir.path() / "w", "writer", 11);
  Engine publisher = node_engine(pg.url(), dir.path() / "p", "publisher", 21);
  RegisteredSigners signers(80);
  const auto& producer = signers.get(publisher, "producer");

  std::atomic<bool> done{false};
  std::thread appender([&] {
    for (std::uint64_t i = 0; i < 150; ++i) {
      // Even steps in order; odd ones land just below the newest.
      const std::uint64_t seq = 10 + 2 * i - (i % 2 == 0 ? 0 : 3);
      (void)put_blob_chunk(writer.backend(), "race", seq, inline_body("r" + std::to_string(seq)), 0);
    }
    done = true;
  });
  int published = 0;
  while (!done) {
    auto hashes = blob_store::load_stream_chunk_hashes(publisher.backend(), "race");
    ASSERT_TRUE(hashes.has_value());
    if (hashes->empty()) continue;
    transparency::SignedTreeHead sth;
    sth.log_id = "stream:race";
    sth.tree_size = hashes->size();
    sth.root_hash = federation::stream_sth::build_store(*hashes).root();
    sth.timestamp = rfc3339::Instant::now();
    auto sig = producer.sign_hybrid(transparency::SignedTreeHead::signing_bytes_of(sth));
    ASSERT_TRUE(sig.has_value());
    sth.signature = *sig;
    if (blob_store::put_stream_sth(publisher.backend(), sth, producer.derived_key_id())) ++published;
  }
  appender.join();
  EXPECT_GT(published, 0);

  auto hashes = blob_store::load_stream_chunk_hashes(publisher.backend(), "race");
  ASSERT_TRUE(hashes.has_value());
  auto client = publisher.backend().postgres()->get_client();
  auto heads = (*client)->query("SELECT tree_size, root_hash FROM zuzadezuz.federation_stream_sth WHERE stream_id = 'race'");
  ASSERT_TRUE(heads.has_value());
  ASSERT_GT(heads->size(), 0);
  for (int i = 0; i < heads->size(); ++i) {
    const auto size = *store::postgres::safe_get_with<std::int64_t>(heads->row(i), "tree_size", BlobError::backend);
    const auto root = *store::postgres::safe_get_with<dadur_base::Bytes>(heads->row(i), "root_hash", BlobError::backend);
    std::vector<Sha256> prefix(hashes->begin(), hashes->begin() + size);
    const auto expected = federation::stream_sth::build_store(prefix).root();
    EXPECT_EQ(root, dadur_base::Bytes(expected.begin(), expected.end())) << "head of size " << size;
  }
}

}  // namespace
}  // namespace dadur_persist::engine
