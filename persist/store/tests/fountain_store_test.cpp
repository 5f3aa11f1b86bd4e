// The fountain content store on an SQLite file and on a fresh PostgreSQL database: admission
// (manifests signed by pyca/cryptography, symbol hashes by hashlib), reads with every symbol
// re-verified, the publisher listing, tier eviction, aggregation records and the directory twins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "persist/fountain/admit.hpp"
#include "persist/store/fountain_content.hpp"
#include "persist/store/postgres/federation_directory.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/store/tests/dialects.hpp"
#include "testing/src/testing.hpp"

namespace {

namespace store = dadur_persist::store;
namespace json = dadur_base::json;
using dadur_base::Bytes;
using store::AggregationMetaV1;
using store::AggregationRecordV1;
using store::FountainContent;
using store::FountainManifestV1;
using store::FountainSymbolV1;
using store::FountainTier;
using store::store_testing::Dialect;
using store::store_testing::DialectKind;
using AdmitKind = dadur_persist::fountain::admit::FountainAdmitError::Kind;

// Python signs what it is asked: content units (the ten signed members dumped with sorted keys,
// compact, ASCII; Ed25519 over them, ML-DSA-65 over them followed by the Ed25519 signature) and
// aggregation metas (the AGG-META-v1 preimage, bound the same way), with keys drawn from each
// job's seed. Symbol hashes come from hashlib.
constexpr const char* SIGNER = R"PY(
import base64, hashlib, json, struct, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.mldsa import MLDSA65PrivateKey
b64 = lambda b: base64.b64encode(b).decode()
def keys(seed):
    ed = Ed25519PrivateKey.from_private_bytes(hashlib.sha256(b"ed%d" % seed).digest())
    ml = MLDSA65PrivateKey.from_seed_bytes(hashlib.sha256(b"ml%d" % seed).digest())
    return ed, ml
def sign(seed, message):
    ed, ml = keys(seed)
    e = ed.sign(message)
    return b64(e), b64(ml.sign(message + e))
def pub(seed):
    ed, ml = keys(seed)
    return b64(ed.public_key().public_bytes_raw()), b64(ml.public_key().public_bytes_raw())
jobs = json.loads(sys.stdin.read())
out = {"units": [], "aggs": [], "keys": {}}
for u in jobs["units"]:
    ed_pub, ml_pub = pub(u["seed"])
    envelope = {"pubkey_ed25519": ed_pub, "pubkey_ml_dsa_65": ml_pub, "note": u.get("note", "caf\u00e9")}
    signed = {"content_id": u["content_id"], "corpus_kind": u["corpus_kind"], "manifest_version": 1,
              "n_source": u["n"], "k_repair": u["k"], "symbol_size": u["symbol_size"],
              "original_content_length": u["ocl"], "min_viable_symbols": u["m"],
              "symbol_hashes": [hashlib.sha256(bytes.fromhex(s)).hexdigest() for s in u["symbols"]],
              "envelope": envelope}
    canon = json.dumps(signed, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()
    signed["signature"], signed["signature_ml_dsa_65"] = sign(u["seed"], canon)
    signed["pqc_key_id"] = u["pqc_key_id"]
    out["units"].append(signed)
for a in jobs["aggs"]:
    def lp(s):
        b = s.encode()
        return struct.pack(">I", len(b)) + b
    pre = (b"AGG-META-v1".ljust(16, b"\0") + struct.pack(">I", 1) + lp(a["content_id"]) + lp(a["corpus_kind"]) +
           struct.pack(">I", a["tier"]) + lp("mean-v1") + struct.pack(">I", a["source_count"]) +
           bytes.fromhex(a["commitment"]) + lp("none"))
    out["aggs"].append(sign(a["seed"], pre))
for seed in jobs.get("key_seeds", []):
    out["keys"][str(seed)] = pub(seed)
sys.stdout.write(json.dumps(out))
)PY";

// Symbol bytes: `size` bytes derived from the unit's tag and the symbol id.
Bytes symbol_bytes(const std::string& tag, std::uint32_t id, std::size_t size = 8) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(tag.size() * 31 + id * 7 + i + tag[0]);
  return b;
}

struct UnitSpec {
  std::string content_id;
  std::string corpus_kind;
  std::uint32_t n = 0;
  std::uint32_t k = 0;
  std::uint32_t m = 0;
  int seed = 1;
  std::string pqc_key_id = "publisher-1";
  std::string bytes_tag;  // symbol bytes differ per tag
  std::uint64_t ocl = 64;
  std::string note = "caf\u00e9";
};

struct Unit {
  FountainManifestV1 manifest;
  std::vector<FountainSymbolV1> symbols;  // all n + k, priority id % 4
};

struct AggSpec {
  std::string content_id;
  std::string corpus_kind;  // the signed corpus kind
  std::uint32_t tier = 1;
  std::uint32_t source_count = 2;
  std::string commitment;  // 64 hex digits
  int seed = 1;
};

// Runs the signer once over all jobs.
struct Signed {
  std::vector<Unit> units;
  std::vector<std::pair<std::string, std::string>> aggs;
  std::map<int, std::pair<std::string, std::string>> keys;
};

