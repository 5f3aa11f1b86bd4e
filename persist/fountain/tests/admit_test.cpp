// The fountain admission gate: signature, version, symbol checks and the publisher's key binding.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/src/hex.hpp"
#include "persist/fountain/tests/support.hpp"

namespace {

using namespace fountain_testing;
namespace admit = dadur_persist::fountain::admit;
using admit::FountainAdmitError;
using Kind = FountainAdmitError::Kind;

MemoryDirectory& empty_directory() {
  static MemoryDirectory d;
  return d;
}

std::expected<void, FountainAdmitError> check(const FountainManifestV1& m, const std::vector<FountainSymbolV1>& s,
                                              const MemoryDirectory& d = empty_directory()) {
  return admit::check_admission_via_envelope(m, s, d);
}

TEST(FountainAdmit, AdmitsAValidManifestWithAnySubsetOfItsSymbols) {
  auto m = signed_manifest("c-1", "notes", 3, 2);
  auto all = symbols_of("c-1", 5);
  EXPECT_TRUE(check(m, {}));
  EXPECT_TRUE(check(m, all));
  EXPECT_TRUE(check(m, {all[4], all[0]}));
}

TEST(FountainAdmit, RefusesInOrder) {
  const auto valid = signed_manifest("c-1", "notes", 3, 2);
  const auto symbols = symbols_of("c-1", 5);
  const Producer other(2);
  struct Case {
    std::string name;
    std::function<void(FountainManifestV1&, std::vector<FountainSymbolV1>&)> change;
    Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"ed key is a number, before the version",
       [](auto& m, auto&) {
         m.envelope.as_object()->set("pubkey_ed25519", 7);
         m.manifest_version = 2;
       },
       Kind::HybridVerify, "fountain manifest hybrid verify failed: manifest envelope missing pubkey_ed25519"},
      {"envelope not an object", [](auto& m, auto&) { m.envelope = "keys"; }, Kind::HybridVerify,
       "fountain manifest hybrid verify failed: manifest envelope missing pubkey_ed25519"},
      {"version 2", [](auto& m, auto&) { m.manifest_version = 2; }, Kind::UnsupportedManifestVersion,
       "unsupported fountain manifest_version 2 (this build supports 1)"},
      {"no ML-DSA-65 signature, no ML-DSA-65 key",
       [](auto& m, auto&) {
         m.signature_ml_dsa_65.clear();
         m.envelope.as_object()->erase("pubkey_ml_dsa_65");
       },
       Kind::HybridRequired, "fountain manifest classical-only / hybrid-pending rejected (Strict) \u2014 #225 hard cut"},
      {"ML-DSA-65 signature without key", [](auto& m, auto&) { m.envelope.as_object()->erase("pubkey_ml_dsa_65"); },
       Kind::HybridVerify, "fountain manifest hybrid verify failed: verify_hybrid_pqc_fields_mismatch"},
      {"signed by someone else", [&](auto& m, auto&) { other.sign(m); }, Kind::HybridVerify,
       "fountain manifest hybrid verify failed: verify_hybrid_crypto"},
      {"a signed member changed", [](auto& m, auto&) { m.min_viable_symbols = 1; }, Kind::HybridVerify,
       "fountain manifest hybrid verify failed: verify_hybrid_crypto"},
      {"signature not base64", [](auto& m, auto&) { m.signature = "%%%"; }, Kind::HybridVerify,
       "fountain manifest hybrid verify failed: verify_hybrid_base64"},
      {"short ML-DSA-65 signature", [](auto& m, auto&) { m.signature_ml_dsa_65 = "AAAA"; }, Kind::HybridVerify,
       "fountain manifest hybrid verify failed: verify_hybrid_invalid_length"},
      {"four hashes for five symbols",
       [](auto& m, auto&) {
         m.symbol_hashes.pop_back();
         producer().sign(m);
       },
       Kind::SymbolHashesLenMismatch, "symbol_hashes len 4 != n_source + k_repair (5)"},
      {"symbol 0 twice", [&](auto&, auto& s) { s = {symbols[0], symbols[0]}; }, Kind::DuplicateSymbolId,
       "duplicate symbol_id 0 in the provided set"},
      {"ids 4 and 5 of 5",
       [&](auto&, auto& s) {
         auto five = symbols[4];
         five.symbol_id = 5;
         s = {symbols[4], five};
       },
       Kind::SymbolIdOutOfRange, "symbol_id 5 out of range (total 5)"},
      {"foreign content id before the range check",
       [&](auto&, auto& s) {
         auto foreign = symbols[0];
         foreign.content_id = "c-\"2\"";
         foreign.symbol_id = 99;
         s = {foreign};
       },
       Kind::SymbolContentIdMismatch, "symbol content_id \"c-\\\"2\\\"\" != manifest content_id \"c-1\""},
      {"changed bytes",
       [&](auto&, auto& s) {
         auto changed = symbols[2];
         changed.symbol_bytes[0] ^= 1;
         s = {symbols[0], changed};
       },
       Kind::SymbolHashMismatch,
       "symbol 2 sha256 " + admit::symbol_sha256_hex(Bytes{0x33, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32}) +
           " != signed hash " + valid.symbol_hashes[2]},
      {"an upper-case signed hash never matches",
       [&](auto& m, auto& s) {
         for (auto& c : m.symbol_hashes[1]) c = static_cast<char>(std::toupper(c));
         producer().sign(m);
         s = {symbols[1]};
       },
       Kind::SymbolHashMismatch, ""},
  };
  for (const auto& c : cases) {
    auto m = valid;
    std::vector<FountainSymbolV1> s;
    c.change(m, s);
    auto r = check(m, s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().to_string(), c.text) << c.name;
    }
  }
}

