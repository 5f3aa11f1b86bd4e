#include "persist/verify/hybrid.hpp"

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/result.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-crypto/src/ml_dsa.hpp"
#include "dadur-verify-core/src/bound_message.hpp"

namespace dadur_persist::verify::hybrid {
namespace {

using dadur_base::Bytes;

constexpr std::string_view ED25519_SIG = "ed25519_sig";
constexpr std::string_view ED25519_PUBKEY = "ed25519_pubkey";
constexpr std::string_view ML_DSA_65_SIG = "ml_dsa_65_sig";
constexpr std::string_view ML_DSA_65_PUBKEY = "ml_dsa_65_pubkey";

// Decodes one standard-base64 input and checks its length.
std::expected<Bytes, VerifyError> decode(std::string_view text, std::string_view field, std::size_t expected) {
  auto bytes = dadur_base::base64::decode(text, dadur_base::base64::Variant::Standard);
  if (!bytes) return std::unexpected(VerifyError::base64(field, bytes.error().to_string()));
  if (bytes->size() != expected) return std::unexpected(VerifyError::invalid_length(field, bytes->size(), expected));
  return std::move(*bytes);
}

// `units` whole units and a remainder of `rem` in units of `rem_scale`, written as Rust writes
// a duration: the fraction without trailing zeros.
std::string decimal(std::int64_t units, std::int64_t rem, std::int64_t rem_scale, std::string_view unit) {
  std::string out = std::to_string(units);
  if (rem > 0) {
    out += '.';
    for (std::int64_t scale = rem_scale / 10; rem > 0 && scale > 0; scale /= 10) {
      out += static_cast<char>('0' + rem / scale);
      rem %= scale;
    }
  }
  out += unit;
  return out;
}

std::expected<HybridOutcome, VerifyError> apply_policy(const HybridPolicy& policy, std::optional<Duration> row_age) {
  switch (policy.kind()) {
    case HybridPolicy::Kind::Strict: return std::unexpected(VerifyError::pending_rejected());
    case HybridPolicy::Kind::SoftFreshness:
      if (row_age && *row_age < policy.window())
        return HybridOutcome{HybridOutcome::Kind::Ed25519VerifiedHybridPending, row_age};
      return std::unexpected(VerifyError::soft_freshness_expired(row_age, policy.window()));
    case HybridPolicy::Kind::Ed25519Fallback: return HybridOutcome{HybridOutcome::Kind::Ed25519VerifiedFallback, {}};
  }
  return std::unexpected(VerifyError::pending_rejected());
}

}  // namespace

std::string format_duration(Duration d) {
  if (d < Duration::zero()) {
    std::string out(1, '-');
    out += format_duration(-d);
    return out;
  }
  const std::int64_t ns = d.count();
  constexpr std::int64_t SEC = 1'000'000'000, MILLI = 1'000'000, MICRO = 1'000;
  if (ns >= SEC) return decimal(ns / SEC, ns % SEC, SEC, "s");
  if (ns >= MILLI) return decimal(ns / MILLI, ns % MILLI, MILLI, "ms");
  if (ns >= MICRO) return decimal(ns / MICRO, ns % MICRO, MICRO, "\u00b5s");
  return decimal(ns, 0, 1, "ns");
}

VerifyError VerifyError::soft_freshness_expired(std::optional<Duration> row_age, Duration window) {
  VerifyError e(Kind::SoftFreshnessExpired);
  e.row_age_ = row_age;
  e.window_ = window;
  return e;
}

VerifyError VerifyError::base64(std::string_view field, std::string cause) {
  VerifyError e(Kind::Base64);
  e.field_ = field;
  e.text_ = std::move(cause);
  return e;
}

VerifyError VerifyError::invalid_length(std::string_view field, std::size_t got, std::size_t expected) {
  VerifyError e(Kind::InvalidLength);
  e.field_ = field;
  e.got_ = got;
  e.expected_ = expected;
  return e;
}

VerifyError VerifyError::crypto(std::string text) {
  VerifyError e(Kind::Crypto);
  e.text_ = std::move(text);
  return e;
}

std::string VerifyError::to_string() const {
  switch (kind_) {
    case Kind::PendingRejected: return "hybrid-pending row rejected by Strict policy";
    case Kind::SoftFreshnessExpired:
      return fmt::format("hybrid-pending row rejected by SoftFreshness (row_age {}, window {})",
                         row_age_ ? "Some(" + format_duration(*row_age_) + ")" : std::string("None"),
                         format_duration(window_));
    case Kind::PqcFieldsMismatch: return "PQC signature without pubkey (or vice versa) \u2014 both required";
    case Kind::Base64: return fmt::format("base64 decode {}: {}", field_, text_);
    case Kind::InvalidLength: return fmt::format("invalid length for {}: got {}, expected {}", field_, got_, expected_);
    case Kind::Crypto: return "crypto: " + text_;
  }
  return {};
}

std::string_view VerifyError::kind_code() const {
  switch (kind_) {
    case Kind::PendingRejected: return "verify_hybrid_pending_rejected";
    case Kind::SoftFreshnessExpired: return "verify_hybrid_soft_freshness_expired";
    case Kind::PqcFieldsMismatch: return "verify_hybrid_pqc_fields_mismatch";
    case Kind::Base64: return "verify_hybrid_base64";
    case Kind::InvalidLength: return "verify_hybrid_invalid_length";
    case Kind::Crypto: return "verify_hybrid_crypto";
  }
  return {};
}

std::expected<void, VerifyError> check_inputs(std::string_view ed25519_sig_b64,
                                              std::optional<std::string_view> ml_dsa_65_sig_b64,
                                              std::string_view ed25519_pubkey_b64,
                                              std::optional<std::string_view> ml_dsa_65_pubkey_b64) {
  namespace ed = dadur_crypto::ed25519;
  namespace ml = dadur_crypto::ml_dsa;
  if (ml_dsa_65_sig_b64.has_value() != ml_dsa_65_pubkey_b64.has_value())
    return std::unexpected(VerifyError::pqc_fields_mismatch());
  const std::pair<std::optional<std::string_view>, std::pair<std::string_view, std::size_t>> inputs[] = {
      {ed25519_sig_b64, {ED25519_SIG, ed::SIGNATURE_LEN}},
      {ed25519_pubkey_b64, {ED25519_PUBKEY, ed::PUBLIC_KEY_LEN}},
      {ml_dsa_65_sig_b64, {ML_DSA_65_SIG, ml::SIGNATURE_LEN}},
      {ml_dsa_65_pubkey_b64, {ML_DSA_65_PUBKEY, ml::PUBLIC_KEY_LEN}},
  };
  for (const auto& [text, field] : inputs) {
    if (!text) continue;
    if (auto decoded = decode(*text, field.first, field.second); !decoded) return std::unexpected(decoded.error());
  }
  return {};
}

std::expected<HybridOutcome, VerifyError> verify_hybrid(ByteView message, std::string_view ed25519_sig_b64,
                                                        std::optional<std::string_view> ml_dsa_65_sig_b64,
                                                        std::string_view ed25519_pubkey_b64,
                                                        std::optional<std::string_view> ml_dsa_65_pubkey_b64,
                                                        const HybridPolicy& policy, std::optional<Duration> row_age) {
  namespace ed = dadur_crypto::ed25519;
  namespace ml = dadur_crypto::ml_dsa;
  if (ml_dsa_65_sig_b64.has_value() != ml_dsa_65_pubkey_b64.has_value())
    return std::unexpected(VerifyError::pqc_fields_mismatch());
  const Bytes ed_sig = DADUR_TRY(decode(ed25519_sig_b64, ED25519_SIG, ed::SIGNATURE_LEN));
  const Bytes ed_key = DADUR_TRY(decode(ed25519_pubkey_b64, ED25519_PUBKEY, ed::PUBLIC_KEY_LEN));

  const dadur_crypto::Ed25519Verifier ed_verifier;
  if (!ml_dsa_65_sig_b64) {
    auto ok = ed_verifier.verify(ed_key, message, ed_sig);
    if (!ok) return std::unexpected(VerifyError::crypto("ed25519: " + ok.error().to_string()));
    if (!*ok) return std::unexpected(VerifyError::crypto("ed25519 signature mismatch"));
    return apply_policy(policy, row_age);
  }

  const Bytes ml_sig = DADUR_TRY(decode(*ml_dsa_65_sig_b64, ML_DSA_65_SIG, ml::SIGNATURE_LEN));
  const Bytes ml_key = DADUR_TRY(decode(*ml_dsa_65_pubkey_b64, ML_DSA_65_PUBKEY, ml::PUBLIC_KEY_LEN));
  auto ed_ok = ed_verifier.verify(ed_key, message, ed_sig);
  if (!ed_ok) return std::unexpected(VerifyError::crypto(ed_ok.error().to_string()));
  if (!*ed_ok) {
    return std::unexpected(VerifyError::crypto(
        dadur_crypto::CryptoError::classical_verification_failed(dadur_crypto::ClassicalAlgorithm::Ed25519).to_string()));
  }
  auto ml_ok = dadur_crypto::MlDsa65Verifier().verify(ml_key, dadur_verify_core::bound_message(message, ed_sig),
                                                      ml_sig);
  if (!ml_ok) return std::unexpected(VerifyError::crypto(ml_ok.error().to_string()));
  if (!*ml_ok) {
    return std::unexpected(VerifyError::crypto(
        dadur_crypto::CryptoError::pqc_verification_failed(dadur_crypto::PqcAlgorithm::MlDsa65).to_string()));
  }
  return HybridOutcome{HybridOutcome::Kind::HybridVerified, {}};
}

std::expected<HybridOutcome, VerifyError> verify_hybrid_via_directory(
    const key_directory::KeyDirectory& directory, ByteView message, std::string_view signature_key_id,
    std::string_view ed25519_sig_b64, std::optional<std::string_view> ml_dsa_65_sig_b64, const HybridPolicy& policy,
    std::optional<Duration> row_age) {
  auto record = directory.lookup_public_key(signature_key_id);
  if (!record) return std::unexpected(VerifyError::crypto("federation directory lookup: " + record.error().to_string()));
  if (!*record) return std::unexpected(VerifyError::crypto("verify_unknown_key"));
  const auto& keys = **record;
  std::optional<std::string_view> ml_key;
  if (keys.pubkey_ml_dsa_65_base64) ml_key = *keys.pubkey_ml_dsa_65_base64;
  return verify_hybrid(message, ed25519_sig_b64, ml_dsa_65_sig_b64, keys.pubkey_ed25519_base64, ml_key, policy,
                       row_age);
}

}  // namespace dadur_persist::verify::hybrid
