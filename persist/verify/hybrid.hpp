// Verification of hybrid signatures: an Ed25519 signature over a message and, once the signer
// has a post-quantum key, an ML-DSA-65 signature over the message followed by the 64 bytes of
// that Ed25519 signature. Signatures and keys arrive as standard padded base64 text.
//
// A classical-only object (its signer's key is "hybrid-pending") is settled by the caller's
// policy: Strict refuses it, SoftFreshness accepts it while it is younger than a window,
// Ed25519Fallback accepts it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/bytes.hpp"
#include "persist/verify/key_directory.hpp"

namespace dadur_persist::verify::hybrid {

using dadur_base::ByteView;
using Duration = std::chrono::nanoseconds;

// Rust-style duration text: "3600s", "1.5s", "500ms", "2.5µs", "7ns".
std::string format_duration(Duration d);

class HybridPolicy {
 public:
  enum class Kind : std::uint8_t { Strict, SoftFreshness, Ed25519Fallback };

  static HybridPolicy strict() { return HybridPolicy(Kind::Strict, Duration::zero()); }
  static HybridPolicy soft_freshness(Duration window) { return HybridPolicy(Kind::SoftFreshness, window); }
  static HybridPolicy ed25519_fallback() { return HybridPolicy(Kind::Ed25519Fallback, Duration::zero()); }

  Kind kind() const { return kind_; }
  // The window of SoftFreshness; zero for the others.
  Duration window() const { return window_; }

  bool operator==(const HybridPolicy&) const = default;

 private:
  HybridPolicy(Kind kind, Duration window) : kind_(kind), window_(window) {}
  Kind kind_;
  Duration window_;
};

struct HybridOutcome {
  enum class Kind : std::uint8_t {
    HybridVerified,                // both signatures verified
    Ed25519VerifiedHybridPending,  // classical-only, accepted by SoftFreshness
    Ed25519VerifiedFallback,       // classical-only, accepted by Ed25519Fallback
  };
  Kind kind = Kind::HybridVerified;
  // The row age given, for Ed25519VerifiedHybridPending.
  std::optional<Duration> row_age;

  bool operator==(const HybridOutcome&) const = default;
};

class VerifyError {
 public:
  // Declaration order is the kinds' order.
  enum class Kind : std::uint8_t {
    PendingRejected,       // "hybrid-pending row rejected by Strict policy"
    SoftFreshnessExpired,  // "hybrid-pending row rejected by SoftFreshness (row_age {}, window {})"
    PqcFieldsMismatch,     // "PQC signature without pubkey (or vice versa) — both required"
    Base64,                // "base64 decode {field}: {cause}"
    InvalidLength,         // "invalid length for {field}: got {}, expected {}"
    Crypto,                // "crypto: {}"
  };

  static VerifyError pending_rejected() { return VerifyError(Kind::PendingRejected); }
  static VerifyError soft_freshness_expired(std::optional<Duration> row_age, Duration window);
  static VerifyError pqc_fields_mismatch() { return VerifyError(Kind::PqcFieldsMismatch); }
  // `field` is one of "ed25519_sig", "ed25519_pubkey", "ml_dsa_65_sig", "ml_dsa_65_pubkey".
  static VerifyError base64(std::string_view field, std::string cause);
  static VerifyError invalid_length(std::string_view field, std::size_t got, std::size_t expected);
  static VerifyError crypto(std::string text);

  Kind kind() const { return kind_; }
  std::string_view field() const { return field_; }
  // The base64 cause or the crypto text; empty for the other kinds.
  const std::string& text() const { return text_; }
  std::size_t got() const { return got_; }
  std::size_t expected() const { return expected_; }
  const std::optional<Duration>& row_age() const { return row_age_; }
  Duration window() const { return window_; }

  std::string to_string() const;
  // "verify_hybrid_pending_rejected", ..., "verify_hybrid_crypto".
  std::string_view kind_code() const;

  bool operator==(const VerifyError&) const = default;

 private:
  explicit VerifyError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string_view field_;
  std::string text_;
  std::size_t got_ = 0;
  std::size_t expected_ = 0;
  std::optional<Duration> row_age_;
  Duration window_{};
};

// The checks verify_hybrid runs before any signature check, in its order: both ML-DSA-65 inputs
// or neither, then the base64 form and the length of each input given (Ed25519 signature and
// key, ML-DSA-65 signature and key). A caller that adds checks of its own on the inputs runs
// them after these, so a malformed input is reported as such whatever else is wrong.
std::expected<void, VerifyError> check_inputs(std::string_view ed25519_sig_b64,
                                              std::optional<std::string_view> ml_dsa_65_sig_b64,
                                              std::string_view ed25519_pubkey_b64,
                                              std::optional<std::string_view> ml_dsa_65_pubkey_b64);

// Checks both halves when both ML-DSA-65 inputs are given, and otherwise the Ed25519 half and
// the policy. The two ML-DSA-65 inputs must be given together.
std::expected<HybridOutcome, VerifyError> verify_hybrid(ByteView message, std::string_view ed25519_sig_b64,
                                                        std::optional<std::string_view> ml_dsa_65_sig_b64,
                                                        std::string_view ed25519_pubkey_b64,
                                                        std::optional<std::string_view> ml_dsa_65_pubkey_b64,
                                                        const HybridPolicy& policy, std::optional<Duration> row_age);

// The same with the signer's public keys from its key record in the federation directory.
// Blocks on the directory lookup.
std::expected<HybridOutcome, VerifyError> verify_hybrid_via_directory(
    const key_directory::KeyDirectory& directory, ByteView message, std::string_view signature_key_id,
    std::string_view ed25519_sig_b64, std::optional<std::string_view> ml_dsa_65_sig_b64, const HybridPolicy& policy,
    std::optional<Duration> row_age);

}  // namespace dadur_persist::verify::hybrid
