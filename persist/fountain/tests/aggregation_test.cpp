// Aggregation records: JSON forms, admission of a fold, descent of its sources and the stratum
// shed, over an in-memory fountain content store.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/src/hex.hpp"
#include "dadur-verify-core/src/holonomic/aggregation.hpp"
#include "persist/fountain/aggregation.hpp"
#include "persist/fountain/content_store.hpp"
#include "persist/fountain/tests/support.hpp"

namespace {

using namespace fountain_testing;
namespace agg = dadur_persist::fountain::aggregation;
namespace holonomic = dadur_verify_core::holonomic::aggregation;
namespace store = dadur_persist::store;
using agg::AggregationMetaError;
using agg::DescentConsent;
using dadur_persist::fountain::types::FountainTier;
using Kind = AggregationMetaError::Kind;

std::string commitment_hex(const std::vector<std::string>& ids) {
  auto c = holonomic::member_commitment(ids);
  return dadur_base::hex::encode(dadur_base::ByteView(c));
}

const std::vector<std::string> SOURCES = {"src-b", "src-a", "src-c"};

// A fold of SOURCES at level 2 with its composite manifest and the aggregator's signature.
struct Fold {
  agg::AggregationMetaV1 meta;
  FountainManifestV1 composite;
};

void sign_inputs(agg::AggregationMetaVerifyInputsV1& in, const Producer& by) {
  auto preimage = in.to_verify_meta()->signing_preimage();
  auto [ed_sig, ml_sig] = by.sign(preimage);
  in.sig_ed25519_b64 = ed_sig;
  in.sig_ml_dsa_65_b64 = ml_sig;
}

Fold fold() {
  Fold f;
  f.composite = signed_manifest("agg-1", "aggregate:notes", 2, 1);
  auto& in = f.meta.verification;
  in = {1, "agg-1", "aggregate:notes", 2, "mean-v1", 3, commitment_hex(SOURCES), "eps=0.1", "", ""};
  sign_inputs(in, producer());
  f.meta.aggregate_content_id = "agg-1";
  f.meta.source_corpus_kind = "notes";
  f.meta.aggregation_level = 2;
  f.meta.fan_in = 3;
  f.meta.member_commitment = in.member_commitment_hex;
  f.meta.aggregation_meta = {1, 2, 3};
  return f;
}

TEST(AggregationMeta, ReadsJson) {
  auto m = agg::AggregationMetaV1::from_json(
      R"({"verification":{"sig_ml_dsa_65_b64":"","sig_ed25519_b64":"","noise_floor_descriptor":"n",)"
      R"("member_commitment_hex":"00","source_count":3,"aggregation_algorithm_id":"a","tier":2,"corpus_kind":"k",)"
      R"("content_id":"c","version":1,"extra":[1]},"aggregation_meta":"AQID","member_commitment":"00","fan_in":3,)"
      R"("aggregation_level":2,"source_corpus_kind":"k","aggregate_content_id":"c","comment":null})");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->aggregation_meta, (Bytes{1, 2, 3}));
  EXPECT_EQ(m->verification.tier, 2u);

  const std::string good = R"({"aggregate_content_id":"c","source_corpus_kind":"k","aggregation_level":2,"fan_in":3,)"
                           R"("member_commitment":"00","aggregation_meta":"AQID","verification":{"version":1,)"
                           R"("content_id":"c","corpus_kind":"k","tier":2,"aggregation_algorithm_id":"a",)"
                           R"("source_count":3,"member_commitment_hex":"00","noise_floor_descriptor":"n",)"
                           R"("sig_ed25519_b64":"","sig_ml_dsa_65_b64":""}})";
  struct Case {
    std::string from, to, message;
  };
  const std::vector<Case> cases = {
      {R"("AQID")", R"("AQI")", "Invalid padding"},
      {R"("aggregation_level":2)", R"("aggregation_level":-1)", "invalid value: integer `-1`, expected u64"},
      {R"("aggregation_level":2)", R"("aggregation_level":1.5)", "invalid type: floating point `1.5`, expected u64"},
      {R"("tier":2,)", "", "missing field `tier`"},
      {R"("fan_in":3,)", R"("fan_in":3,"fan_in":3,)", "duplicate field `fan_in`"},
      {R"("source_count":3)", R"("source_count":4294967296)", "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) {
    std::string text = good;
    text.replace(text.find(c.from), c.from.size(), c.to);
    auto r = agg::AggregationMetaV1::from_json(text);
    ASSERT_FALSE(r) << c.to;
    EXPECT_EQ(r.error().message(), c.message) << c.to;
  }
}

TEST(AggregationRecord, WritesFieldOrderAndBase64) {
  agg::AggregationRecordV1 r{"agg-1", "notes", 2, 3, "ab", {1, 2, 3}, -5};
  EXPECT_EQ(r.to_json(),
            R"({"aggregate_content_id":"agg-1","source_corpus_kind":"notes","aggregation_level":2,"fan_in":3,)"
            R"("member_commitment":"ab","aggregation_meta":"AQID","aggregated_at_unix_ms":-5})");
  EXPECT_EQ(agg::records_to_json(std::vector<agg::AggregationRecordV1>{}), "[]");
}

TEST(AggregationMeta, MemberCommitmentHex) {
  struct Case {
    std::string text;
    std::string what;  // empty: decodes
  };
  const std::vector<Case> cases = {
      {std::string(64, 'a'), ""},
      {std::string(64, 'A'), ""},
      {std::string(63, 'a'), "member_commitment_hex not hex"},
      {std::string(62, 'a'), "member_commitment_hex not 32 bytes"},
      {"", "member_commitment_hex not 32 bytes"},
      {std::string(63, 'a') + "g", "member_commitment_hex not hex"},
      {std::string(66, 'a'), "member_commitment_hex not 32 bytes"},
  };
  for (const auto& c : cases) {
    auto r = agg::decode_member_commitment_hex(c.text);
    if (c.what.empty()) {
      EXPECT_TRUE(r) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), AggregationMetaError::malformed_input(c.what));
    }
  }
}