Signed sign_all(const std::vector<UnitSpec>& units, const std::vector<AggSpec>& aggs = {},
                const std::vector<int>& key_seeds = {}) {
  json::Array jobs_units;
  std::vector<std::vector<FountainSymbolV1>> all_symbols;
  for (const auto& u : units) {
    json::Array hexes;
    std::vector<FountainSymbolV1> symbols;
    const std::string tag = u.bytes_tag.empty() ? u.content_id + "/" + u.corpus_kind : u.bytes_tag;
    for (std::uint32_t i = 0; i < u.n + u.k; ++i) {
      Bytes b = symbol_bytes(tag, i);
      hexes.push_back(dadur_base::hex::encode(b));
      symbols.push_back({u.content_id, i, static_cast<std::uint8_t>(i % 4), std::move(b)});
    }
    all_symbols.push_back(std::move(symbols));
    jobs_units.push_back(json::Object{{"content_id", u.content_id}, {"corpus_kind", u.corpus_kind},
                                      {"n", u.n}, {"k", u.k}, {"m", u.m}, {"seed", u.seed},
                                      {"symbol_size", 8}, {"ocl", u.ocl}, {"pqc_key_id", u.pqc_key_id},
                                      {"note", u.note}, {"symbols", std::move(hexes)}});
  }
  json::Array jobs_aggs;
  for (const auto& a : aggs) {
    jobs_aggs.push_back(json::Object{{"content_id", a.content_id}, {"corpus_kind", a.corpus_kind}, {"tier", a.tier},
                                     {"source_count", a.source_count}, {"commitment", a.commitment},
                                     {"seed", a.seed}});
  }
  json::Array seeds(key_seeds.begin(), key_seeds.end());
  const std::string input = json::to_text(json::Value(
      json::Object{{"units", std::move(jobs_units)}, {"aggs", std::move(jobs_aggs)}, {"key_seeds", std::move(seeds)}}));
  auto out = json::parse(dadur_testing::run_python(dadur_testing::pyca_python(), SIGNER, input));
  EXPECT_TRUE(out.has_value());
  Signed s;
  const auto& o = *out->as_object();
  const auto& manifests = *o.find("units")->as_array();
  for (std::size_t i = 0; i < manifests.size(); ++i) {
    auto m = FountainManifestV1::from_json(json::to_text(manifests[i]));
    EXPECT_TRUE(m.has_value());
    s.units.push_back({std::move(*m), std::move(all_symbols[i])});
  }
  for (const auto& a : *o.find("aggs")->as_array()) {
    s.aggs.emplace_back(std::string(*a.as_array()->at(0).as_string()), std::string(*a.as_array()->at(1).as_string()));
  }
  for (const auto& [seed, pair] : *o.find("keys")->as_object()) {
    s.keys[std::stoi(seed)] = {std::string(*pair.as_array()->at(0).as_string()),
                               std::string(*pair.as_array()->at(1).as_string())};
  }
  return s;
}

std::string describe(const store::Result<void>& r) { return r ? "ok" : r.error().to_string(); }

class FountainStore : public ::testing::TestWithParam<DialectKind> {
 protected:
  void SetUp() override {
    DADUR_REQUIRE_DIALECT(GetParam());
    DADUR_REQUIRE_PYCA();
    d_ = std::make_unique<Dialect>(GetParam(), /*sqlite_file=*/true);
  }
  const store::Backend& b() const { return *d_->backend(); }
  std::string t(const std::string& table) const { return d_->t("zuzadezuz." + table); }
  // One number from a COUNT query.
  int count(const std::string& table, const std::string& where = "TRUE") const {
    const auto rows = d_->query("SELECT COUNT(*) FROM " + t(table) + " WHERE " + where);
    return std::stoi(*rows.at(0).at(0));
  }
  void seed(const std::string& sql) const {
    auto failed = d_->exec_with_cli(sql);
    ASSERT_FALSE(failed) << *failed;
  }
  // Registers keys of `seed` under `key_id` in the directory, expired and/or revoked.
  void register_key(const std::string& key_id, const std::pair<std::string, std::string>& keys, bool expired,
                    bool revoked) const {
    std::string sql = fmt::format(
        "INSERT INTO {} (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, "
        "identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ('{}', '{}', '{}', "
        "'hybrid', 'node', '{}', '2025-01-01T00:00:00+00:00', {}, '{{}}', {}, 's', '{}', "
        "'2025-01-01T00:00:00+00:00', 'h');",
        t("federation_keys"), key_id, keys.first, keys.second, key_id,
        expired ? "'2026-01-01T00:00:00+00:00'" : "NULL", d_->bytes("00"), key_id);
    if (revoked) {
      sql += fmt::format(
          "INSERT INTO {} (revocation_id, revoked_key_id, revoking_key_id, revoked_at, effective_at, "
          "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
          "persist_row_hash) VALUES ('00000000-0000-4000-8000-000000000001', '{}', '{}', '2025-06-01T00:00:00+00:00', "
          "'2025-06-01T00:00:00+00:00', '{{}}', {}, 's', '{}', '2025-06-01T00:00:00+00:00', 'h');",
          t("federation_revocations"), key_id, key_id, d_->bytes("00"), key_id);
    }
    seed(sql);
  }
  std::string backend_text(const std::string& message) const { return "backend: " + message; }

  std::unique_ptr<Dialect> d_;
};

// ---- admission ----

TEST_P(FountainStore, AdmissionRefusesInOrderAndWritesNothing) {
  auto s = sign_all({{"c1", "trace", 3, 2, 2, 1, "publisher-1"},
                     {"c2", "trace", 3, 2, 2, 1, "publisher-expired"},
                     {"c3", "trace", 3, 2, 2, 1, "publisher-revoked"},
                     {"c4", "trace", 3, 2, 2, 1, "publisher-1"},
                     {"c5", "trace", 3, 2, 2, 2, "publisher-1"}},
                    {}, {1, 2});
  register_key("publisher-1", s.keys.at(1), false, false);
  register_key("publisher-expired", s.keys.at(1), true, false);
  register_key("publisher-revoked", s.keys.at(1), false, true);
  const Unit& u = s.units[0];

  struct Case {
    std::string name;
    FountainManifestV1 manifest;
    std::vector<FountainSymbolV1> symbols;
    std::string expected;
  };
  std::vector<Case> cases;
  auto with = [&](std::string name, auto change, std::string expected) {
    Case c{std::move(name), u.manifest, u.symbols, std::move(expected)};
    change(c.manifest, c.symbols);
    cases.push_back(std::move(c));
  };
  with("no Ed25519 key in the envelope", [](auto& m, auto&) { m.envelope.as_object()->erase("pubkey_ed25519"); },
       "fountain admission rejected: fountain manifest hybrid verify failed: manifest envelope missing pubkey_ed25519");
  with("version 2", [](auto& m, auto&) { m.manifest_version = 2; },
       "fountain admission rejected: unsupported fountain manifest_version 2 (this build supports 1)");
  with("no ML-DSA-65 signature", [](auto& m, auto&) { m.signature_ml_dsa_65.clear(); },
       "fountain admission rejected: fountain manifest classical-only / hybrid-pending rejected (Strict) \u2014 #225 "
       "hard cut");
  with("a signed member changed", [](auto& m, auto&) { m.min_viable_symbols = 1; },
       "fountain admission rejected: fountain manifest hybrid verify failed: verify_hybrid_crypto");
  cases.push_back({"publisher expired in the directory", s.units[1].manifest, s.units[1].symbols,
                   "fountain admission rejected: fountain manifest hybrid verify failed: verify_unknown_key"});
  cases.push_back({"publisher revoked in the directory", s.units[2].manifest, s.units[2].symbols,
                   "fountain admission rejected: fountain manifest hybrid verify failed: verify_unknown_key"});
  cases.push_back({"envelope keys are not the directory's for the key id", s.units[4].manifest, s.units[4].symbols,
                   "fountain admission rejected: fountain manifest hybrid verify failed: manifest envelope keys "
                   "differ from the directory's keys for pqc_key_id"});
  with("a symbol of another unit", [](auto&, auto& syms) { syms[1].content_id = "c9"; },
       "fountain admission rejected: symbol content_id \"c9\" != manifest content_id \"c1\"");
  with("symbol id n + k", [](auto&, auto& syms) { syms[4].symbol_id = 5; },
       "fountain admission rejected: symbol_id 5 out of range (total 5)");
  with("one symbol twice", [](auto&, auto& syms) { syms.push_back(syms[0]); },
       "fountain admission rejected: duplicate symbol_id 0 in the provided set");
  with("a flipped byte in the last symbol", [](auto&, auto& syms) { syms.back().symbol_bytes[3] ^= 1; },
       "");  // the computed hash is in the text; checked by prefix below
  for (auto& c : cases) {
    auto r = b().put_fountain_content(c.manifest, c.symbols);
    ASSERT_FALSE(r) << c.name;
    if (c.expected.empty()) {
      EXPECT_EQ(r.error().get<store::Error::FountainAdmit>()->error.get<dadur_persist::fountain::admit::FountainAdmitError>()->kind(),
                AdmitKind::SymbolHashMismatch);
      EXPECT_THAT(r.error().to_string(), ::testing::StartsWith("fountain admission rejected: symbol 4 sha256 "))
          << c.name;
    } else {
      EXPECT_EQ(r.error().to_string(), c.expected) << c.name;
    }
    EXPECT_EQ(count("content_manifest"), 0) << c.name;
    EXPECT_EQ(count("content_symbols"), 0) << c.name;
  }
  // The unknown key id is admitted on its envelope keys; the registered one when its keys match.
  auto unknown = s.units[3];
  unknown.manifest.pqc_key_id = "nobody";  // pqc_key_id is not among the signed members
  EXPECT_EQ(describe(b().put_fountain_content(unknown.manifest, {})), "ok");
  EXPECT_EQ(describe(b().put_fountain_content(u.manifest, u.symbols)), "ok");
  EXPECT_EQ(count("content_symbols"), 5);
}

