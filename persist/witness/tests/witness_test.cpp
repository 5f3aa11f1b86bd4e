// Wholeness-witness admission, the stored form, the comparison of stored witnesses and the hard
// case of an equivocation.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/canonical.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-crypto/src/ml_dsa.hpp"
#include "persist/witness/admit.hpp"
#include "persist/witness/compare.hpp"

namespace {

namespace admit = dadur_persist::witness::admit;
namespace compare = dadur_persist::witness::compare;
namespace types = dadur_persist::witness::types;
namespace ww = dadur_verify_core::holonomic::wholeness_witness;
using dadur_base::Bytes;
using types::StoredWitness;
using types::WholenessWitness;
using types::WitnessAdmitError;
using Action = types::WitnessReconcileAction::Kind;

std::string b64(const Bytes& b) { return dadur_base::base64::encode(b); }

types::Hash32 root_of(std::uint8_t fill) {
  types::Hash32 r{};
  r.fill(fill);
  return r;
}

const auto& ed_key() {
  static const auto k = *dadur_crypto::Ed25519Signer::from_seed(Bytes(32, 21));
  return k;
}
const auto& ml_key() {
  static const auto k = *dadur_crypto::MlDsa65Signer::from_seed(Bytes(32, 22));
  return k;
}

// A witness and its bound hybrid signature, with every input of the gate as text.
struct Offer {
  WholenessWitness witness;
  std::string ed_sig;
  std::optional<std::string> ml_sig;
  std::string ed_pub = b64(*ed_key().public_key());
  std::optional<std::string> ml_pub = b64(*ml_key().public_key());
  std::optional<std::vector<std::string>> leaves;