TEST(AggregationMeta, Admission) {
  const Producer other(4);
  struct Case {
    std::string name;
    std::function<void(Fold&)> change;
    std::optional<AggregationMetaError> expected;  // nothing: admitted
  };
  auto malformed = [](std::string_view what) { return AggregationMetaError::malformed_input(what); };
  const std::vector<Case> cases = {
      {"valid", [](Fold&) {}, std::nullopt},
      {"upper-case stored commitment",
       [](Fold& f) { std::transform(f.meta.member_commitment.begin(), f.meta.member_commitment.end(),
                                    f.meta.member_commitment.begin(), ::toupper); },
       std::nullopt},
      {"commitment differs by one digit, before any key is looked at",
       [](Fold& f) {
         f.meta.member_commitment[5] = f.meta.member_commitment[5] == '0' ? '1' : '0';
         f.composite.envelope = "no keys";
       },
       AggregationMetaError::member_commitment_mismatch()},
      {"commitment with 0x", [](Fold& f) { f.meta.member_commitment = "0x" + f.meta.member_commitment; },
       AggregationMetaError::member_commitment_mismatch()},
      {"no Ed25519 key", [](Fold& f) { f.composite.envelope.as_object()->erase("pubkey_ed25519"); },
       AggregationMetaError::missing_aggregator_pubkey("pubkey_ed25519")},
      {"Ed25519 key is a number", [](Fold& f) { f.composite.envelope.as_object()->set("pubkey_ed25519", 1); },
       AggregationMetaError::missing_aggregator_pubkey("pubkey_ed25519")},
      {"no ML-DSA-65 key", [](Fold& f) { f.composite.envelope.as_object()->erase("pubkey_ml_dsa_65"); },
       AggregationMetaError::hybrid_required()},
      {"Ed25519 key not base64", [](Fold& f) { f.composite.envelope.as_object()->set("pubkey_ed25519", "%"); },
       malformed("pubkey_ed25519 base64")},
      {"ML-DSA-65 key not base64", [](Fold& f) { f.composite.envelope.as_object()->set("pubkey_ml_dsa_65", "%"); },
       malformed("pubkey_ml_dsa_65 base64")},
      {"Ed25519 signature not base64", [](Fold& f) { f.meta.verification.sig_ed25519_b64 = "%"; },
       malformed("sig_ed25519 base64")},
      {"empty ML-DSA-65 signature", [](Fold& f) { f.meta.verification.sig_ml_dsa_65_b64.clear(); },
       AggregationMetaError::hybrid_required()},
      {"ML-DSA-65 signature not base64", [](Fold& f) { f.meta.verification.sig_ml_dsa_65_b64 = "%"; },
       malformed("sig_ml_dsa_65 base64")},
      {"both commitments 63 characters",
       [](Fold& f) { f.meta.member_commitment = f.meta.verification.member_commitment_hex = std::string(63, 'a'); },
       malformed("member_commitment_hex not hex")},
      {"both commitments 62 characters",
       [](Fold& f) { f.meta.member_commitment = f.meta.verification.member_commitment_hex = std::string(62, 'a'); },
       malformed("member_commitment_hex not 32 bytes")},
      {"both commitments with a g",
       [](Fold& f) { f.meta.member_commitment = f.meta.verification.member_commitment_hex = std::string(63, 'a') + "g"; },
       malformed("member_commitment_hex not hex")},
      {"signed by another key", [&](Fold& f) { sign_inputs(f.meta.verification, other); },
       AggregationMetaError::hybrid_required()},
      {"ML-DSA-65 half over the preimage alone",
       [](Fold& f) {
         auto preimage = f.meta.verification.to_verify_meta()->signing_preimage();
         f.meta.verification.sig_ml_dsa_65_b64 = b64(*producer().ml.sign(preimage));
       },
       AggregationMetaError::hybrid_required()},
      {"tier other than signed, row and inputs agreeing",
       [](Fold& f) {
         f.meta.verification.tier = 3;
         f.meta.aggregation_level = 3;
       },
       AggregationMetaError::hybrid_required()},
      // The signed fields must be the row's own.
      {"signed content_id of another aggregate",
       [](Fold& f) {
         f.meta.aggregate_content_id = "agg-2";
         f.composite.content_id = "agg-2";
       },
       malformed("content_id != aggregate_content_id")},
      {"composite manifest of another content unit", [](Fold& f) { f.composite.content_id = "agg-2"; },
       malformed("composite manifest content_id != aggregate_content_id")},
      {"row level other than the signed tier", [](Fold& f) { f.meta.aggregation_level = 1; },
       malformed("tier != aggregation_level")},
      {"tier against a level beyond 32 bits", [](Fold& f) { f.meta.aggregation_level = (1ull << 32) + 2; },
       malformed("tier != aggregation_level")},
      {"row fan-in other than the signed count", [](Fold& f) { f.meta.fan_in = 4; }, malformed("source_count != fan_in")},
      {"row of another source kind", [](Fold& f) { f.meta.source_corpus_kind = "mail"; },
       malformed("corpus_kind != source_corpus_kind")},
      {"signed kind is the sources' kind",
       [](Fold& f) {
         f.meta.verification.corpus_kind = "notes";
         sign_inputs(f.meta.verification, producer());
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    Fold f = fold();
    c.change(f);
    auto r = f.meta.verify_for_admission(f.composite);
    if (!c.expected) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.expected) << c.name << ": " << r.error().to_string();
    }
  }
}