TEST_P(FountainStore, AdmissionWritesRowsAsSpecified) {
  auto s = sign_all({{"c1", "trace", 3, 2, 2, 1, "publisher-1", "", 9223372036854775807ull}});
  Unit u = s.units[0];
  u.symbols[2].retention_priority = 255;
  // Symbols in any order; an empty list admits the manifest alone.
  EXPECT_EQ(describe(b().put_fountain_content(u.manifest, {})), "ok");
  EXPECT_EQ(count("content_symbols"), 0);
  const auto first_admitted = d_->query("SELECT admitted_at FROM " + t("content_manifest"));
  EXPECT_EQ(describe(b().put_fountain_content(u.manifest, {u.symbols[4], u.symbols[2], u.symbols[0]})), "ok");
  EXPECT_EQ(d_->query("SELECT admitted_at FROM " + t("content_manifest")), first_admitted);
  EXPECT_EQ(d_->query("SELECT symbol_id, retention_priority, corpus_kind FROM " + t("content_symbols") +
                      " ORDER BY symbol_id"),
            (std::vector<store::store_testing::TextRow>{{"0", "0", "trace"}, {"2", "255", "trace"}, {"4", "0", "trace"}}));
  if (d_->is_sqlite()) {
    // Compact JSON with sorted keys, and an RFC 3339 time with "+00:00".
    const auto row = d_->query("SELECT envelope, symbol_hashes, admitted_at FROM content_manifest").at(0);
    EXPECT_THAT(*row[0], ::testing::StartsWith("{\"note\":\"caf\u00e9\",\"pubkey_ed25519\":\""));
    EXPECT_THAT(*row[1], ::testing::MatchesRegex("\\[\"[0-9a-f]{64}\",\"[0-9a-f]{64}\".*\\]"));
    EXPECT_THAT(*row[2], ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(\\.[0-9]{3,9})?\\+00:00"));
  }
  // 2^63 is refused before anything is written (the signature is checked first, so re-sign).
  auto big = sign_all({{"c2", "trace", 1, 0, 1, 1, "publisher-1", "", 9223372036854775808ull}}).units[0];
  EXPECT_EQ(describe(b().put_fountain_content(big.manifest, big.symbols)),
            "backend: original_content_length exceeds i64");
  EXPECT_EQ(count("content_manifest", "content_id = 'c2'"), 0);
  // The read returns the stored manifest unchanged.
  auto read = b().get_fountain_content("c1", "trace");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->manifest, u.manifest);
  EXPECT_EQ((*read)->symbols.size(), 3u);
  EXPECT_EQ((*read)->symbols[1].retention_priority, 255);
}

TEST_P(FountainStore, UnitsSharingAContentIdKeepTheirOwnSymbols) {
  auto s = sign_all({{"c1", "trace", 3, 1, 2}, {"c1", "aggregate:trace", 2, 2, 1}});
  const Unit& a = s.units[0];
  const Unit& g = s.units[1];
  ASSERT_EQ(describe(b().put_fountain_content(a.manifest, a.symbols)), "ok");
  ASSERT_EQ(describe(b().put_fountain_content(g.manifest, g.symbols)), "ok");
  for (const Unit* u : {&a, &g}) {
    auto read = b().get_fountain_content("c1", u->manifest.corpus_kind);
    ASSERT_TRUE(read && *read) << (read ? "" : read.error().to_string());
    EXPECT_EQ((*read)->kind, FountainContent::Kind::Full);
    EXPECT_EQ((*read)->symbols, u->symbols);
  }
  auto held = b().list_held_fountain_content("publisher-1");
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), 2u);
  std::map<std::string, std::uint32_t> counts;
  for (const auto& h : *held) counts[h.corpus_kind] = h.held_symbols;
  EXPECT_EQ(counts, (std::map<std::string, std::uint32_t>{{"aggregate:trace", 4}, {"trace", 4}}));
  // Evicting one unit leaves the other.
  EXPECT_EQ(b().evict_fountain_content_hard_delete("c1", "trace").value(), 4u);
  auto other = b().get_fountain_content("c1", "aggregate:trace");
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((*other)->symbols, g.symbols);
  EXPECT_EQ(b().evict_fountain_content_to_tier("c1", "aggregate:trace", FountainTier::T4).value(), 3u);
  EXPECT_EQ(count("content_symbols"), 1);
  // Re-admitting the same manifest restores the evicted symbols.
  ASSERT_EQ(describe(b().put_fountain_content(a.manifest, a.symbols)), "ok");
  EXPECT_EQ(count("content_symbols", "corpus_kind = 'trace'"), 4);
}