  void sign() {
    const Bytes preimage = witness.canonical_preimage();
    const Bytes sig = *ed_key().sign(preimage);
    Bytes bound = preimage;
    bound.insert(bound.end(), sig.begin(), sig.end());
    ed_sig = b64(sig);
    ml_sig = b64(*ml_key().sign(bound));
  }
  std::expected<StoredWitness, WitnessAdmitError> admit() const {
    std::optional<std::string_view> ms, mp;
    if (ml_sig) ms = *ml_sig;
    if (ml_pub) mp = *ml_pub;
    std::optional<std::span<const std::string>> l;
    if (leaves) l = std::span<const std::string>(*leaves);
    return admit::admit_witness(witness, ed_sig, ms, "peer-pqc", ed_pub, mp, l);
  }
};

Offer valid_offer() {
  Offer o;
  const std::vector<std::string> leaves = {"leaf-b", "leaf-a", "leaf-c"};
  o.witness = {"peer-1", 7, 1700000000000, {"ns/docs", "ns/art", "ns/docs"}, ww::compute_merkle_root(leaves), 3, 1};
  o.sign();
  return o;
}

TEST(WitnessAdmit, AdmitsAndStoresAsReceived) {
  auto o = valid_offer();
  auto stored = o.admit();
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(stored->peer_id, "peer-1");
  EXPECT_EQ(stored->claim_namespaces, (std::vector<std::string>{"ns/docs", "ns/art", "ns/docs"}));
  EXPECT_EQ(stored->merkle_root, dadur_base::hex::encode(dadur_base::ByteView(o.witness.merkle_root)));
  EXPECT_EQ(stored->signature, o.ed_sig);
  EXPECT_EQ(stored->signature_ml_dsa_65, *o.ml_sig);
  EXPECT_EQ(stored->pqc_key_id, "peer-pqc");
  EXPECT_EQ(stored->as_verify_witness().value(), o.witness);

  o.leaves = std::vector<std::string>{"leaf-c", "leaf-a", "leaf-b"};
  EXPECT_TRUE(o.admit());
}

TEST(WitnessAdmit, Verdicts) {
  struct Case {
    std::string name;
    std::function<void(Offer&)> change;
    WitnessAdmitError::Kind kind;
    std::string text;  // display text, or its start when it ends in "…"
  };
  const std::vector<Case> cases = {
      {"version 2 without signatures",
       [](Offer& o) {
         o.witness.witness_version = 2;
         o.ml_sig.reset();
         o.ed_sig.clear();
       },
       WitnessAdmitError::Kind::UnsupportedVersion, "unsupported wholeness witness_version 2 (this build supports 1)"},
      {"no ML-DSA-65 signature", [](Offer& o) { o.ml_sig.reset(); }, WitnessAdmitError::Kind::HybridRequired,
       "wholeness witness classical-only / ML-DSA-65 half missing (PQC-mandatory) \u2014 \u00a719.0 hard cut"},
      {"empty ML-DSA-65 signature, garbage keys",
       [](Offer& o) {
         o.ml_sig = "";
         o.ed_pub = "%";
       },
       WitnessAdmitError::Kind::HybridRequired, ""},
      {"no ML-DSA-65 key", [](Offer& o) { o.ml_pub.reset(); }, WitnessAdmitError::Kind::HybridRequired, ""},
      {"Ed25519 key outside the alphabet", [](Offer& o) { o.ed_pub = "ab*d"; }, WitnessAdmitError::Kind::MalformedKey,
       "wholeness witness malformed producer key: ed25519 pubkey: Invalid symbol 42, offset 2."},
      {"ML-DSA-65 key unpadded", [](Offer& o) { o.ml_pub = o.ml_pub->substr(0, o.ml_pub->size() - 1); },
       WitnessAdmitError::Kind::MalformedKey, "wholeness witness malformed producer key: ml_dsa_65 pubkey: …"},
      {"Ed25519 signature url-safe", [](Offer& o) { o.ed_sig = "-_" + o.ed_sig.substr(2); },
       WitnessAdmitError::Kind::MalformedSignature,
       "wholeness witness malformed signature: ed25519 sig: Invalid symbol 45, offset 0."},
      {"ML-DSA-65 signature with stray bits", [](Offer& o) { o.ml_sig = "AB=="; },
       WitnessAdmitError::Kind::MalformedSignature, "wholeness witness malformed signature: ml_dsa_65 sig: …"},
      {"empty namespace list, after decoding",
       [](Offer& o) {
         o.witness.claim_namespaces.clear();
         o.sign();
       },
       WitnessAdmitError::Kind::NamespaceInvalid,
       "wholeness witness namespace invalid (empty or names self/anonymous) \u2014 WW-2"},
      {"namespace naming SELF",
       [](Offer& o) {
         o.witness.claim_namespaces = {"ns/SELF"};
         o.sign();
       },
       WitnessAdmitError::Kind::NamespaceInvalid, ""},
      {"disclosed leaves of another root", [](Offer& o) { o.leaves = std::vector<std::string>{"leaf-a"}; },
       WitnessAdmitError::Kind::RootMismatch,
       "wholeness witness root mismatch (signed root != recompute over disclosed leaves)"},
      {"ML-DSA-65 half over the preimage alone",
       [](Offer& o) { o.ml_sig = b64(*ml_key().sign(o.witness.canonical_preimage())); },
       WitnessAdmitError::Kind::HybridRequired, ""},
      {"Ed25519 half of another message",
       [](Offer& o) { o.ed_sig = b64(*ed_key().sign(dadur_base::as_bytes("other"))); },
       WitnessAdmitError::Kind::HybridVerify, "wholeness witness hybrid verify failed: classical signature invalid"},
      {"31-byte Ed25519 key", [](Offer& o) { o.ed_pub = b64(Bytes(31, 1)); }, WitnessAdmitError::Kind::HybridVerify,
       "wholeness witness hybrid verify failed: malformed key or signature"},
      {"short Ed25519 signature", [](Offer& o) { o.ed_sig = b64(Bytes(10, 1)); }, WitnessAdmitError::Kind::HybridVerify,
       "wholeness witness hybrid verify failed: classical signature invalid"},
      {"short ML-DSA-65 key", [](Offer& o) { o.ml_pub = b64(Bytes(10, 1)); }, WitnessAdmitError::Kind::HybridRequired, ""},
      {"witness changed after signing", [](Offer& o) { o.witness.epoch_id = 8; }, WitnessAdmitError::Kind::HybridVerify,
       "wholeness witness hybrid verify failed: classical signature invalid"},
  };
  for (const auto& c : cases) {
    Offer o = valid_offer();
    c.change(o);
    auto r = o.admit();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().to_string();
    if (c.text.empty()) continue;
    const std::string ellipsis = "\u2026";
    if (c.text.size() >= ellipsis.size() && c.text.ends_with(ellipsis)) {
      const std::string start = c.text.substr(0, c.text.size() - ellipsis.size());
      EXPECT_EQ(r.error().to_string().rfind(start, 0), 0u) << c.name << ": " << r.error().to_string();
    } else {
      EXPECT_EQ(r.error().to_string(), c.text) << c.name;
    }
  }
}

TEST(WitnessAdmit, MapHolonomicAndTokens) {
  using dadur_verify_core::holonomic::HolonomicError;
  EXPECT_EQ(admit::map_holonomic(HolonomicError::refused("ww_other")), WitnessAdmitError::hybrid_verify("ww_other"));
  EXPECT_EQ(admit::map_holonomic(HolonomicError::pqc_invalid()), WitnessAdmitError::hybrid_required());
  const std::vector<std::pair<WitnessAdmitError, std::string>> tokens = {
      {WitnessAdmitError::hybrid_required(), "witness_admit_hybrid_required"},
      {WitnessAdmitError::hybrid_verify("x"), "witness_admit_hybrid_verify"},
      {WitnessAdmitError::namespace_invalid(), "witness_admit_namespace_invalid"},
      {WitnessAdmitError::root_mismatch(), "witness_admit_root_mismatch"},
      {WitnessAdmitError::malformed_key("x"), "witness_admit_malformed_key"},
      {WitnessAdmitError::malformed_signature("x"), "witness_admit_malformed_signature"},
      {WitnessAdmitError::unsupported_version(2, 1), "witness_admit_unsupported_version"},
      {WitnessAdmitError::malformed_root(), "witness_admit_malformed_root"},
  };
  for (const auto& [e, token] : tokens) EXPECT_EQ(e.kind_token(), token);
  EXPECT_EQ(WitnessAdmitError::malformed_root().to_string(), "wholeness witness malformed merkle_root (not 64 hex chars)");
}

StoredWitness row(std::string peer, std::uint64_t epoch, std::vector<std::string> namespaces, std::uint8_t root) {
  return StoredWitness{std::move(peer), epoch, 1000 + epoch, std::move(namespaces),
                       types::encode_root_hex(root_of(root)), 0, 1, "", "", ""};
}

TEST(WitnessCompare, ClassifiesStoredRows) {
  auto upper = row("p", 1, {"a"}, 0xab);
  for (auto& c : upper.merkle_root) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string name;
    std::vector<StoredWitness> rows;
    Action action;
    std::size_t equivocations;
  };
  const std::vector<Case> cases = {
      {"no rows", {}, Action::Consistent, 0},
      {"one root twice", {row("p", 1, {"a"}, 1), row("p", 1, {"a"}, 1)}, Action::Consistent, 0},
      {"two roots, same peer, epoch and namespaces", {row("p", 1, {"a"}, 1), row("p", 1, {"a"}, 2)},
       Action::Equivocating, 1},
      {"three roots", {row("p", 1, {"a"}, 3), row("p", 1, {"a"}, 1), row("p", 1, {"a"}, 2)}, Action::Equivocating, 2},
      {"namespace sets equal up to order and duplicates", {row("p", 1, {"b", "a"}, 1), row("p", 1, {"a", "b", "a"}, 2)},
       Action::Equivocating, 1},
      {"other epochs", {row("p", 1, {"a"}, 1), row("p", 2, {"a"}, 2)}, Action::Divergent, 0},
      {"other namespaces", {row("p", 1, {"a"}, 1), row("p", 1, {"b"}, 2)}, Action::Divergent, 0},
      {"other peers", {row("p", 1, {"a"}, 1), row("q", 1, {"a"}, 2)}, Action::Divergent, 0},
      {"upper-case stored root reads back", {upper, row("p", 1, {"a"}, 0xab)}, Action::Consistent, 0},
  };
  for (const auto& c : cases) {
    auto r = compare::classify_stored(c.rows);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->kind, c.action) << c.name;
    EXPECT_EQ(r->equivocations.size(), c.equivocations) << c.name;
  }
}

