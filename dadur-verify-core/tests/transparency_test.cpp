#include "dadur-verify-core/src/transparency.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "dadur-verify-core/tests/support.hpp"
#include "testing/src/testing.hpp"

namespace dadur_verify_core::transparency {
namespace {

using testing::hex;

Levels tree_of(std::size_t n) {
  Levels levels;
  for (std::size_t i = 0; i < n; ++i) append_leaf_to_levels(levels, hash_leaf(dadur_base::as_bytes("d" + std::to_string(i))));
  return levels;
}

Hash32 leaf(std::size_t i) { return hash_leaf(dadur_base::as_bytes("d" + std::to_string(i))); }

// The example tree of RFC 6962 section 2.1.3 (seven leaves d0..d6): audit paths and consistency
// proofs as the RFC lists them.
TEST(Transparency, Rfc6962Examples) {
  const Levels levels = tree_of(7);
  const Hash32 a = leaf(0), b = leaf(1), c = leaf(2), d = leaf(3), e = leaf(4), f = leaf(5), j = leaf(6);
  const Hash32 g = hash_node(a, b), h = hash_node(c, d), i = hash_node(e, f), k = hash_node(g, h), l = hash_node(i, j);
  EXPECT_EQ(levels.back().size(), 1u);
  EXPECT_EQ(levels.back()[0], hash_node(k, l));
  const auto hashes = [](const std::vector<AuditStep>& path) {
    std::vector<Hash32> out;
    for (const auto& step : path) out.push_back(step.second);
    return out;
  };
  EXPECT_EQ(hashes(inclusion_path_from_levels(levels, 0)), (std::vector{b, h, l}));
  EXPECT_EQ(hashes(inclusion_path_from_levels(levels, 3)), (std::vector{c, g, l}));
  EXPECT_EQ(hashes(inclusion_path_from_levels(levels, 4)), (std::vector{f, j, k}));
  EXPECT_EQ(inclusion_path_from_levels(levels, 6), (std::vector<AuditStep>{{false, i}, {false, k}}));
  const auto consistency = [&](std::uint64_t m) {
    std::vector<Hash32> out;
    subproof_from_levels(m, 0, 7, true, levels, out);
    return out;
  };
  EXPECT_EQ(consistency(3), (std::vector{c, d, g, l}));
  EXPECT_EQ(consistency(4), (std::vector{l}));
  EXPECT_EQ(consistency(6), (std::vector{i, j, k}));
  EXPECT_TRUE(consistency(7).empty());
}

TEST(Transparency, LevelsAndPaths) {
  const Hash32 A = leaf(0), B = leaf(1), C = leaf(2), D = leaf(3);
  Levels levels = tree_of(3);
  EXPECT_EQ(levels, (Levels{{A, B, C}, {hash_node(A, B), C}, {hash_node(hash_node(A, B), C)}}));
  append_leaf_to_levels(levels, D);
  EXPECT_EQ(levels, (Levels{{A, B, C, D}, {hash_node(A, B), hash_node(C, D)}, {hash_node(hash_node(A, B), hash_node(C, D))}}));
  EXPECT_EQ(tree_of(1), (Levels{{A}}));
  const Levels five = tree_of(5);
  EXPECT_EQ(five.back()[0], hash_node(range_root(five, 0, 4), leaf(4)));
  EXPECT_EQ(inclusion_path_from_levels(five, 4), (std::vector<AuditStep>{{false, range_root(five, 0, 4)}}));
  EXPECT_TRUE(inclusion_path_from_levels(tree_of(1), 0).empty());
  EXPECT_EQ(inclusion_path_from_levels(tree_of(3), 2), (std::vector<AuditStep>{{false, hash_node(A, B)}}));
  EXPECT_EQ(inclusion_path_from_levels(tree_of(4), 0), (std::vector<AuditStep>{{true, B}, {true, hash_node(C, D)}}));
  EXPECT_EQ(range_root(five, 2, 0), Hash32{});
}

// Roots, audit paths and consistency proofs for every size up to 17 against RFC 6962's
// recursive definitions written in Python with hashlib.
TEST(Transparency, MatchesPythonRfc6962) {
  std::ostringstream ours;
  for (std::uint64_t n = 1; n <= 17; ++n) {
    const Levels levels = tree_of(n);
    ours << "root " << n << " " << hex(levels.back()[0]) << "\n";
    for (std::uint64_t m = 0; m < n; ++m) {
      ours << "path " << m << " " << n;
      for (const auto& step : inclusion_path_from_levels(levels, m)) ours << " " << hex(step.second);
      ours << "\n";
    }
    for (std::uint64_t m = 1; m < n; ++m) {
      std::vector<Hash32> proof;
      subproof_from_levels(m, 0, n, true, levels, proof);
      ours << "cons " << m << " " << n;
      for (const auto& p : proof) ours << " " << hex(p);
      ours << "\n";
    }
  }
  const std::string reference = dadur_testing::run_python(dadur_testing::system_python(), R"PY(
import hashlib
def leaf(i): return hashlib.sha256(b"\x00" + ("d%d" % i).encode()).digest()
def node(l, r): return hashlib.sha256(b"\x01" + l + r).digest()
def k_of(n):
    k = 1
    while k * 2 < n: k *= 2
    return k
def mth(d):
    if len(d) == 1: return d[0]
    k = k_of(len(d))
    return node(mth(d[:k]), mth(d[k:]))
def path(m, d):
    if len(d) == 1: return []
    k = k_of(len(d))
    return path(m, d[:k]) + [mth(d[k:])] if m < k else path(m - k, d[k:]) + [mth(d[:k])]
def subproof(m, d, b):
    if m == len(d): return [] if b else [mth(d)]
    k = k_of(len(d))
    return subproof(m, d[:k], b) + [mth(d[k:])] if m <= k else subproof(m - k, d[k:], False) + [mth(d[:k])]
out = []
for n in range(1, 18):
    d = [leaf(i) for i in range(n)]
    out.append("root %d %s" % (n, mth(d).hex()))
    for m in range(n): out.append(" ".join(["path %d %d" % (m, n)] + [h.hex() for h in path(m, d)]))
    for m in range(1, n): out.append(" ".join(["cons %d %d" % (m, n)] + [h.hex() for h in subproof(m, d, True)]))
print("\n".join(out))
)PY");
  EXPECT_EQ(ours.str(), reference);
}

TEST(Transparency, SigningBytes) {
  const Hash32 root{1, 2, 3};
  const auto bytes = SignedTreeHead::signing_bytes("abcde", 7, root, {1'700'000'000, 5});
  EXPECT_EQ(bytes.size(), 61u);
  EXPECT_EQ(hex(bytes), "05000000" + hex(dadur_base::as_bytes("abcde")) + "0700000000000000" + hex(root) +
                            "00f1536500000000" "05000000");
  const auto before_1970 = SignedTreeHead::signing_bytes("", 0, Hash32{}, {-1, 0});
  EXPECT_EQ(hex(dadur_base::ByteView(before_1970).subspan(44, 8)), "ffffffffffffffff");
  SignedTreeHead head;
  head.log_id = "stream:x";
  EXPECT_EQ(SignedTreeHead::signing_bytes_of(head).size(), 64u);
  EXPECT_EQ(TransparencyError::index_out_of_range(5, 3).to_string(), "index 5 out of range (tree_size=3)");
  EXPECT_EQ(TransparencyError::invalid_consistency_range(0, 4, 3).to_string(),
            "invalid consistency-proof range: from=0 to=4 (tree_size=3)");
  EXPECT_EQ(TransparencyError::storage("levels lock poisoned").to_string(), "transparency storage error: levels lock poisoned");
}

std::string hash_json(std::uint8_t first, std::size_t n = 32) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(i == 0 ? first : 0);
  return out + "]";
}

std::string signature_json() {
  dadur_crypto::HybridSignature sig;
  sig.classical.signature = {1, 2};
  sig.classical.public_key = {3};
  sig.pqc.signature = {4};
  sig.pqc.public_key = {5};
  return dadur_crypto::to_json(sig);
}

std::string head_json(const std::string& root_hash, const std::string& timestamp, const std::string& extra = "") {
  return R"({"log_id":"stream:s","tree_size":3,"root_hash":)" + root_hash + R"(,"timestamp":")" + timestamp +
         R"(","signature":)" + signature_json() + extra + "}";
}