TEST_P(FountainStore, ADifferentManifestForAStoredUnitIsRefused) {
  auto s = sign_all({{"c1", "trace", 3, 1, 2, 1, "publisher-1", "first"},
                     {"c1", "trace", 3, 1, 2, 1, "publisher-1", "second"},
                     {"c1", "trace", 3, 1, 2, 1, "publisher-1", "first", 64, "other note"}});
  ASSERT_EQ(describe(b().put_fountain_content(s.units[0].manifest, s.units[0].symbols)), "ok");
  const auto before = d_->query("SELECT symbol_id, retention_priority FROM " + t("content_symbols") + " ORDER BY 1");
  for (int i : {1, 2}) {
    auto r = b().put_fountain_content(s.units[i].manifest, s.units[i].symbols);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "fountain admission rejected: fountain manifest differs from the stored manifest for (c1, trace)");
    EXPECT_EQ(r.error().get<store::Error::FountainAdmit>()->error.get<dadur_persist::fountain::admit::FountainAdmitError>()->kind_token(),
              "fountain_admit_manifest_conflict");
  }
  EXPECT_EQ(d_->query("SELECT symbol_id, retention_priority FROM " + t("content_symbols") + " ORDER BY 1"), before);
  auto read = b().get_fountain_content("c1", "trace");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->kind, FountainContent::Kind::Full);
  // The same manifest again takes the new priorities.
  auto again = s.units[0].symbols;
  for (auto& sym : again) sym.retention_priority = 9;
  ASSERT_EQ(describe(b().put_fountain_content(s.units[0].manifest, again)), "ok");
  EXPECT_EQ(count("content_symbols", "retention_priority = 9"), 4);
}

// ---- reads ----

TEST_P(FountainStore, ReadClassifiesByHeldSymbols) {
  auto s = sign_all({{"c1", "trace", 10, 5, 6}, {"c0", "trace", 0, 3, 0}, {"cm", "trace", 4, 0, 0},
                     {"cx", "trace", 4, 2, 5}});
  const Unit& u = s.units[0];
  ASSERT_EQ(describe(b().put_fountain_content(u.manifest, {})), "ok");
  struct Case {
    std::size_t held;
    FountainContent::Kind kind;
    std::uint32_t present;
  };
  // Symbols 0..held-1 stored; the unit has 15.
  for (const Case& c : std::vector<Case>{{0, FountainContent::Kind::EnvelopeOnly, 0},
                                         {5, FountainContent::Kind::EnvelopeOnly, 0},
                                         {6, FountainContent::Kind::Partial, 6},
                                         {10, FountainContent::Kind::Full, 0},
                                         {15, FountainContent::Kind::Full, 0}}) {
    ASSERT_TRUE(b().evict_fountain_content_hard_delete("c1", "trace"));
    std::vector<FountainSymbolV1> some(u.symbols.begin(), u.symbols.begin() + static_cast<long>(c.held));
    ASSERT_EQ(describe(b().put_fountain_content(u.manifest, some)), "ok");
    auto read = b().get_fountain_content("c1", "trace");
    ASSERT_TRUE(read && *read) << c.held;
    EXPECT_EQ((*read)->kind, c.kind) << c.held;
    EXPECT_EQ((*read)->present, c.present) << c.held;
    EXPECT_EQ((*read)->symbols.size(), c.kind == FountainContent::Kind::EnvelopeOnly ? 0 : c.held) << c.held;
  }
  // No symbols: n 0 is Full, m 0 is Partial with 0 present, m above n stays EnvelopeOnly.
  for (std::size_t i = 1; i < 4; ++i) ASSERT_EQ(describe(b().put_fountain_content(s.units[i].manifest, {})), "ok");
  EXPECT_EQ((*b().get_fountain_content("c0", "trace"))->kind, FountainContent::Kind::Full);
  EXPECT_EQ((*b().get_fountain_content("cm", "trace"))->kind, FountainContent::Kind::Partial);
  ASSERT_EQ(describe(b().put_fountain_content(s.units[3].manifest,
                                              {s.units[3].symbols[0], s.units[3].symbols[1], s.units[3].symbols[2]})),
            "ok");
  EXPECT_EQ((*b().get_fountain_content("cx", "trace"))->kind, FountainContent::Kind::EnvelopeOnly);
  // Absent: never admitted, and a known content id under another kind.
  EXPECT_EQ(b().get_fountain_content("nope", "trace").value(), std::nullopt);
  EXPECT_EQ(b().get_fountain_content("c1", "blob").value(), std::nullopt);
}

