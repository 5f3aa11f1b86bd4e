// A stream's transparency log against an RFC 6962 reference written in Python's hashlib: roots,
// inclusion paths and consistency proofs for sizes 1 to 40; the anti-equivocation gate; the
// stored forms of signatures, witness signatures and roots.
#include "persist/federation/stream_sth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/src/hex.hpp"
#include "base/src/json/parse.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadur_persist::federation::stream_sth;
namespace tr = dadur_verify_core::transparency;
namespace json = dadur_base::json;

Sha256 chunk(int i) { return dadur_crypto::sha256(dadur_base::as_bytes(std::to_string(i))); }

std::vector<Sha256> chunks(int n) {
  std::vector<Sha256> out;
  for (int i = 0; i < n; ++i) out.push_back(chunk(i));
  return out;
}

std::string hex(const Sha256& s) { return dadur_base::hex::encode(s); }

constexpr const char* REFERENCE = R"(
import hashlib, json, sys
def H(b): return hashlib.sha256(b).digest()
leaves = [H(str(i).encode()) for i in range(40)]
def mth(d):
    if len(d) == 0: return bytes(32)
    if len(d) == 1: return H(b"\x00" + d[0])
    k = 1
    while k * 2 < len(d): k *= 2
    return H(b"\x01" + mth(d[:k]) + mth(d[k:]))
def path(m, d):
    if len(d) <= 1: return []
    k = 1
    while k * 2 < len(d): k *= 2
    if m < k: return path(m, d[:k]) + [mth(d[k:])]
    return path(m - k, d[k:]) + [mth(d[:k])]
def subproof(m, d, b):
    n = len(d)
    if m == n: return [] if b else [mth(d)]
    k = 1
    while k * 2 < n: k *= 2
    if m <= k: return subproof(m, d[:k], b) + [mth(d[k:])]
    return subproof(m - k, d[k:], False) + [mth(d[:k])]
out = {"roots": [], "paths": {}, "consistency": {}}
for n in range(0, 41):
    out["roots"].append(mth(leaves[:n]).hex())
for n in range(1, 41):
    for i in range(n):
        out["paths"]["%d/%d" % (i, n)] = [h.hex() for h in path(i, leaves[:n])]
    for m in range(1, n + 1):
        out["consistency"]["%d/%d" % (m, n)] = [h.hex() for h in subproof(m, leaves[:n], True)]
sys.stdout.write(json.dumps(out))
)";

std::vector<std::string> hex_list(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& e : *v.as_array()) out.emplace_back(*e.as_string());
  return out;
}

TEST(StreamLog, MatchesAnRfc6962ReferenceForSizesOneToForty) {
  const auto text = dadur_testing::run_python(dadur_testing::system_python(), REFERENCE);
  auto reference = json::parse(text);
  ASSERT_TRUE(reference.has_value());
  const auto all = chunks(40);
  EXPECT_EQ(hex(build_store({}).root()), std::string(64, '0'));
  for (int n = 0; n <= 40; ++n) {
    const std::vector<Sha256> first(all.begin(), all.begin() + n);
    EXPECT_EQ(hex(build_store(first).root()), *(*reference)["roots"][static_cast<std::size_t>(n)].as_string()) << n;
  }
  for (int n = 1; n <= 40; ++n) {
    for (int i = 0; i < n; ++i) {
      // The whole list is passed; the proof covers its first n leaves.
      auto proof = inclusion_proof(all, static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(n));
      ASSERT_TRUE(proof.has_value() && proof->has_value()) << i << "/" << n;
      const auto& p = **proof;
      std::vector<std::string> ours;
      Sha256 acc = p.leaf_hash;
      for (const auto& [right, sibling] : p.siblings) {
        ours.push_back(hex(sibling));
        acc = right ? tr::hash_node(acc, sibling) : tr::hash_node(sibling, acc);
      }
      EXPECT_EQ(ours, hex_list((*reference)["paths"][std::to_string(i) + "/" + std::to_string(n)])) << i << "/" << n;
      EXPECT_EQ(acc, p.root) << i << "/" << n;
      EXPECT_EQ(hex(p.root), *(*reference)["roots"][static_cast<std::size_t>(n)].as_string());
      EXPECT_EQ(p.entry_index, static_cast<std::uint64_t>(i));
      EXPECT_EQ(p.leaf_hash, tr::hash_leaf(dadur_base::ByteView(all[static_cast<std::size_t>(i)])));
    }
    for (int m = 1; m <= n; ++m) {
      auto proof = consistency_proof(all, static_cast<std::uint64_t>(m), static_cast<std::uint64_t>(n));
      ASSERT_TRUE(proof.has_value() && proof->has_value()) << m << "/" << n;
      std::vector<std::string> ours;
      for (const auto& h : (*proof)->proof_hashes) ours.push_back(hex(h));
      EXPECT_EQ(ours, hex_list((*reference)["consistency"][std::to_string(m) + "/" + std::to_string(n)]))
          << m << "/" << n;
      EXPECT_EQ((*proof)->old_tree_size, static_cast<std::uint64_t>(m));
      EXPECT_EQ((*proof)->new_tree_size, static_cast<std::uint64_t>(n));
    }
  }
}