TEST(AggregationMeta, TextsAndCodes) {
  struct Case {
    AggregationMetaError error;
    std::string text, code;
  };
  const std::vector<Case> cases = {
      {AggregationMetaError::hybrid_required(),
       "aggregation_meta \u00a719.7.1 bound-hybrid verify failed (PQC-mandatory)", "aggregation_meta_hybrid_required"},
      {AggregationMetaError::missing_aggregator_pubkey("pubkey_ed25519"),
       "aggregation_meta verify: composite manifest envelope missing aggregator pubkey_ed25519",
       "aggregation_meta_missing_pubkey"},
      {AggregationMetaError::malformed_input("sig_ml_dsa_65 base64"),
       "aggregation_meta verify: malformed verification input (sig_ml_dsa_65 base64)", "aggregation_meta_invalid"},
      {AggregationMetaError::member_commitment_mismatch(),
       "aggregation_meta verify: stored member_commitment != signed \u00a719.7.1 commitment",
       "aggregation_meta_member_commitment"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.code(), c.code);
  }
}

// The fountain content store in memory: manifests' thresholds, symbols by (content id, kind).
class MemoryStore : public dadur_persist::fountain::content_store::FountainContentStore {
 public:
  struct Unit {
    std::uint32_t n = 0, k = 0, min_viable = 0;
    std::vector<std::pair<std::uint8_t, std::uint32_t>> symbols;  // (retention_priority, symbol_id)
  };
  std::map<std::string, agg::AggregationRecordV1, std::less<>> records;
  std::map<std::pair<std::string, std::string>, Unit> units;
  mutable std::vector<std::string> calls;
  std::optional<std::string> fail_on;  // a content id whose eviction fails

  void add_unit(const std::string& id, const std::string& kind, std::uint32_t n, std::uint32_t k) {
    Unit u{n, k, n / 2 + 1, {}};
    for (std::uint32_t i = 0; i < n + k; ++i) u.symbols.emplace_back(static_cast<std::uint8_t>(i % 4), i);
    units[{id, kind}] = u;
  }
  std::size_t held(const std::string& id, const std::string& kind) const { return units.at({id, kind}).symbols.size(); }