TEST_P(FountainStore, ReadsOfSeededRowsFailWithTheirTexts) {
  auto s = sign_all({{"c1", "trace", 3, 2, 2}});
  const Unit& u = s.units[0];
  ASSERT_EQ(describe(b().put_fountain_content(u.manifest, u.symbols)), "ok");
  const std::string m = t("content_manifest");
  const std::string sy = t("content_symbols");
  const std::string where = " WHERE content_id = 'c1'";
  const bool lite = d_->is_sqlite();
  const std::string hash0 = u.manifest.symbol_hashes[0];
  std::string upper0 = hash0;
  for (auto& ch : upper0) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string hashes = json::to_text(json::Value(json::Array(u.manifest.symbol_hashes.begin(), u.manifest.symbol_hashes.end())));
  auto hashes_with = [&](const std::string& first) {
    std::string out = "[\"" + first + "\"";
    for (std::size_t i = 1; i < u.manifest.symbol_hashes.size(); ++i) out += ",\"" + u.manifest.symbol_hashes[i] + "\"";
    return out + "]";
  };
  auto json_col = [&](const std::string& text) { return "'" + text + "'" + (lite ? "" : "::jsonb"); };
  struct Case {
    std::string name;
    std::string sql;  // applied to a fresh copy of the admitted rows
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"manifest_version 70000", "UPDATE " + m + " SET manifest_version = 70000" + where,
       "backend: manifest_version out of u16 range"},
      {"n_source 2^32", "UPDATE " + m + " SET n_source = 4294967296" + where, "backend: n_source out of u32 range"},
      {"k_repair -1", "UPDATE " + m + " SET k_repair = -1" + where, "backend: k_repair out of u32 range"},
      {"symbol_size 2^32", "UPDATE " + m + " SET symbol_size = 4294967296" + where,
       "backend: symbol_size out of u32 range"},
      {"original_content_length -1", "UPDATE " + m + " SET original_content_length = -1" + where,
       "backend: original_content_length out of u64 range"},
      {"min_viable_symbols -1", "UPDATE " + m + " SET min_viable_symbols = -1" + where,
       "backend: min_viable_symbols out of u32 range"},
      {"symbol_hashes an object", "UPDATE " + m + " SET symbol_hashes = " + json_col("{\"a\":1}") + where,
       lite ? "" : "backend: symbol_hashes not a JSON array"},
      {"symbol_hashes holding a number", "UPDATE " + m + " SET symbol_hashes = " + json_col("[1]") + where,
       lite ? "" : "backend: symbol_hashes element not a string"},
      {"an upper-case hash", "UPDATE " + m + " SET symbol_hashes = " + json_col(hashes_with(upper0)) + where,
       fmt::format("fountain integrity: stored symbol 0 sha256 {} != signed hash {}", hash0, upper0)},
      {"four hashes for five symbols",
       "UPDATE " + m + " SET symbol_hashes = " +
           json_col(json::to_text(json::Value(json::Array(u.manifest.symbol_hashes.begin(), u.manifest.symbol_hashes.end() - 1)))) + where,
       "fountain integrity: symbol_id 4 has no signed hash (symbol_hashes len 4)"},
      {"corrupted symbols 3 and 1", "UPDATE " + sy + " SET symbol_bytes = " + d_->bytes("00") + " WHERE symbol_id IN (3, 1)",
       fmt::format("fountain integrity: stored symbol 1 sha256 {} != signed hash {}",
                   dadur_persist::fountain::admit::symbol_sha256_hex(Bytes{0}), u.manifest.symbol_hashes[1])},
      {"priority 256", "UPDATE " + sy + " SET retention_priority = 256 WHERE symbol_id = 2",
       lite ? "backend: read content_symbols: Integer 256 out of range at index 2"
            : "backend: retention_priority out of u8 range"},
      {"priority -1", "UPDATE " + sy + " SET retention_priority = -1 WHERE symbol_id = 2",
       lite ? "backend: read content_symbols: Integer -1 out of range at index 2"
            : "backend: retention_priority out of u8 range"},
      {"symbol_id 2^32", "UPDATE " + sy + " SET symbol_id = 4294967296 WHERE symbol_id = 2",
       lite ? "backend: read content_symbols: Integer 4294967296 out of range at index 1"
            : "backend: symbol_id out of u32 range"},
  };
  for (const auto& c : cases) {
    // Each case on the admitted rows: undo the previous case by rewriting them.
    seed("DELETE FROM " + m + "; DELETE FROM " + sy + ";");
    ASSERT_EQ(describe(b().put_fountain_content(u.manifest, u.symbols)), "ok");
    seed(c.sql);
    auto read = b().get_fountain_content("c1", "trace");
    ASSERT_FALSE(read) << c.name;
    if (c.expected.empty()) {
      EXPECT_THAT(read.error().to_string(), ::testing::StartsWith("backend: parse symbol_hashes: ")) << c.name;
    } else {
      EXPECT_EQ(read.error().to_string(), c.expected) << c.name;
    }
    // Nothing is repaired.
    EXPECT_EQ(count("content_symbols"), 5) << c.name;
  }
}

// ---- listing and eviction ----

TEST_P(FountainStore, ListingOrdersAndNarrows) {
  auto s = sign_all({{"b", "trace", 3, 1, 0}, {"a", "trace", 3, 1, 2}, {"c", "trace", 3, 1, 2, 1, "publisher-2"}});
  for (const auto& u : s.units) ASSERT_EQ(describe(b().put_fountain_content(u.manifest, {})), "ok");
  ASSERT_EQ(describe(b().put_fountain_content(s.units[1].manifest, {s.units[1].symbols[0], s.units[1].symbols[3]})), "ok");
  seed("UPDATE " + t("content_manifest") + " SET admitted_at = '2026-01-01T00:00:00" + (d_->is_sqlite() ? "+00:00" : "Z") + "'");
  auto held = b().list_held_fountain_content("publisher-1");
  ASSERT_TRUE(held) << held.error().to_string();
  ASSERT_EQ(held->size(), 2u);
  EXPECT_EQ(dadur_persist::fountain::types::held_meta_to_json(*held),
            "[{\"content_id\":\"a\",\"corpus_kind\":\"trace\",\"pqc_key_id\":\"publisher-1\","
            "\"original_content_length\":64,\"n_source\":3,\"k_repair\":1,\"min_viable_symbols\":2,\"symbol_size\":8,"
            "\"held_symbols\":2,\"recoverable\":true,\"admitted_at\":\"2026-01-01T00:00:00+00:00\"},"
            "{\"content_id\":\"b\",\"corpus_kind\":\"trace\",\"pqc_key_id\":\"publisher-1\","
            "\"original_content_length\":64,\"n_source\":3,\"k_repair\":1,\"min_viable_symbols\":0,\"symbol_size\":8,"
            "\"held_symbols\":0,\"recoverable\":true,\"admitted_at\":\"2026-01-01T00:00:00+00:00\"}]");
  EXPECT_TRUE(b().list_held_fountain_content("PUBLISHER-1")->empty());
  // Newest first.
  seed("UPDATE " + t("content_manifest") + " SET admitted_at = '2026-02-01T00:00:00.5" + (d_->is_sqlite() ? "+00:00" : "Z") + "' WHERE content_id = 'b'");
  held = b().list_held_fountain_content("publisher-1");
  EXPECT_EQ(held->at(0).content_id, "b");
  EXPECT_EQ(held->at(0).admitted_at,
            d_->is_sqlite() ? "2026-02-01T00:00:00.5+00:00" : "2026-02-01T00:00:00.500+00:00");
  // Numbers out of range list as 0, while the eviction fails on the manifest reader's rule.
  seed("UPDATE " + t("content_manifest") + " SET n_source = 5000000000, original_content_length = -4 WHERE content_id = 'a'");
  held = b().list_held_fountain_content("publisher-1");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->at(1).n_source, 0u);
  EXPECT_EQ(held->at(1).original_content_length, 0u);
  EXPECT_EQ(b().evict_fountain_content_to_tier("a", "trace", FountainTier::T2).error().to_string(),
            "backend: n_source out of u32 range");
  EXPECT_EQ(b().evict_fountain_content_hard_delete("a", "trace").error().to_string(),
            "backend: n_source out of u32 range");
}

