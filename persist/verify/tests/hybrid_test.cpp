// Hybrid signature verification: the pair rule, decoding, both halves, the policies and the
// directory lookup.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/src/base64.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-crypto/src/ml_dsa.hpp"
#include "persist/verify/hybrid.hpp"
#include "persist/verify/tests/memory_key_directory.hpp"

namespace {

namespace hybrid = dadur_persist::verify::hybrid;
namespace kd = dadur_persist::verify::key_directory;
using dadur_base::Bytes;
using hybrid::HybridOutcome;
using hybrid::HybridPolicy;
using hybrid::VerifyError;
using namespace std::chrono_literals;

std::string b64(const Bytes& b) { return dadur_base::base64::encode(b); }

// One signer's keys and a bound hybrid signature over MESSAGE.
struct Signed {
  std::string ed_sig, ml_sig, ml_sig_unbound, ed_key, ml_key;
};

const Bytes MESSAGE = dadur_base::to_bytes("federation row");

const Signed& fixture() {
  static const Signed s = [] {
    auto ed = *dadur_crypto::Ed25519Signer::from_seed(Bytes(32, 7));
    auto ml = *dadur_crypto::MlDsa65Signer::from_seed(Bytes(32, 9));
    Bytes ed_sig = *ed.sign(MESSAGE);
    Bytes bound = MESSAGE;
    bound.insert(bound.end(), ed_sig.begin(), ed_sig.end());
    return Signed{b64(ed_sig), b64(*ml.sign(bound)), b64(*ml.sign(MESSAGE)), b64(*ed.public_key()),
                  b64(*ml.public_key())};
  }();
  return s;
}

std::string wrong_ed_sig() {
  auto other = *dadur_crypto::Ed25519Signer::from_seed(Bytes(32, 8));
  return b64(*other.sign(MESSAGE));
}

TEST(VerifyHybrid, BothHalvesVerifyWhateverThePolicy) {
  const auto& s = fixture();
  for (const auto& policy : {HybridPolicy::strict(), HybridPolicy::soft_freshness(1s), HybridPolicy::ed25519_fallback()}) {
    auto r = hybrid::verify_hybrid(MESSAGE, s.ed_sig, s.ml_sig, s.ed_key, s.ml_key, policy, std::nullopt);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->kind, HybridOutcome::Kind::HybridVerified);
  }
}

