#include <gtest/gtest.h>

#include "dadur-verify-core/src/holonomic/aggregation.hpp"
#include "dadur-verify-core/src/holonomic/preimage.hpp"
#include "dadur-verify-core/src/holonomic/wholeness_witness.hpp"
#include "dadur-verify-core/tests/support.hpp"
#include "testing/src/testing.hpp"

namespace dadur_verify_core::holonomic {
namespace {

using preimage::BoundSignatureBytes;
using preimage::Preimage;
using preimage::verify_bound_hybrid;
using testing::hex;
namespace ww = wholeness_witness;

// A signer with raw keys and raw bound signatures.
struct RawSigner {
  testing::Holder holder;
  Bytes ed_key() const { return *holder.ed25519->public_key(); }
  Bytes pq_key() const { return holder.mldsa65->public_key_bytes(); }
  std::pair<Bytes, Bytes> sign(ByteView message) const {
    Bytes s1 = *holder.ed25519->sign(message);
    Bytes bound(message.begin(), message.end());
    bound.insert(bound.end(), s1.begin(), s1.end());
    return {s1, *holder.mldsa65->sign(bound)};
  }
};

const RawSigner& signer() {
  static const RawSigner s{testing::Holder::make("w", 70)};
  return s;
}
const RawSigner& other_signer() {
  static const RawSigner s{testing::Holder::make("o", 71)};
  return s;
}

TEST(BoundHybrid, Check) {
  const auto message = dadur_base::as_bytes("preimage");
  const auto [s1, s2] = signer().sign(message);
  const auto [o1, o2] = other_signer().sign(message);
  const Bytes unbound = *signer().holder.mldsa65->sign(message);
  const Bytes ed = signer().ed_key(), pq = signer().pq_key();
  EXPECT_TRUE(verify_bound_hybrid(message, {s1, ByteView(s2)}, ed, pq));
  struct Case {
    const char* name;
    BoundSignatureBytes signature;
    Bytes ed_key;
    Bytes pq_key;
    HolonomicError::Kind kind;
  } cases[] = {
      {"unbound ML-DSA-65 half", {s1, ByteView(unbound)}, ed, pq, HolonomicError::Kind::PqcInvalid},
      {"31-byte key, empty halves", {ByteView(), ByteView()}, Bytes(31, 1), pq, HolonomicError::Kind::MalformedEdKey},
      {"wrong Ed25519 half", {o1, ByteView(s2)}, ed, pq, HolonomicError::Kind::ClassicalInvalid},
      {"no ML-DSA-65 half", {s1, std::nullopt}, ed, pq, HolonomicError::Kind::PqcInvalid},
      {"empty ML-DSA-65 key", {s1, ByteView(s2)}, ed, Bytes{}, HolonomicError::Kind::PqcInvalid},
      {"Ed25519 half and key swapped for another's", {o1, ByteView(s2)}, other_signer().ed_key(), pq, HolonomicError::Kind::PqcInvalid},
  };
  for (const auto& c : cases) {
    auto r = verify_bound_hybrid(message, c.signature, c.ed_key, c.pq_key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
  }
  EXPECT_EQ(hex(Preimage::lp(Preimage(""), dadur_base::as_bytes("abc")).bytes()), std::string(32, '0') + "00000003616263");
  EXPECT_EQ(hex(Preimage::lp(Preimage(""), ByteView()).bytes()), std::string(32, '0') + "00000000");
}

ww::WholenessWitness witness(std::vector<std::string> namespaces) {
  return ww::WholenessWitness{"p", 1, 2, std::move(namespaces), Hash32{}, 0, 1};
}

TEST(WholenessWitness, Preimage) {
  const auto tag = "57572d505245494d4147452d76310000";
  EXPECT_EQ(hex(witness({"a"}).canonical_preimage()),
            std::string(tag) + "0000000170" "0000000000000001" + std::string(64, '0') + "00000000" "00000001" "0000000161"
                "0000000000000002" "0001");
  EXPECT_EQ(witness({}).canonical_preimage().size(), 79u);
  EXPECT_EQ(witness({"b", "a"}).canonical_preimage(), witness({"a", "b"}).canonical_preimage());
  EXPECT_NE(witness({"a", "a"}).canonical_preimage(), witness({"a"}).canonical_preimage());
}

// Roots against the same rule written in Python with hashlib.
TEST(WholenessWitness, MerkleRootMatchesPython) {
  const std::vector<std::vector<std::string>> sets = {{}, {"a"}, {"b", "a"}, {"a", "b", "c"}, {"x", "a", "a", "q", "z"}};
  std::string ours;
  for (const auto& s : sets) ours += hex(ww::compute_merkle_root(s)) + "\n";
  const std::string py = dadur_testing::run_python(dadur_testing::system_python(), R"PY(
import hashlib
def root(leaves):
    if not leaves: return hashlib.sha256(b"WW-v1-empty").digest()
    level = [hashlib.sha256(l.encode()).digest() for l in sorted(leaves)]
    while len(level) > 1:
        if len(level) % 2: level.append(level[-1])
        level = [hashlib.sha256(level[i] + level[i + 1]).digest() for i in range(0, len(level), 2)]
    return level[0]
for s in [[], ["a"], ["b", "a"], ["a", "b", "c"], ["x", "a", "a", "q", "z"]]: print(root(s).hex())
)PY");
  EXPECT_EQ(ours, py);
  const Hash32 a = sha256(std::string_view("a")), b = sha256(std::string_view("b")), c = sha256(std::string_view("c"));
  EXPECT_EQ(ww::compute_merkle_root(std::vector<std::string>{"c", "a", "b"}), sha256_concat({sha256_concat({a, b}), sha256_concat({c, c})}));
  EXPECT_EQ(ww::sha256(std::vector<ByteView>{dadur_base::as_bytes("ab"), dadur_base::as_bytes("c")}), sha256(std::string_view("abc")));
}

TEST(WholenessWitness, Verification) {
  const std::vector<std::string> leaves = {"l1", "l2", "l3"};
  ww::WholenessWitness w = witness({"corpus:public"});
  w.merkle_root = ww::compute_merkle_root(leaves);
  const Bytes message = w.canonical_preimage();
  const auto [s1, s2] = signer().sign(message);
  const BoundSignatureBytes sig{s1, ByteView(s2)};
  EXPECT_TRUE(ww::verify_witness(w, message, sig, signer().ed_key(), signer().pq_key(), std::nullopt));
  EXPECT_TRUE(ww::verify_witness(w, message, sig, signer().ed_key(), signer().pq_key(), std::span<const std::string>(leaves)));
  const std::vector<std::string> other_leaves = {"l1", "l2"};
  EXPECT_EQ(ww::verify_witness(w, message, sig, signer().ed_key(), signer().pq_key(), std::span<const std::string>(other_leaves)),
            std::unexpected(HolonomicError::refused("ww_root_mismatch")));
  for (const char* ns : {"Self", "SELF", "myself", "Anonymous-x", "data:anonymous"}) {
    ww::WholenessWitness bad = w;
    bad.claim_namespaces.push_back(ns);
    // Refused before any signature work: the signature given is garbage.
    EXPECT_EQ(ww::verify_witness(bad, message, {ByteView(), std::nullopt}, Bytes{}, Bytes{}, std::nullopt),
              std::unexpected(HolonomicError::refused("ww_namespace")))
        << ns;
  }
  EXPECT_EQ(ww::verify_witness(witness({}), message, {ByteView(), std::nullopt}, Bytes{}, Bytes{}, std::nullopt),
            std::unexpected(HolonomicError::refused("ww_namespace")));
  EXPECT_EQ(ww::verify_witness(w, message, {s1, std::nullopt}, signer().ed_key(), signer().pq_key(), std::nullopt),
            std::unexpected(HolonomicError::pqc_invalid()));
}

TEST(WholenessWitness, Comparison) {
  const auto at = [](std::string peer, std::uint64_t epoch, std::vector<std::string> ns, std::uint8_t root) {
    ww::WholenessWitness w{std::move(peer), epoch, 0, std::move(ns), Hash32{root}, 0, 1};
    return w;
  };
  using Kind = ww::WitnessComparison::Kind;
  EXPECT_EQ(ww::compare_witnesses({}).kind, Kind::Consistent);
  EXPECT_EQ(ww::compare_witnesses(std::vector{at("p", 1, {"a"}, 1), at("p", 1, {"a"}, 1)}).kind, Kind::Consistent);
  EXPECT_EQ(ww::compare_witnesses(std::vector{at("p", 1, {"a"}, 1), at("p", 2, {"a"}, 2)}).kind, Kind::Divergent);
  auto two = ww::compare_witnesses(std::vector{at("p", 1, {"b", "a"}, 2), at("p", 1, {"a", "b", "a"}, 1)});
  ASSERT_EQ(two.kind, Kind::Equivocating);
  ASSERT_EQ(two.equivocations.size(), 1u);
  EXPECT_EQ(two.equivocations[0], (ww::Equivocation{"p", {"a", "b"}, 1, Hash32{1}, Hash32{2}}));
  auto three = ww::compare_witnesses(std::vector{at("q", 1, {"a"}, 3), at("q", 1, {"a"}, 1), at("q", 1, {"a"}, 2), at("p", 9, {"z"}, 5)});
  ASSERT_EQ(three.equivocations.size(), 2u);
  EXPECT_EQ(three.equivocations[0].root_a, Hash32{1});
  EXPECT_EQ(three.equivocations[1].root_b, Hash32{3});
}

TEST(Aggregation, PreimageAndSignature) {
  aggregation::AggregationMetaV1 meta{1, "c", "k", 2, "a", 3, Hash32{}, "n"};
  const Bytes pre = meta.signing_preimage();
  EXPECT_EQ(pre.size(), 80u);
  EXPECT_EQ(hex(pre), "4147472d4d4554412d76310000000000" "00000001" "0000000163" "000000016b" "00000002" "0000000161" "00000003" +
                          std::string(64, '0') + "000000016e");
  EXPECT_EQ(aggregation::AggregationMetaV1{}.signing_preimage().size(), 76u);

  const auto [s1, s2] = signer().sign(pre);
  EXPECT_TRUE(aggregation::verify_aggregation_meta(meta, s1, s2, signer().ed_key(), signer().pq_key()));
  aggregation::AggregationMetaV1 changed = meta;
  changed.member_commitment[31] = 1;
  EXPECT_FALSE(aggregation::verify_aggregation_meta(changed, s1, s2, signer().ed_key(), signer().pq_key()));
  changed = meta;
  changed.tier = 3;
  EXPECT_FALSE(aggregation::verify_aggregation_meta(changed, s1, s2, signer().ed_key(), signer().pq_key()));
  const Bytes unbound = *signer().holder.mldsa65->sign(pre);
  EXPECT_FALSE(aggregation::verify_aggregation_meta(meta, s1, Bytes{}, signer().ed_key(), signer().pq_key()));
  EXPECT_FALSE(aggregation::verify_aggregation_meta(meta, s1, s2, signer().ed_key(), Bytes{}));
  EXPECT_FALSE(aggregation::verify_aggregation_meta(meta, s1, unbound, signer().ed_key(), signer().pq_key()));
  Bytes long_key = signer().ed_key();
  long_key.push_back(0);
  EXPECT_FALSE(aggregation::verify_aggregation_meta(meta, s1, s2, long_key, signer().pq_key()));
  long_key.resize(31);
  EXPECT_FALSE(aggregation::verify_aggregation_meta(meta, s1, s2, long_key, signer().pq_key()));
}

TEST(Aggregation, CommitmentsAndDescent) {
  const std::vector<std::string> ab = {"a", "b"}, ba = {"b", "a"}, aa = {"a", "a"}, a = {"a"};
  EXPECT_EQ(aggregation::member_commitment(ab), aggregation::member_commitment(ba));
  EXPECT_NE(aggregation::member_commitment(aa), aggregation::member_commitment(a));
  EXPECT_EQ(aggregation::member_commitment({}), sha256(std::string_view("WW-v1-empty")));
  aggregation::AggregationMetaV1 meta;
  meta.member_commitment = aggregation::member_commitment(ab);
  EXPECT_TRUE(aggregation::verify_member_commitment(meta, ba));
  EXPECT_FALSE(aggregation::verify_member_commitment(meta, a));
  EXPECT_FALSE(aggregation::verify_member_commitment(meta, std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(aggregation::verify_member_commitment(meta, std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(aggregation::descend_order(std::vector<std::string>{"b", "ab", "a", "b"}), (std::vector<std::string>{"a", "ab", "b", "b"}));
  EXPECT_TRUE(aggregation::descend_order({}).empty());
}

}  // namespace
}  // namespace dadur_verify_core::holonomic

namespace dadur_verify_core::holonomic {
namespace {

// Pairing an odd last node with itself (the rule peers compute) makes a list and the same list
// with its last id repeated commit alike when the count is odd: that addition goes unseen.
TEST(Aggregation, RepeatingTheLastOfAnOddListIsNotSeen) {
  aggregation::AggregationMetaV1 meta;
  meta.member_commitment = aggregation::member_commitment(std::vector<std::string>{"a", "b", "c"});
  EXPECT_TRUE(aggregation::verify_member_commitment(meta, std::vector<std::string>{"a", "b", "c", "c"}));
}

}  // namespace
}  // namespace dadur_verify_core::holonomic