TEST_P(FountainStore, KeepCountsThroughTheRealEvictions) {
  struct Case {
    std::uint32_t n, k, m;
    FountainTier tier;
    std::uint64_t keep;
  };
  const std::vector<Case> cases = {
      {10, 5, 6, FountainTier::Full, 15}, {10, 5, 6, FountainTier::T2, 10}, {10, 5, 6, FountainTier::T3, 8},
      {10, 5, 6, FountainTier::T4, 6},    {10, 5, 6, FountainTier::T5, 0},  {10, 5, 4, FountainTier::T3, 7},
      {10, 5, 4, FountainTier::T4, 4},    {10, 2, 9, FountainTier::T3, 9},  {10, 2, 10, FountainTier::T3, 10},
      {10, 2, 10, FountainTier::T4, 10},  {10, 2, 12, FountainTier::T3, 10}, {10, 2, 12, FountainTier::T4, 10},
      {1, 1, 0, FountainTier::T3, 0},     {0, 3, 0, FountainTier::Full, 3}, {0, 3, 0, FountainTier::T2, 0},
      {0, 3, 0, FountainTier::T3, 0},     {0, 3, 0, FountainTier::T4, 0},
  };
  std::vector<UnitSpec> specs;
  for (std::size_t i = 0; i < cases.size(); ++i)
    specs.push_back({"u" + std::to_string(i), "trace", cases[i].n, cases[i].k, cases[i].m});
  auto s = sign_all(specs);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Unit& u = s.units[i];
    EXPECT_EQ(store::memory::keep_count(c.tier, c.n, c.k, c.m), c.keep) << i;
    ASSERT_EQ(describe(b().put_fountain_content(u.manifest, u.symbols)), "ok");
    const std::uint64_t total = c.n + c.k;
    auto deleted = b().evict_fountain_content_to_tier(u.manifest.content_id, "trace", c.tier);
    ASSERT_TRUE(deleted) << deleted.error().to_string();
    EXPECT_EQ(*deleted, total - std::min(total, c.keep)) << i;
    EXPECT_EQ(static_cast<std::uint64_t>(count("content_symbols", "content_id = '" + u.manifest.content_id + "'")),
              std::min(total, c.keep))
        << i;
    // Repeating does nothing; a higher tier restores nothing.
    EXPECT_EQ(b().evict_fountain_content_to_tier(u.manifest.content_id, "trace", c.tier).value(), 0u) << i;
    EXPECT_EQ(b().evict_fountain_content_to_tier(u.manifest.content_id, "trace", FountainTier::Full).value(), 0u) << i;
  }
}

TEST_P(FountainStore, EvictionRanksByPriorityThenId) {
  auto s = sign_all({{"r", "trace", 5, 0, 0}});
  Unit u = s.units[0];
  const std::uint8_t priorities[] = {3, 1, 3, 0, 3};
  for (int i = 0; i < 5; ++i) u.symbols[i].retention_priority = priorities[i];
  const std::string ids = "SELECT symbol_id FROM " + t("content_symbols") + " ORDER BY symbol_id";
  using Rows = std::vector<store::store_testing::TextRow>;
  // A keep count of 2 is "t4" with m 2, 3 is "t3" with m 1 (n 5): both through the real eviction.
  struct Case {
    std::uint32_t m;
    FountainTier tier;
    std::uint64_t deleted;
    Rows kept;
  };
  for (const Case& c : std::vector<Case>{{2, FountainTier::T4, 3, Rows{{"1"}, {"3"}}},
                                         {1, FountainTier::T3, 2, Rows{{"0"}, {"1"}, {"3"}}}}) {
    seed("DELETE FROM " + t("content_manifest") + "; DELETE FROM " + t("content_symbols") + ";");
    auto signed_unit = sign_all({{"r", "trace", 5, 0, c.m}}).units[0];
    ASSERT_EQ(describe(b().put_fountain_content(signed_unit.manifest, u.symbols)), "ok");
    EXPECT_EQ(b().evict_fountain_content_to_tier("r", "trace", c.tier).value(), c.deleted);
    EXPECT_EQ(d_->query(ids), c.kept);
  }
  // Without a manifest for the pair nothing is deleted, even with rows of that content id.
  EXPECT_EQ(b().evict_fountain_content_to_tier("r", "blob", FountainTier::T5).value(), 0u);
  EXPECT_EQ(b().evict_fountain_content_hard_delete("r", "blob").value(), 0u);
  // "t5" and the hard delete keep the manifest.
  EXPECT_EQ(b().evict_fountain_content_to_tier("r", "trace", FountainTier::T5).value(), 3u);
  EXPECT_EQ(b().evict_fountain_content_hard_delete("r", "trace").value(), 0u);
  EXPECT_EQ(count("content_manifest"), 1);
}

TEST_P(FountainStore, DirectoryTwinsGiveTheSameResults) {
  auto s = sign_all({{"c1", "trace", 4, 2, 2}});
  const Unit& u = s.units[0];
  ASSERT_EQ(describe(b().put_fountain_content(u.manifest, u.symbols)), "ok");
  std::shared_ptr<const dadur_persist::federation::FederationDirectory> dir;
  if (d_->is_sqlite()) {
    dir = std::make_shared<store::sqlite::SqliteFederationDirectory>(d_->sqlite());
  } else {
    dir = std::make_shared<store::postgres::PostgresFederationDirectory>(d_->postgres());
  }
  EXPECT_EQ(dir->list_held_fountain_content("publisher-1").value(), b().list_held_fountain_content("publisher-1").value());
  EXPECT_EQ(dir->evict_fountain_content_to_tier("c1", "trace", FountainTier::T2).value(), 2u);
  EXPECT_EQ(dir->evict_fountain_content_to_tier("c1", "trace", FountainTier::T2).value(), 0u);
  EXPECT_EQ(dir->evict_fountain_content_hard_delete("c1", "trace").value(), 4u);
  EXPECT_EQ(dir->evict_fountain_content_hard_delete("c9", "trace").value(), 0u);
  // A failure carries the store error's whole text.
  seed("UPDATE " + t("content_manifest") + " SET k_repair = -1");
  auto failed = dir->evict_fountain_content_to_tier("c1", "trace", FountainTier::T2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "backend: backend: k_repair out of u32 range");
  EXPECT_EQ(failed.error().kind(), "federation_backend");
  if (!d_->is_sqlite()) {
    // A failing delete on PostgreSQL: the store's "evict content_symbols: {}" inside both prefixes.
    seed("UPDATE zuzadezuz.content_manifest SET k_repair = 2;"
         "CREATE FUNCTION zuzadezuz.refuse_delete() RETURNS trigger LANGUAGE plpgsql AS "
         "$$BEGIN RAISE EXCEPTION 'symbols are frozen'; END$$;"
         "CREATE TRIGGER refuse_delete BEFORE DELETE ON zuzadezuz.content_symbols FOR EACH ROW EXECUTE FUNCTION "
         "zuzadezuz.refuse_delete();");
    ASSERT_EQ(describe(b().put_fountain_content(u.manifest, u.symbols)), "ok");
    auto refused = dir->evict_fountain_content_to_tier("c1", "trace", FountainTier::T5);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().to_string(),
                ::testing::StartsWith("backend: backend: evict content_symbols: "));
    EXPECT_THAT(refused.error().to_string(), ::testing::HasSubstr("symbols are frozen"));
    EXPECT_EQ(count("content_symbols"), 6);
  }
}