TEST(VerifyHybrid, Failures) {
  const auto& s = fixture();
  const std::string garbage = "***";
  struct Case {
    std::string name;
    std::string ed_sig;
    std::optional<std::string> ml_sig;
    std::string ed_key;
    std::optional<std::string> ml_key;
    HybridPolicy policy;
    VerifyError::Kind kind;
    std::string text;
  };
  const auto strict = HybridPolicy::strict();
  const std::vector<Case> cases = {
      {"ml sig without key, garbage before it", garbage, s.ml_sig, garbage, std::nullopt, strict,
       VerifyError::Kind::PqcFieldsMismatch, "PQC signature without pubkey (or vice versa) \u2014 both required"},
      {"ml key without sig", s.ed_sig, std::nullopt, s.ed_key, s.ml_key, strict, VerifyError::Kind::PqcFieldsMismatch,
       "PQC signature without pubkey (or vice versa) \u2014 both required"},
      {"63-byte ed sig before the key is decoded", b64(Bytes(63, 1)), std::nullopt, garbage, std::nullopt, strict,
       VerifyError::Kind::InvalidLength, "invalid length for ed25519_sig: got 63, expected 64"},
      {"ed sig without padding", s.ed_sig.substr(0, s.ed_sig.size() - 2), std::nullopt, s.ed_key, std::nullopt, strict,
       VerifyError::Kind::Base64, "base64 decode ed25519_sig: Invalid padding"},
      {"url-safe alphabet", "-_" + s.ed_sig.substr(2), std::nullopt, s.ed_key, std::nullopt, strict,
       VerifyError::Kind::Base64, "base64 decode ed25519_sig: Invalid symbol 45, offset 0."},
      {"31-byte ed key", s.ed_sig, std::nullopt, b64(Bytes(31, 1)), std::nullopt, strict,
       VerifyError::Kind::InvalidLength, "invalid length for ed25519_pubkey: got 31, expected 32"},
      {"short ml sig", s.ed_sig, b64(Bytes(10, 1)), s.ed_key, s.ml_key, strict, VerifyError::Kind::InvalidLength,
       "invalid length for ml_dsa_65_sig: got 10, expected 3309"},
      {"short ml key", s.ed_sig, s.ml_sig, s.ed_key, b64(Bytes(10, 1)), strict, VerifyError::Kind::InvalidLength,
       "invalid length for ml_dsa_65_pubkey: got 10, expected 1952"},
      {"classical-only, wrong ed sig", wrong_ed_sig(), std::nullopt, s.ed_key, std::nullopt,
       HybridPolicy::ed25519_fallback(), VerifyError::Kind::Crypto, "crypto: ed25519 signature mismatch"},
      {"classical-only, key not a point", s.ed_sig, std::nullopt, b64(Bytes(32, 0xff)), std::nullopt,
       HybridPolicy::ed25519_fallback(), VerifyError::Kind::Crypto,
       "crypto: ed25519: Invalid public key: Ed25519 public key is not a valid curve point encoding"},
      {"hybrid, wrong ed sig", wrong_ed_sig(), s.ml_sig, s.ed_key, s.ml_key, strict, VerifyError::Kind::Crypto,
       "crypto: Classical signature verification failed: Ed25519"},
      {"hybrid, key not a point", s.ed_sig, s.ml_sig, b64(Bytes(32, 0xff)), s.ml_key, strict, VerifyError::Kind::Crypto,
       "crypto: Invalid public key: Ed25519 public key is not a valid curve point encoding"},
      {"hybrid, ml half over the message alone", s.ed_sig, s.ml_sig_unbound, s.ed_key, s.ml_key, strict,
       VerifyError::Kind::Crypto, "crypto: PQC signature verification failed: MlDsa65"},
      {"classical-only under Strict", s.ed_sig, std::nullopt, s.ed_key, std::nullopt, strict,
       VerifyError::Kind::PendingRejected, "hybrid-pending row rejected by Strict policy"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> ml_sig, ml_key;
    if (c.ml_sig) ml_sig = *c.ml_sig;
    if (c.ml_key) ml_key = *c.ml_key;
    auto r = hybrid::verify_hybrid(MESSAGE, c.ed_sig, ml_sig, c.ed_key, ml_key, c.policy, std::nullopt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
  }
}

TEST(VerifyHybrid, SoftFreshnessWindow) {
  const auto& s = fixture();
  const auto policy = HybridPolicy::soft_freshness(3600s);
  auto young = hybrid::verify_hybrid(MESSAGE, s.ed_sig, std::nullopt, s.ed_key, std::nullopt, policy, 3599999ms);
  ASSERT_TRUE(young);
  EXPECT_EQ(young->kind, HybridOutcome::Kind::Ed25519VerifiedHybridPending);
  EXPECT_EQ(young->row_age, std::optional<hybrid::Duration>(3599999ms));

  auto at_window = hybrid::verify_hybrid(MESSAGE, s.ed_sig, std::nullopt, s.ed_key, std::nullopt, policy, 3600s);
  ASSERT_FALSE(at_window);
  EXPECT_EQ(at_window.error().to_string(),
            "hybrid-pending row rejected by SoftFreshness (row_age Some(3600s), window 3600s)");
  EXPECT_EQ(at_window.error().kind_code(), "verify_hybrid_soft_freshness_expired");

  auto no_age = hybrid::verify_hybrid(MESSAGE, s.ed_sig, std::nullopt, s.ed_key, std::nullopt, policy, std::nullopt);
  ASSERT_FALSE(no_age);
  EXPECT_EQ(no_age.error().to_string(), "hybrid-pending row rejected by SoftFreshness (row_age None, window 3600s)");

  auto fallback = hybrid::verify_hybrid(MESSAGE, s.ed_sig, std::nullopt, s.ed_key, std::nullopt,
                                        HybridPolicy::ed25519_fallback(), std::nullopt);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->kind, HybridOutcome::Kind::Ed25519VerifiedFallback);
}

TEST(VerifyHybrid, DurationTexts) {
  EXPECT_EQ(hybrid::format_duration(3600s), "3600s");
  EXPECT_EQ(hybrid::format_duration(1500ms), "1.5s");
  EXPECT_EQ(hybrid::format_duration(3599999ms), "3599.999s");
  EXPECT_EQ(hybrid::format_duration(500ms), "500ms");
  EXPECT_EQ(hybrid::format_duration(2500ns), "2.5\u00b5s");
  EXPECT_EQ(hybrid::format_duration(7ns), "7ns");
  EXPECT_EQ(hybrid::format_duration(0ns), "0ns");
  EXPECT_EQ(hybrid::format_duration(1s + 1ns), "1.000000001s");
}

TEST(VerifyHybrid, KindCodes) {
  EXPECT_EQ(VerifyError::pending_rejected().kind_code(), "verify_hybrid_pending_rejected");
  EXPECT_EQ(VerifyError::pqc_fields_mismatch().kind_code(), "verify_hybrid_pqc_fields_mismatch");
  EXPECT_EQ(VerifyError::base64("ed25519_sig", "x").kind_code(), "verify_hybrid_base64");
  EXPECT_EQ(VerifyError::invalid_length("ed25519_sig", 1, 2).kind_code(), "verify_hybrid_invalid_length");
  EXPECT_EQ(VerifyError::crypto("x").kind_code(), "verify_hybrid_crypto");
}

TEST(VerifyHybridViaDirectory, UsesTheRecordsKeys) {
  const auto& s = fixture();
  verify_testing::MemoryKeyDirectory dir;
  dir.records["hybrid"] = {"hybrid", s.ed_key, s.ml_key};
  dir.records["pending"] = {"pending", s.ed_key, std::nullopt};
  const auto strict = HybridPolicy::strict();

  auto ok = hybrid::verify_hybrid_via_directory(dir, MESSAGE, "hybrid", s.ed_sig, s.ml_sig, strict, std::nullopt);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->kind, HybridOutcome::Kind::HybridVerified);

  auto pending_with_pq = hybrid::verify_hybrid_via_directory(dir, MESSAGE, "pending", s.ed_sig, s.ml_sig, strict, {});
  ASSERT_FALSE(pending_with_pq);
  EXPECT_EQ(pending_with_pq.error().kind(), VerifyError::Kind::PqcFieldsMismatch);

  auto pending = hybrid::verify_hybrid_via_directory(dir, MESSAGE, "pending", s.ed_sig, std::nullopt,
                                                     HybridPolicy::ed25519_fallback(), std::nullopt);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->kind, HybridOutcome::Kind::Ed25519VerifiedFallback);

  auto unknown = hybrid::verify_hybrid_via_directory(dir, MESSAGE, "nobody", s.ed_sig, s.ml_sig, strict, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "crypto: verify_unknown_key");

  dir.failure = "backend: database is locked";
  auto failed = hybrid::verify_hybrid_via_directory(dir, MESSAGE, "hybrid", s.ed_sig, s.ml_sig, strict, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "crypto: federation directory lookup: backend: database is locked");
}

}  // namespace