TEST(FountainAdmit, DuplicatesCountOnlyWithinTheOfferedList) {
  auto m = signed_manifest("c-1", "notes", 3, 2);
  auto symbols = symbols_of("c-1", 5);
  EXPECT_TRUE(check(m, {symbols[1]}));
  EXPECT_TRUE(check(m, {symbols[1]}));  // offered again later: not a duplicate here
}

TEST(FountainAdmit, BindsTheEnvelopeKeysToTheDirectorysRecord) {
  const auto m = signed_manifest("c-1", "notes", 3, 2);
  const Producer impostor(3);
  MemoryDirectory dir;

  // Unknown publisher: admitted as before.
  EXPECT_TRUE(check(m, {}, dir));

  dir.records["producer-pqc"] = {"producer-pqc", producer().ed_key(), producer().ml_key()};
  EXPECT_TRUE(check(m, {}, dir));

  // Someone else's valid manifest published under the producer's key identifier.
  auto forged = signed_manifest("c-1", "notes", 3, 2, impostor);
  forged.pqc_key_id = "producer-pqc";
  EXPECT_TRUE(check(forged, {}, empty_directory()));
  auto refused = check(forged, {}, dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::HybridVerify);
  EXPECT_EQ(refused.error().to_string(),
            "fountain manifest hybrid verify failed: manifest envelope keys differ from the directory's keys for "
            "pqc_key_id");

  struct Record {
    std::string name;
    std::string ed;
    std::optional<std::string> ml;
  };
  const std::vector<Record> mismatches = {
      {"other Ed25519 key", impostor.ed_key(), producer().ml_key()},
      {"other ML-DSA-65 key", producer().ed_key(), impostor.ml_key()},
      {"hybrid-pending record", producer().ed_key(), std::nullopt},
      {"record key not base64", "???", producer().ml_key()},
  };
  for (const auto& r : mismatches) {
    dir.records["producer-pqc"] = {"producer-pqc", r.ed, r.ml};
    auto result = check(m, {}, dir);
    ASSERT_FALSE(result) << r.name;
    EXPECT_EQ(result.error().kind(), Kind::HybridVerify) << r.name;
  }

  dir.failure = "backend: pool timed out";
  auto failed = check(m, {}, dir);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "fountain manifest hybrid verify failed: federation directory lookup: backend: pool timed out");

  // A key the directory holds but no longer has in force is refused with the verifier's token alone.
  dir.failure = std::string(admit::KEY_NOT_IN_FORCE);
  auto not_in_force = check(m, {}, dir);
  ASSERT_FALSE(not_in_force);
  EXPECT_EQ(not_in_force.error().kind(), Kind::HybridVerify);
  EXPECT_EQ(not_in_force.error().to_string(), "fountain manifest hybrid verify failed: verify_unknown_key");
}

TEST(FountainAdmit, KindTokens) {
  const std::vector<std::pair<FountainAdmitError, std::string>> cases = {
      {FountainAdmitError::hybrid_required(), "fountain_admit_hybrid_required"},
      {FountainAdmitError::hybrid_verify("x"), "fountain_admit_hybrid_verify"},
      {FountainAdmitError::canonicalization("x"), "fountain_admit_canonicalization"},
      {FountainAdmitError::unsupported_manifest_version(2, 1), "fountain_admit_unsupported_version"},
      {FountainAdmitError::symbol_hashes_len_mismatch(4, 5), "fountain_admit_symbol_hashes_len"},
      {FountainAdmitError::symbol_id_out_of_range(5, 5), "fountain_admit_symbol_id_range"},
      {FountainAdmitError::duplicate_symbol_id(0), "fountain_admit_duplicate_symbol_id"},
      {FountainAdmitError::symbol_content_id_mismatch("a", "b"), "fountain_admit_symbol_content_id"},
      {FountainAdmitError::symbol_hash_mismatch(1, "a", "b"), "fountain_admit_symbol_hash"},
      {FountainAdmitError::manifest_conflict("c", "k"), "fountain_admit_manifest_conflict"},
  };
  for (const auto& [error, token] : cases) EXPECT_EQ(error.kind_token(), token);
  EXPECT_EQ(FountainAdmitError::canonicalization("x").to_string(), "fountain manifest canonicalization failed: x");
  EXPECT_EQ(FountainAdmitError::manifest_conflict("c-1", "notes").to_string(),
            "fountain manifest differs from the stored manifest for (c-1, notes)");
  // The new kind comes last: the earlier kinds keep their positions.
  EXPECT_EQ(static_cast<int>(Kind::ManifestConflict), 9);
}

TEST(FountainAdmit, SymbolHashIsLowercaseSha256) {
  EXPECT_EQ(admit::symbol_sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