// ---- aggregation records ----

std::string commitment_of(char c) { return std::string(64, c); }

TEST_P(FountainStore, AggregationRecordsAreWrittenOnceAndListedByLevel) {
  // Composites "alpha", "gamma", "beta" at level 2; each meta signed by the composite's keys.
  std::vector<UnitSpec> specs;
  std::vector<AggSpec> aggs;
  for (const char* id : {"alpha", "beta", "gamma", "delta"}) {
    specs.push_back({id, "aggregate:trace", 2, 0, 1});
    aggs.push_back({id, "trace", 2, 3, commitment_of('a')});
  }
  aggs.push_back({"delta", "trace", 2, 3, commitment_of('a'), 2});  // signed by other keys
  auto s = sign_all(specs, aggs);
  auto meta = [&](std::size_t i, std::size_t sig) {
    AggregationMetaV1 m;
    m.aggregate_content_id = specs[i].content_id;
    m.source_corpus_kind = "trace";
    m.aggregation_level = 2;
    m.fan_in = 3;
    m.member_commitment = commitment_of('A');  // case differs from the signed hex: still admitted
    m.aggregation_meta = Bytes{0, 1, 0, 255};
    m.verification = {1, specs[i].content_id, "trace", 2, "mean-v1", 3, commitment_of('a'), "none",
                      s.aggs[sig].first, s.aggs[sig].second};
    return m;
  };
  const std::int64_t times[] = {100, 300, 100};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(describe(b().put_aggregated_tier(s.units[i].manifest, s.units[i].symbols, meta(i, i), times[i])), "ok");
  }
  // Signed by other keys than the composite's: refused, nothing written.
  auto refused = b().put_aggregated_tier(s.units[3].manifest, s.units[3].symbols, meta(3, 4), 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "aggregation meta rejected: " + dadur_persist::fountain::aggregation::AggregationMetaError::hybrid_required().to_string());
  EXPECT_EQ(count("content_manifest", "content_id = 'delta'"), 0);
  EXPECT_EQ(count("content_symbols", "content_id = 'delta'"), 0);
  // A second admission with other values leaves the first record.
  auto second = meta(0, 0);
  second.aggregation_meta = Bytes{9};
  ASSERT_EQ(describe(b().put_aggregated_tier(s.units[0].manifest, {}, second, 999)), "ok");

  auto alpha = b().get_aggregation("alpha");
  ASSERT_TRUE(alpha && *alpha);
  EXPECT_EQ((*alpha)->to_json(),
            "{\"aggregate_content_id\":\"alpha\",\"source_corpus_kind\":\"trace\",\"aggregation_level\":2,"
            "\"fan_in\":3,\"member_commitment\":\"" + commitment_of('A') +
            "\",\"aggregation_meta\":\"AAEA/w==\",\"aggregated_at_unix_ms\":100}");
  EXPECT_EQ(b().get_aggregation("nobody").value(), std::nullopt);
  auto ids = [&](std::int64_t level, std::int64_t limit) {
    std::vector<std::string> out;
    auto listed = b().list_aggregations_at_level(level, limit);
    EXPECT_TRUE(listed) << listed.error().to_string();
    for (const auto& r : *listed) out.push_back(r.aggregate_content_id);
    return out;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids(2, 10), (Ids{"alpha", "gamma", "beta"}));
  EXPECT_EQ(ids(2, 2), (Ids{"alpha", "gamma"}));
  EXPECT_EQ(ids(2, 0), Ids{});
  EXPECT_EQ(ids(2, -5), Ids{});
  EXPECT_EQ(ids(1, 10), Ids{});
  EXPECT_EQ(ids(-2, 10), Ids{});
  // Seeded rows: a negative time comes back; a negative fan_in fails both reads.
  seed("UPDATE " + t("content_aggregation") + " SET aggregated_at_unix_ms = -5 WHERE aggregate_content_id = 'beta'");
  EXPECT_EQ((*b().get_aggregation("beta").value()).aggregated_at_unix_ms, -5);
  seed("UPDATE " + t("content_aggregation") + " SET fan_in = -1 WHERE aggregate_content_id = 'gamma'");
  EXPECT_EQ(b().get_aggregation("gamma").error().to_string(), "backend: fan_in out of u64 range");
  EXPECT_EQ(b().list_aggregations_at_level(2, 10).error().to_string(), "backend: fan_in out of u64 range");
  seed("UPDATE " + t("content_aggregation") + " SET aggregation_level = -3, fan_in = 3 WHERE aggregate_content_id = 'gamma'");
  EXPECT_EQ(b().get_aggregation("gamma").error().to_string(), "backend: aggregation_level out of u64 range");
  if (d_->is_sqlite()) {
    seed("UPDATE content_aggregation SET aggregation_meta = 'text' WHERE aggregate_content_id = 'alpha'");
    EXPECT_THAT(b().get_aggregation("alpha").error().to_string(),
                ::testing::StartsWith("backend: read content_aggregation: "));
  }
}

