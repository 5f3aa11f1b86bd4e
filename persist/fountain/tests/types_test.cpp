// Fountain manifest, symbol and held-content records: JSON forms and the signed bytes.
#include <gtest/gtest.h>

#include <string>

#include "base/src/json/parse.hpp"
#include "persist/fountain/tests/support.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace fountain_testing;
using dadur_persist::fountain::types::FountainHeldMeta;
using dadur_persist::fountain::types::FountainTier;
namespace types = dadur_persist::fountain::types;

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

const char* MANIFEST_JSON = R"({"pqc_key_id":"pk","signature_ml_dsa_65":"bWw=","signature":"ZWQ=",)"
                            R"("envelope":{"z":1,"a":"\u00e9","pubkey_ed25519":"x"},"symbol_hashes":["aa","bb"],)"
                            R"("min_viable_symbols":1,"original_content_length":16,"symbol_size":8,"k_repair":1,)"
                            R"("n_source":1,"manifest_version":1,"corpus_kind":"notes","content_id":"c-\u00e9","comment":"x"})";

TEST(FountainManifest, ReadsAndWritesSorted) {
  auto m = types::FountainManifestV1::from_json(MANIFEST_JSON);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->content_id, "c-\u00e9");
  EXPECT_EQ(m->symbol_hashes, (std::vector<std::string>{"aa", "bb"}));
  EXPECT_EQ(m->to_json(),
            R"({"content_id":"c-é","corpus_kind":"notes","envelope":{"a":"é","pubkey_ed25519":"x","z":1},)"
            R"("k_repair":1,"manifest_version":1,"min_viable_symbols":1,"n_source":1,"original_content_length":16,)"
            R"("pqc_key_id":"pk","signature":"ZWQ=","signature_ml_dsa_65":"bWw=","symbol_hashes":["aa","bb"],"symbol_size":8})");
  // The positional form holds the thirteen values in field order.
  auto positional = types::FountainManifestV1::from_json(
      R"(["c-é","notes",1,1,1,8,16,1,["aa","bb"],{"z":1,"a":"é","pubkey_ed25519":"x"},"ZWQ=","bWw=","pk"])");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(*positional, *m);
}

TEST(FountainManifest, ReadingFailures) {
  struct Case {
    std::string name, from, to, message_start;
  };
  const std::vector<Case> cases = {
      {"missing pqc_key_id", R"("pqc_key_id":"pk",)", "", "missing field `pqc_key_id`"},
      {"repeated member", R"("n_source":1,)", R"("n_source":1,"n_source":1,)", "duplicate field `n_source`"},
      {"version above u16", R"("manifest_version":1)", R"("manifest_version":65536)", "invalid value: integer `65536`"},
      {"negative count", R"("k_repair":1)", R"("k_repair":-1)", "invalid value: integer `-1`"},
      {"fraction", R"("symbol_size":8)", R"("symbol_size":8.5)", "invalid type: floating point `8.5`"},
  };
  for (const auto& c : cases) {
    std::string text = MANIFEST_JSON;
    text.replace(text.find(c.from), c.from.size(), c.to);
    auto m = types::FountainManifestV1::from_json(text);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message().rfind(c.message_start, 0), 0u) << c.name << ": " << m.error().to_string();
  }
}

TEST(FountainManifest, CanonicalBytesMatchPython) {
  auto m = signed_manifest("c-\u00e9", "notes \U0001F600", 3, 2);
  m.envelope.as_object()->set("nested", dadur_base::json::Object{{"b", 2}, {"a", dadur_base::json::Array{1, "x"}}});
  const std::string ours = as_text(*m.canonical_bytes());
  EXPECT_EQ(ours.rfind(R"({"content_id":"c-\u00e9","corpus_kind":"notes \ud83d\ude00","envelope":{)", 0), 0u) << ours;

  const std::string python = dadur_testing::run_python(dadur_testing::system_python(), R"(
import json, sys
m = json.loads(sys.stdin.read())
signed = {k: m[k] for k in ("content_id", "corpus_kind", "manifest_version", "n_source", "k_repair", "symbol_size",
                            "original_content_length", "min_viable_symbols", "symbol_hashes", "envelope")}
sys.stdout.write(json.dumps(signed, sort_keys=True, separators=(",", ":"), ensure_ascii=True))
)",
                                                       m.to_json());
  EXPECT_EQ(ours, python);

  // Signatures and the key identifier lie outside the signed bytes.
  auto other = m;
  other.signature = "x";
  other.signature_ml_dsa_65 = "y";
  other.pqc_key_id = "someone-else";
  EXPECT_EQ(*other.canonical_bytes(), *m.canonical_bytes());

  // An envelope of any kind canonicalises.
  for (auto envelope : {dadur_base::json::Value("text"), dadur_base::json::Value(), dadur_base::json::Value(dadur_base::json::Array{1})}) {
    other.envelope = envelope;
    EXPECT_TRUE(other.canonical_bytes());
  }
}

TEST(FountainSymbol, JsonForms) {
  auto s = types::symbols_from_json(
      R"([{"symbol_bytes":[0,255,7],"retention_priority":3,"symbol_id":4,"content_id":"c","extra":true}])");
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_EQ(s->size(), 1u);
  EXPECT_EQ((*s)[0].symbol_bytes, (Bytes{0, 255, 7}));
  EXPECT_EQ(types::symbols_to_json(*s),
            R"([{"content_id":"c","retention_priority":3,"symbol_bytes":[0,255,7],"symbol_id":4}])");

  auto as_base64 = types::symbols_from_json(R"([{"content_id":"c","symbol_id":0,"retention_priority":0,"symbol_bytes":"AAE="}])");
  ASSERT_FALSE(as_base64);
  EXPECT_EQ(as_base64.error().message().rfind("invalid type: string", 0), 0u) << as_base64.error().to_string();
  auto priority = types::symbols_from_json(R"([{"content_id":"c","symbol_id":0,"retention_priority":256,"symbol_bytes":[]}])");
  ASSERT_FALSE(priority);
  EXPECT_EQ(priority.error().message(), "invalid value: integer `256`, expected u8");
}

TEST(FountainHeldMeta, RecoverableAndFieldOrder) {
  auto m = signed_manifest("c", "notes", 3, 2);
  auto held = FountainHeldMeta::of(m, 3, "2025-03-01T10:00:00Z");
  EXPECT_TRUE(held.recoverable);
  EXPECT_FALSE(FountainHeldMeta::of(m, 2, "2025-03-01T10:00:00Z").recoverable);
  EXPECT_EQ(types::held_meta_to_json({held}),
            R"([{"content_id":"c","corpus_kind":"notes","pqc_key_id":"producer-pqc","original_content_length":24,)"
            R"("n_source":3,"k_repair":2,"min_viable_symbols":3,"symbol_size":8,"held_symbols":3,"recoverable":true,)"
            R"("admitted_at":"2025-03-01T10:00:00Z"}])");
}

TEST(FountainTier, Texts) {
  EXPECT_EQ(types::to_string(FountainTier::Full), "full");
  EXPECT_EQ(types::to_string(FountainTier::T2), "t2");
  EXPECT_EQ(types::to_string(FountainTier::T5), "t5");
}

}  // namespace