  store::Result<std::optional<agg::AggregationRecordV1>> get_aggregation(std::string_view id) const override {
    auto it = records.find(id);
    if (it == records.end()) return std::nullopt;
    return it->second;
  }
  store::Result<std::uint64_t> evict_fountain_content_to_tier(std::string_view id, std::string_view kind,
                                                              FountainTier tier) const override {
    calls.push_back("tier " + std::string(id) + " " + std::string(kind));
    return evict(id, kind, [&](const Unit& u) -> std::size_t {
      const std::size_t n = u.n, m = std::min(u.n, u.min_viable);
      switch (tier) {
        case FountainTier::Full: return n + u.k;
        case FountainTier::T2: return n;
        case FountainTier::T3: {
          std::size_t g = n - (n - m) / 2;
          if (g > n - 1) g = n - 1;
          return u.min_viable < n && g >= m ? g : m;
        }
        case FountainTier::T4: return m;
        case FountainTier::T5: return 0;
      }
      return n + u.k;
    });
  }
  store::Result<std::uint64_t> evict_fountain_content_hard_delete(std::string_view id,
                                                                  std::string_view kind) const override {
    calls.push_back("delete " + std::string(id) + " " + std::string(kind));
    return evict(id, kind, [](const Unit&) -> std::size_t { return 0; });
  }

 private:
  store::Result<std::uint64_t> evict(std::string_view id, std::string_view kind,
                                     const std::function<std::size_t(const Unit&)>& keep) const {
    if (fail_on && *fail_on == id) return std::unexpected(store::backend_error("evict content_symbols: disk I/O error"));
    auto it = units.find({std::string(id), std::string(kind)});
    if (it == units.end()) return 0;
    auto& symbols = const_cast<Unit&>(it->second).symbols;
    std::sort(symbols.begin(), symbols.end());
    const std::size_t k = std::min(keep(it->second), symbols.size());
    const std::uint64_t removed = symbols.size() - k;
    symbols.resize(k);
    return removed;
  }
};

struct Pyramid {
  MemoryStore store;
  std::vector<agg::Source> sources = {{"src-b", "notes"}, {"src-a", "notes"}, {"src-c", "notes"}};
  Pyramid() {
    store.records["agg-1"] = {"agg-1", "notes", 2, 3, commitment_hex(SOURCES), {}, 1};
    for (const auto& [id, kind] : sources) store.add_unit(id, kind, 4, 2);
    store.add_unit("agg-1", "aggregate:notes", 3, 1);
  }
  store::Result<std::uint64_t> descend(DescentConsent consent, bool pressure, std::optional<FountainTier> tier) {
    return agg::descend_aggregated_sources_on_backend(store, "agg-1", sources, consent, pressure, tier);
  }
};

TEST(Descent, VerdictsByConsentAndPressure) {
  struct Case {
    std::string name;
    DescentConsent consent;
    bool pressure;
    std::optional<FountainTier> tier;
    std::uint64_t removed;          // in total
    std::size_t held_per_source;    // afterwards
  };
  const std::vector<Case> cases = {
      {"withdrawn without pressure", DescentConsent::Withdrawn, false, std::nullopt, 18, 0},
      {"withdrawn whatever the tier", DescentConsent::Withdrawn, true, FountainTier::Full, 18, 0},
      {"active without pressure", DescentConsent::Active, false, FountainTier::T5, 0, 6},
      {"active, pressure, full", DescentConsent::Active, true, FountainTier::Full, 0, 6},
      {"unknown, pressure, floor", DescentConsent::Unknown, true, std::nullopt, 0, 6},
      {"active, pressure, t5", DescentConsent::Active, true, FountainTier::T5, 18, 0},
      {"unknown, pressure, t2", DescentConsent::Unknown, true, FountainTier::T2, 6, 4},
      {"active, pressure, t4", DescentConsent::Active, true, FountainTier::T4, 9, 3},
  };
  for (const auto& c : cases) {
    Pyramid p;
    auto r = p.descend(c.consent, c.pressure, c.tier);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.removed) << c.name;
    for (const auto& [id, kind] : p.sources) EXPECT_EQ(p.store.held(id, kind), c.held_per_source) << c.name;
    EXPECT_EQ(p.store.held("agg-1", "aggregate:notes"), 4u) << c.name << ": the composite is never touched";
  }
}

TEST(Descent, VisitsSourcesInSortedOrderWhateverTheListOrder) {
  Pyramid p;
  p.sources = {{"src-c", "notes"}, {"src-a", "notes"}, {"src-b", "notes"}};
  ASSERT_TRUE(p.descend(DescentConsent::Withdrawn, false, std::nullopt));
  EXPECT_EQ(p.store.calls, (std::vector<std::string>{"delete src-a notes", "delete src-b notes", "delete src-c notes"}));
}