TEST_P(FountainStore, TheStratumShedAndDescentRunOnTheStore) {
  auto s = sign_all({{"agg", "aggregate:trace", 2, 0, 1}}, {{"agg", "trace", 1, 2, commitment_of('b')}});
  AggregationMetaV1 m;
  m.aggregate_content_id = "agg";
  m.source_corpus_kind = "trace";
  m.aggregation_level = 1;
  m.fan_in = 2;
  m.member_commitment = commitment_of('b');
  m.verification = {1, "agg", "trace", 1, "mean-v1", 2, commitment_of('b'), "none", s.aggs[0].first, s.aggs[0].second};
  ASSERT_EQ(describe(b().put_aggregated_tier(s.units[0].manifest, s.units[0].symbols, m, 1)), "ok");
  namespace agg = dadur_persist::fountain::aggregation;
  EXPECT_EQ(agg::evict_aggregated_tier_on_backend(b(), "agg", 2).value(), 0u);
  EXPECT_EQ(agg::evict_aggregated_tier_on_backend(b(), "agg", 1).value(), 2u);
  EXPECT_EQ(count("content_aggregation"), 1);
}

// ---- concurrency and migration ----

TEST_P(FountainStore, TwoProcessesAdmittingOneUnitBothSucceed) {
  if (d_->is_sqlite()) GTEST_SKIP() << "PostgreSQL only";
  auto s = sign_all({{"c1", "trace", 8, 8, 4}});
  const Unit& u = s.units[0];
  // Two separate back ends (separate pools) racing over many rounds.
  auto other = store::PostgresBackend::connect(d_->pg_url()).value();
  for (int round = 0; round < 5; ++round) {
    seed("DELETE FROM zuzadezuz.content_manifest; DELETE FROM zuzadezuz.content_symbols;");
    store::Result<void> r1, r2;
    std::thread t1([&] { r1 = b().put_fountain_content(u.manifest, u.symbols); });
    std::thread t2([&] { r2 = other->put_fountain_content(u.manifest, u.symbols); });
    t1.join();
    t2.join();
    EXPECT_EQ(describe(r1), "ok") << round;
    EXPECT_EQ(describe(r2), "ok") << round;
    EXPECT_EQ(count("content_manifest"), 1);
    EXPECT_EQ(count("content_symbols"), 16);
  }
}

// The migration that keys symbols by unit, over rows written before it: symbols of a content id
// with one manifest take its kind, those of a content id with two manifests (or none) are dropped;
// manifests stay.
TEST_P(FountainStore, SymbolsKeyedByUnitMigration) {
  std::unique_ptr<dadur_testing::PgDatabase> pg;
  std::shared_ptr<store::Backend> backend;
  std::function<void(const std::string&)> exec;
  std::function<std::vector<store::store_testing::TextRow>(const std::string&)> query;
  dadur_testing::TempDir dir;
  const bool lite = d_->is_sqlite();
  if (lite) {
    auto sqlite = store::SqliteBackend::open((dir / "old.db").string()).value();
    ASSERT_TRUE(sqlite->run_migrations_to(89));
    backend = sqlite;
    exec = [sqlite](const std::string& sql) {
      auto r = sqlite->with_connection([&](store::sqlite::Connection& c) { return c.execute_batch(sql); });
      ASSERT_TRUE(r) << r.error().message;
    };
    query = [sqlite](const std::string& sql) {
      std::vector<store::store_testing::TextRow> rows;
      sqlite->with_connection([&](store::sqlite::Connection& c) {
        auto st = c.prepare(sql).value();
        while (st.step().value()) {
          store::store_testing::TextRow row;
          for (int i = 0; i < st.column_count(); ++i) row.push_back(st.column_text(i));
          rows.push_back(row);
        }
      });
      return rows;
    };
  } else {
    pg = std::make_unique<dadur_testing::PgDatabase>();
    auto postgres = store::PostgresBackend::connect(pg->url()).value();
    ASSERT_TRUE(postgres->run_migrations_to(89));
    backend = postgres;
    const std::string url = pg->url();
    exec = [url](const std::string& sql) {
      auto failed = store::store_testing::pg_exec(url, sql);
      ASSERT_FALSE(failed) << *failed;
    };
    query = [url](const std::string& sql) {
      std::vector<store::store_testing::TextRow> rows;
      PGconn* conn = PQconnectdb(url.c_str());
      PGresult* res = PQexec(conn, sql.c_str());
      for (int r = 0; r < PQntuples(res); ++r) {
        store::store_testing::TextRow row;
        for (int c = 0; c < PQnfields(res); ++c) row.push_back(std::string(PQgetvalue(res, r, c)));
        rows.push_back(row);
      }
      PQclear(res);
      PQfinish(conn);
      return rows;
    };
  }
  const std::string p = lite ? "" : "zuzadezuz.";
  const std::string blob = lite ? "X'01'" : "'\\x01'::bytea";
  std::string sql;
  for (const auto& [id, kind] : std::vector<std::pair<std::string, std::string>>{
           {"single", "trace"}, {"shared", "trace"}, {"shared", "aggregate:trace"}}) {
    sql += fmt::format(
        "INSERT INTO {}content_manifest (content_id, corpus_kind, manifest_version, n_source, k_repair, symbol_size, "
        "original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, signature_ml_dsa_65, "
        "pqc_key_id, admitted_at) VALUES ('{}', '{}', 1, 2, 1, 8, 16, 2, '[]', '{{}}', 's', 'm', 'p', "
        "'2026-01-01T00:00:00+00:00');",
        p, id, kind);
  }
  for (const std::string id : {"single", "shared", "orphan"}) {
    for (int i = 0; i < 3; ++i) {
      sql += fmt::format("INSERT INTO {}content_symbols (content_id, symbol_id, retention_priority, symbol_bytes) "
                         "VALUES ('{}', {}, {}, {});",
                         p, id, i, i, blob);
    }
  }
  exec(sql);
  auto done = backend->run_migrations();
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(query("SELECT content_id, corpus_kind, symbol_id, retention_priority FROM " + p +
                  "content_symbols ORDER BY content_id, symbol_id"),
            (std::vector<store::store_testing::TextRow>{{"single", "trace", "0", "0"},
                                                        {"single", "trace", "1", "1"},
                                                        {"single", "trace", "2", "2"}}));
  EXPECT_EQ(query("SELECT COUNT(*) FROM " + p + "content_manifest"), (std::vector<store::store_testing::TextRow>{{"3"}}));
  // The new key: one symbol id under two kinds of one content id.
  exec(fmt::format("INSERT INTO {0}content_symbols (content_id, corpus_kind, symbol_id, retention_priority, "
                   "symbol_bytes) VALUES ('shared', 'trace', 0, 0, {1}), ('shared', 'aggregate:trace', 0, 0, {1});",
                   p, blob));
}

INSTANTIATE_TEST_SUITE_P(Dialects, FountainStore, ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres),
                         store::store_testing::dialect_name);

}  // namespace