TEST(WitnessCompare, MalformedStoredRootsStopTheComparison) {
  for (std::string bad : {std::string(63, 'a'), std::string(63, 'a') + "g", std::string(66, 'a'), std::string()}) {
    auto broken = row("p", 1, {"a"}, 1);
    broken.merkle_root = bad;
    std::vector<StoredWitness> rows = {row("p", 1, {"a"}, 2), broken};
    auto r = compare::classify_stored(rows);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), WitnessAdmitError::malformed_root());
  }
}

TEST(WitnessCompare, EquivocationHardCase) {
  std::vector<StoredWitness> rows = {row("peer-1", 42, {"ns/b", "ns/a"}, 0x22), row("peer-1", 42, {"ns/a", "ns/b"}, 0x11)};
  auto r = compare::classify_stored(rows);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->equivocations.size(), 1u);
  const dadur_base::rfc3339::Instant at{1740823200, 0};
  auto event = compare::equivocation_hard_case(r->equivocations[0], at);
  const std::string a(64, '1'), b(64, '2');
  EXPECT_EQ(event.event_id, "witness_equivocation:peer-1:42:" + a + ":" + b);
  EXPECT_EQ(event.kind, "witness_equivocation");
  EXPECT_EQ(event.target_key_id, std::optional<std::string>("peer-1"));
  EXPECT_EQ(event.subject_key_id, std::nullopt);
  EXPECT_EQ(event.emitted_at, at);
  EXPECT_EQ(dadur_base::json::canonical_python_dump(event.detail),
            R"({"claim_namespaces":["ns/a","ns/b"],"epoch_id":42,"peer_id":"peer-1","root_a":")" + a +
                R"(","root_b":")" + b + R"("})");
  // The same equivocation found again gives the same event.
  EXPECT_EQ(compare::equivocation_hard_case(compare::classify_stored(rows)->equivocations[0], at), event);
}

}  // namespace