TEST(TransparencyRecords, TreeHeadForms) {
  auto head = signed_tree_head_from_text(head_json(hash_json(255), "2025-01-02T05:04:05+02:00"));
  ASSERT_TRUE(head) << head.error().to_string();
  EXPECT_TRUE(head->witness_signatures.empty());
  EXPECT_EQ(head->root_hash[0], 255);
  EXPECT_EQ(to_text(*head), head_json(hash_json(255), "2025-01-02T03:04:05Z", R"(,"witness_signatures":[])"));
  const std::pair<const char*, const char*> times[] = {{"2025-01-02T03:04:05.5Z", "2025-01-02T03:04:05.500Z"},
                                                       {"2025-01-02T03:04:05.123456789Z", "2025-01-02T03:04:05.123456789Z"},
                                                       {"2025-01-02T03:04:05.000001Z", "2025-01-02T03:04:05.000001Z"}};
  for (const auto& [in, out] : times) {
    auto h = signed_tree_head_from_text(head_json(hash_json(0), in));
    ASSERT_TRUE(h) << in;
    EXPECT_NE(to_text(*h).find(std::string("\"timestamp\":\"") + out + "\""), std::string::npos) << in;
  }
  auto positional = signed_tree_head_from_text("[\"l\",18446744073709551615," + hash_json(1) + ",\"2025-01-02T03:04:05Z\"," +
                                               signature_json() + "]");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(positional->tree_size, 18446744073709551615u);

  const std::string witness = R"({"witness_id":"w","signature":)" + signature_json() +
                              R"(,"consistency_proof":{"prior_tree_size":2,"prior_root_hash":)" + hash_json(7) +
                              R"(,"consistency_path":[)" + hash_json(8) + "]}}";
  auto with_witness = signed_tree_head_from_text(head_json(hash_json(0), "2025-01-02T03:04:05Z", R"(,"witness_signatures":[)" + witness + "]"));
  ASSERT_TRUE(with_witness) << with_witness.error().to_string();
  ASSERT_EQ(with_witness->witness_signatures.size(), 1u);
  EXPECT_EQ(with_witness->witness_signatures[0].consistency_proof.prior_tree_size, 2u);
  EXPECT_EQ(to_text(with_witness->witness_signatures[0]), witness);
  auto list = witness_signatures_from_text("[" + witness + "," + witness + "]");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);

  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {head_json("\"00ff\"", "2025-01-02T03:04:05Z"), "invalid type: string \"00ff\", expected an array of length 32"},
      {head_json(hash_json(0, 31), "2025-01-02T03:04:05Z"), "invalid length 31, expected an array of length 32"},
      {head_json(hash_json(0, 33), "2025-01-02T03:04:05Z"), "trailing characters"},
      {head_json("[256" + hash_json(0).substr(2), "2025-01-02T03:04:05Z"), "invalid value: integer `256`, expected u8"},
      {head_json(hash_json(0), "2025-01-02T03:04:05Z", R"(,"tree_size":4)"), "duplicate field `tree_size`"},
      {R"({"log_id":"l","tree_size":1,"root_hash":)" + hash_json(0) + R"(,"timestamp":"2025-01-02T03:04:05Z"})",
       "missing field `signature`"},
      {R"({"log_id":"l","tree_size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"log_id":"l","tree_size":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {head_json(hash_json(0), "2025-13-02T03:04:05Z"), "input is out of range"},
      {R"(["l",1])", "invalid length 2, expected struct SignedTreeHead with 6 elements"},
      {"7", "invalid type: integer `7`, expected struct SignedTreeHead"},
      {head_json(hash_json(0), "2025-01-02T03:04:05Z", R"(,"witness_signatures":[{"witness_id":"w","signature":)" + signature_json() + "}]"),
       "missing field `consistency_proof`"},
      {head_json(hash_json(0), "2025-01-02T03:04:05Z",
                 R"(,"witness_signatures":[{"witness_id":"w","signature":)" + signature_json() +
                     R"(,"consistency_proof":{"old_tree_size":1,"new_tree_size":2,"proof_hashes":[]}}])"),
       "missing field `prior_tree_size`"},
  };
  for (const auto& c : cases) {
    auto r = signed_tree_head_from_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(TransparencyRecords, ProofForms) {
  const MerkleProof proof{2, Hash32{0, 10, 255}, {{true, Hash32{1}}, {false, Hash32{2}}}, Hash32{3}};
  const std::string text = to_text(proof);
  EXPECT_TRUE(text.starts_with(R"({"entry_index":2,"leaf_hash":[0,10,255,0,)")) << text;
  EXPECT_NE(text.find(R"("siblings":[[true,[1,0,)"), std::string::npos);
  EXPECT_NE(text.find(R"(]],[false,[2,0,)"), std::string::npos);
  EXPECT_EQ(to_text(ConsistencyProof{3, 3, {}}), R"({"old_tree_size":3,"new_tree_size":3,"proof_hashes":[]})");
}

}  // namespace
}  // namespace dadur_verify_core::transparency