TEST(Descent, RefusesAWrongSourceListAndRemovesNothing) {
  const std::vector<std::vector<agg::Source>> wrong = {
      {{"src-a", "notes"}, {"src-b", "notes"}},
      {{"src-a", "notes"}, {"src-b", "notes"}, {"src-c", "notes"}, {"src-d", "notes"}},
      {{"src-a", "notes"}, {"src-b", "notes"}, {"src-x", "notes"}},
  };
  for (const auto& sources : wrong) {
    Pyramid p;
    p.sources = sources;
    auto r = p.descend(DescentConsent::Withdrawn, true, FountainTier::T5);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<store::Error::AggregationMetaRejected>());
    EXPECT_EQ(r.error().cause()->get<AggregationMetaError>()->code(), "aggregation_meta_member_commitment");
    EXPECT_EQ(r.error().to_string(),
              "aggregation meta rejected: aggregation_meta verify: stored member_commitment != signed \u00a719.7.1 "
              "commitment");
    EXPECT_TRUE(p.store.calls.empty());
  }
  // Refused even when nothing would be shed.
  Pyramid keep;
  keep.sources.pop_back();
  EXPECT_FALSE(keep.descend(DescentConsent::Active, false, std::nullopt));
}

TEST(Descent, DuplicateIdsCountTwiceAndUseTheLastKind) {
  Pyramid p;
  const std::vector<std::string> ids = {"src-a", "src-a", "src-b"};
  p.store.records["agg-1"].member_commitment = commitment_hex(ids);
  p.store.add_unit("src-a", "mail", 2, 0);
  p.sources = {{"src-a", "notes"}, {"src-b", "notes"}, {"src-a", "mail"}};
  auto r = p.descend(DescentConsent::Withdrawn, false, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(p.store.calls, (std::vector<std::string>{"delete src-a mail", "delete src-a mail", "delete src-b notes"}));
  EXPECT_EQ(*r, 2u + 0u + 6u);
  EXPECT_EQ(p.store.held("src-a", "notes"), 6u);
}

TEST(Descent, Failures) {
  Pyramid unknown;
  auto none = agg::descend_aggregated_sources_on_backend(unknown.store, "agg-9", unknown.sources,
                                                         DescentConsent::Withdrawn, false, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "backend: descend: no aggregation record for agg-9");

  Pyramid malformed;
  malformed.store.records["agg-1"].member_commitment = "zz";
  auto bad = malformed.descend(DescentConsent::Withdrawn, false, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().cause()->get<AggregationMetaError>()->detail(), "member_commitment_hex not hex");

  Pyramid failing;
  failing.store.fail_on = "src-b";
  auto stopped = failing.descend(DescentConsent::Withdrawn, false, std::nullopt);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "backend: evict content_symbols: disk I/O error");
  EXPECT_EQ(failing.store.held("src-a", "notes"), 0u) << "evictions already done stay done";
  EXPECT_EQ(failing.store.held("src-c", "notes"), 6u);
}

TEST(Descent, EmptySourceListNeedsTheEmptyCommitment) {
  Pyramid p;
  p.sources.clear();
  EXPECT_FALSE(p.descend(DescentConsent::Withdrawn, false, std::nullopt));
  const auto empty_root = dadur_crypto::sha256(dadur_base::as_bytes("WW-v1-empty"));
  p.store.records["agg-1"].member_commitment = dadur_base::hex::encode(dadur_base::ByteView(empty_root));
  auto r = p.descend(DescentConsent::Withdrawn, false, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
}

TEST(StratumShed, RemovesOneCompositeAtItsLevel) {
  Pyramid p;
  auto first = agg::evict_aggregated_tier_on_backend(p.store, "agg-1", 2);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 4u);
  EXPECT_EQ(p.store.calls, (std::vector<std::string>{"delete agg-1 aggregate:notes"}));
  EXPECT_EQ(*agg::evict_aggregated_tier_on_backend(p.store, "agg-1", 2), 0u);

  Pyramid q;
  EXPECT_EQ(*agg::evict_aggregated_tier_on_backend(q.store, "agg-1", 1), 0u);
  EXPECT_EQ(*agg::evict_aggregated_tier_on_backend(q.store, "agg-9", 2), 0u);
  EXPECT_TRUE(q.store.calls.empty());
  EXPECT_EQ(q.store.held("agg-1", "aggregate:notes"), 4u);
  EXPECT_TRUE(q.store.records.contains("agg-1"));
}

}  // namespace