TEST(StreamLog, ProofEdges) {
  const auto three = chunks(3);
  const auto l = [&](int i) { return tr::hash_leaf(dadur_base::ByteView(three[static_cast<std::size_t>(i)])); };
  // One leaf: no siblings, the leaf hash is the root.
  auto one = inclusion_proof(chunks(1), 0, 1);
  EXPECT_TRUE((*one)->siblings.empty());
  EXPECT_EQ((*one)->leaf_hash, (*one)->root);
  // Three leaves.
  auto last = inclusion_proof(three, 2, 3);
  ASSERT_EQ((*last)->siblings.size(), 1U);
  EXPECT_EQ((*last)->siblings[0], (tr::AuditStep{false, tr::hash_node(l(0), l(1))}));
  auto first = inclusion_proof(three, 0, 3);
  EXPECT_EQ((*first)->siblings, (std::vector<tr::AuditStep>{{true, l(1)}, {true, l(2)}}));
  // Nothing for an index at the size, a size over the held count, or size 0.
  EXPECT_FALSE(inclusion_proof(three, 3, 3)->has_value());
  EXPECT_FALSE(inclusion_proof(three, 0, 4)->has_value());
  EXPECT_FALSE(inclusion_proof(three, 0, 0)->has_value());
  // Consistency.
  EXPECT_FALSE(consistency_proof(three, 1, 4)->has_value());
  EXPECT_EQ(consistency_proof(three, 0, 3).error().to_string(),
            "backend: stream consistency_proof: invalid consistency-proof range: from=0 to=3 (tree_size=3)");
  EXPECT_EQ(consistency_proof(three, 0, 0).error().to_string(),
            "backend: stream consistency_proof: invalid consistency-proof range: from=0 to=0 (tree_size=0)");
  EXPECT_EQ(consistency_proof(three, 3, 2).error().to_string(),
            "backend: stream consistency_proof: invalid consistency-proof range: from=3 to=2 (tree_size=2)");
  EXPECT_TRUE((*consistency_proof(three, 3, 3))->proof_hashes.empty());
  const auto five = chunks(5);
  const auto m = [&](int i) { return tr::hash_leaf(dadur_base::ByteView(five[static_cast<std::size_t>(i)])); };
  EXPECT_EQ((*consistency_proof(five, 3, 5))->proof_hashes,
            (std::vector<Sha256>{m(2), m(3), tr::hash_node(m(0), m(1)), m(4)}));
}

TEST(StreamLog, StreamIds) {
  EXPECT_EQ(parse_stream_id("stream:abc").value(), "abc");
  EXPECT_EQ(parse_stream_id("stream:a:b").value(), "a:b");
  for (const char* bad : {"Stream:abc", "stream", ""}) {
    EXPECT_EQ(parse_stream_id(bad).error().to_string(),
              std::string("invalid argument: put_stream_sth: log_id \"") + bad +
                  "\" is not a stream log (expected `stream:<id>`)");
  }
  EXPECT_EQ(parse_stream_id("x\"y").error().to_string(),
            "invalid argument: put_stream_sth: log_id \"x\\\"y\" is not a stream log (expected `stream:<id>`)");
  EXPECT_EQ(parse_stream_id("stream:").error().to_string(), "invalid argument: put_stream_sth: empty stream_id in log_id");
}

TEST(StreamLog, AntiEquivocationGate) {
  const auto held = chunks(4);
  tr::SignedTreeHead head;
  head.log_id = "stream:s";
  head.tree_size = 0;
  EXPECT_TRUE(recompute_and_assert_root(head, held).has_value());
  head.root_hash[0] = 1;
  EXPECT_EQ(recompute_and_assert_root(head, held).error().to_string(),
            "invalid argument: put_stream_sth: root mismatch — STH claims 01" + std::string(62, '0') +
                " but persist's 0 chunks reproduce " + std::string(64, '0') + " (anti-equivocation gate)");
  head.tree_size = 3;
  head.root_hash = build_store({held[0], held[1], held[2]}).root();
  EXPECT_TRUE(recompute_and_assert_root(head, held).has_value());
  // Over-claimed: refused even though the root matches a prefix.
  EXPECT_EQ(recompute_and_assert_root(head, {held[0], held[1]}).error().to_string(),
            "invalid argument: put_stream_sth: STH claims tree_size 3 but persist holds only 2 chunks for the stream");
  head.tree_size = 4;
  EXPECT_EQ(recompute_and_assert_root(head, held).error().kind(), BlobError::Kind::InvalidArgument);
}

TEST(StreamLog, StoredForms) {
  dadur_crypto::HybridSignature sig;
  sig.classical.signature = {1, 2};
  sig.classical.public_key = {3};
  sig.pqc.signature = {4};
  sig.pqc.public_key = {5};
  const auto bytes = serialize_signature(sig);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), dadur_crypto::to_json(sig));
  EXPECT_EQ(deserialize_signature(bytes).value(), sig);
  EXPECT_THAT(deserialize_signature(dadur_base::as_bytes("{")).error().to_string(),
              ::testing::StartsWith("backend: stream-sth signature deserialize: "));
  EXPECT_EQ(serialize_witness_signatures({}), "[]");
  EXPECT_TRUE(deserialize_witness_signatures("[]").value().empty());
  tr::WitnessSignature w;
  w.witness_id = "w1";
  w.signature = sig;
  w.consistency_proof.prior_tree_size = 2;
  w.consistency_proof.consistency_path = {chunk(1)};
  const auto text = serialize_witness_signatures({w, w});
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(deserialize_witness_signatures(text).value(), (std::vector<tr::WitnessSignature>{w, w}));
  EXPECT_THAT(deserialize_witness_signatures("{").error().to_string(),
              ::testing::StartsWith("backend: stream-sth witness sigs deserialize: "));
  const Sha256 root = chunk(7);
  EXPECT_EQ(root_hash_from_bytes(dadur_base::ByteView(root)).value(), root);
  for (std::size_t n : {31U, 33U}) {
    const dadur_base::Bytes b(n, 0);
    EXPECT_EQ(root_hash_from_bytes(b).error().to_string(),
              "backend: stream-sth root_hash column expected 32 bytes, got " + std::to_string(n));
  }
}

}  // namespace
