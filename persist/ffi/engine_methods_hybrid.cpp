// Hybrid (Ed25519 + ML-DSA-65) signature checks from Python: over caller-supplied keys, through
// the federation directory, and on signed key records, attestations and revocations. Nothing is
// written. The directory-backed checks are audits of records already signed, so they read the
// signer's key as stored, whatever its validity; the record checks apply the same hash, binding
// and signer rules as the directory's writes, so a dry run refuses what the store would refuse.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/src/hex.hpp"
#include "base/src/log.hpp"
#include "base/src/result.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "persist/engine/pqc_completion.hpp"
#include "persist/engine/register.hpp"
#include "persist/federation/attestation_admission.hpp"
#include "persist/federation/key_directory.hpp"
#include "persist/federation/tier_ingest.hpp"
#include "persist/federation/types.hpp"
#include "persist/ffi/engine_methods_common.hpp"
#include "persist/verify/canonical.hpp"
#include "persist/verify/hybrid.hpp"

namespace dadur_persist::ffi::methods {

namespace {

namespace json = dadur_base::json;
namespace hybrid = verify::hybrid;
namespace types = federation::types;
using Verdict = std::expected<hybrid::HybridOutcome, hybrid::VerifyError>;

// Seconds as a duration; beyond what a duration holds is an internal failure, never a wrap.
hybrid::Duration seconds_to_duration(double seconds) {
  const long double ns = static_cast<long double>(seconds) * 1e9L;
  if (ns >= static_cast<long double>(std::numeric_limits<std::int64_t>::max())) {
    throw std::overflow_error("duration of " + std::to_string(seconds) + " seconds is out of range");
  }
  return hybrid::Duration(static_cast<std::int64_t>(std::llround(ns)));
}

hybrid::HybridPolicy parse_policy(const std::string& policy, const std::optional<double>& window) {
  if (policy == "strict") return hybrid::HybridPolicy::strict();
  if (policy == "ed25519_fallback") return hybrid::HybridPolicy::ed25519_fallback();
  if (policy == "soft_freshness") {
    if (!window) throw py::value_error("soft_freshness policy requires soft_freshness_window_seconds");
    if (!std::isfinite(*window) || (std::signbit(*window) && *window != 0.0)) {
      throw py::value_error("soft_freshness_window_seconds must be a non-negative finite float");
    }
    return hybrid::HybridPolicy::soft_freshness(seconds_to_duration(*window == 0.0 ? 0.0 : *window));
  }
  throw py::value_error("unknown policy " + debug_quote(policy) +
                        " (expected strict / ed25519_fallback / soft_freshness)");
}

std::optional<double> optional_float(const py::object& value, const char* name) {
  if (value.is_none()) return std::nullopt;
  try {
    return value.cast<double>();
  } catch (const py::cast_error&) {
    throw py::type_error(std::string("argument '") + name + "' must be a number or None");
  }
}

// A row age is used only when it is zero or a positive finite number.
std::optional<hybrid::Duration> row_age_of(const std::optional<double>& age) {
  if (age && std::isfinite(*age) && *age >= 0.0) return seconds_to_duration(*age == 0.0 ? 0.0 : *age);
  return std::nullopt;
}

// The caller's policy, window and row age, read in the order the methods check them.
struct PolicyArgs {
  hybrid::HybridPolicy policy;
  std::optional<hybrid::Duration> row_age;
};
PolicyArgs read_policy(const std::string& policy, const std::optional<double>& window,
                       const std::optional<double>& age) {
  auto parsed = parse_policy(policy, window);
  return {parsed, row_age_of(age)};
}

py::dict outcome_dict(const hybrid::HybridOutcome& outcome) {
  py::dict out;
  switch (outcome.kind) {
    case hybrid::HybridOutcome::Kind::HybridVerified:
      out["outcome"] = "hybrid_verified";
      out["row_age_seconds"] = py::none();
      break;
    case hybrid::HybridOutcome::Kind::Ed25519VerifiedHybridPending: {
      out["outcome"] = "ed25519_hybrid_pending";
      const auto ns = outcome.row_age.value_or(hybrid::Duration::zero()).count();
      out["row_age_seconds"] = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
      break;
    }
    case hybrid::HybridOutcome::Kind::Ed25519VerifiedFallback:
      out["outcome"] = "ed25519_fallback";
      out["row_age_seconds"] = py::none();
      break;
  }
  return out;
}

// The result dictionary of a verdict, or the logged refusal raised as ValueError with its token
// ("verify_unknown_key" whenever the display text names it).
py::dict verdict_to_py(const Verdict& verdict, std::string_view event) {
  if (verdict) return outcome_dict(*verdict);
  const std::string text = verdict.error().to_string();
  const std::string token = text.find("verify_unknown_key") != std::string::npos
                                ? std::string("verify_unknown_key")
                                : std::string(verdict.error().kind_code());
  dadur_base::log::warn(LOG_TARGET, event, {{"error", text}, {"kind", verdict.error().kind_code()}});
  throw py::value_error(token);
}

std::optional<std::string_view> opt_view(const std::optional<std::string>& v) {
  return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

std::shared_ptr<const federation::FederationDirectory> shared_directory(const engine::BackendDispatch& backend) {
  return std::shared_ptr<const federation::FederationDirectory>(engine::pqc::directory_of(backend));
}

// The RFC 8785 bytes of a record's envelope, which its scrub signature covers.
std::expected<dadur_base::Bytes, hybrid::VerifyError> signed_bytes(const json::Value& envelope) {
  auto canonical = verify::canonical::vuv_produce_canonicalize(envelope);
  if (!canonical) return std::unexpected(hybrid::VerifyError::crypto("canonicalize: " + canonical.error().to_string()));
  return std::move(*canonical);
}

// A refusal of the record checks as the verifier's crypto failure; its text reaches the log.
hybrid::VerifyError record_refusal(const federation::Error& error) { return hybrid::VerifyError::crypto(error.to_string()); }

// The scrub signature of a record over its envelope's RFC 8785 bytes, under the signer's stored
// keys; a signer that must sign with both halves (a "node" key or the engine's own) may not
// leave the ML-DSA-65 half out, even while its own ML-DSA-65 key is pending.
Verdict verify_record_signature(const federation::FederationDirectory& directory, dadur_base::ByteView canonical,
                                const std::string& scrub_key_id, const std::string& ed25519_sig,
                                const std::optional<std::string>& pqc_sig, const PolicyArgs& args,
                                std::string_view engine_key_id) {
  auto key = directory.lookup_public_key(scrub_key_id);
  if (!key) return std::unexpected(hybrid::VerifyError::crypto("federation directory lookup: " + key.error().to_string()));
  if (!*key) return std::unexpected(hybrid::VerifyError::crypto("verify_unknown_key"));
  // (A signer with its ML-DSA-65 key already fails the pairing rule without the half.)
  if (!pqc_sig && !(*key)->pubkey_ml_dsa_65_base64 && federation::tier_ingest::requires_pqc_half(**key, engine_key_id)) {
    return std::unexpected(hybrid::VerifyError::crypto(
        fmt::format("record scrub-signed by node key {} must carry its ML-DSA-65 half", scrub_key_id)));
  }
  return hybrid::verify_hybrid(canonical, ed25519_sig, opt_view(pqc_sig), (*key)->pubkey_ed25519_base64,
                               opt_view((*key)->pubkey_ml_dsa_65_base64), args.policy, args.row_age);
}

// An attestation's record checks: signed by its attester, the content hash of its envelope, and
// the envelope bound to the row (for a withdrawal, to the row it withdraws when stored).
federation::Result<void> check_attestation_record(const federation::FederationDirectory& directory,
                                                  const types::Attestation& record, dadur_base::ByteView canonical) {
  if (record.scrub_key_id != record.attesting_key_id) {
    return std::unexpected(federation::Error::signature_invalid(fmt::format(
        "scrub_key_id {} is not the attesting key {}", record.scrub_key_id, record.attesting_key_id)));
  }
  const std::string computed = dadur_base::hex::encode(dadur_crypto::sha256(canonical));
  if (computed != record.original_content_hash) {
    return std::unexpected(federation::Error::signature_invalid(
        fmt::format("original_content_hash mismatch: envelope canonicalizes to {}, row declares {}", computed,
                    record.original_content_hash)));
  }
  std::optional<types::Attestation> target;
  if (const auto reference = federation::admission::structural_reference(record);
      reference && record.attestation_type == "withdraws") {
    auto found = directory.get_attestation(*reference);
    if (!found) return std::unexpected(std::move(found.error()));
    target = std::move(*found);
  }
  return federation::admission::check_envelope_binding(record, target);
}

// A key record's refusal by the registration checks, as the verifier reports it: the hybrid
// check's own kind when it failed there, an unregistered signer as unknown, anything else (hash,
// binding, form, lookup) as a crypto failure.
hybrid::VerifyError key_record_refusal(const federation::Error& error) {
  const std::string text = error.to_string();
  if (text.find("is not registered") != std::string::npos) return hybrid::VerifyError::crypto("verify_unknown_key: " + text);
  return hybrid::VerifyError::crypto(text);
}

// Whether a key-record refusal came from the hybrid signature check (its text ends in the
// verifier's kind code).
bool is_hybrid_refusal(const federation::Error& error) {
  const std::string text = error.to_string();
  return text.ends_with(")") && text.rfind("(verify_hybrid_") != std::string::npos;
}

constexpr std::string_view DIRECTORY_EVENT = "verify_hybrid_via_directory rejected";

void add_direct_methods(EngineClass& cls) {
  cls.def(
      "verify_hybrid",
      [](const PyEngine& self, py::bytes canonical_bytes, std::string ed25519_sig_b64, py::object ml_dsa_65_sig_b64,
         std::string ed25519_pubkey_b64, py::object ml_dsa_65_pubkey_b64, std::string policy,
         py::object soft_freshness_window_seconds, py::object row_age_seconds) -> py::dict {
        const auto ml_sig = optional_str(ml_dsa_65_sig_b64, "ml_dsa_65_sig_b64");
        const auto ml_key = optional_str(ml_dsa_65_pubkey_b64, "ml_dsa_65_pubkey_b64");
        const auto window = optional_float(soft_freshness_window_seconds, "soft_freshness_window_seconds");
        const auto age = optional_float(row_age_seconds, "row_age_seconds");
        self.ensure_usable();
        return catch_panic([&] {
          const auto args = read_policy(policy, window, age);
          const std::string message(canonical_bytes);
          auto verdict = hybrid::verify_hybrid(dadur_base::as_bytes(message), ed25519_sig_b64, opt_view(ml_sig),
                                               ed25519_pubkey_b64, opt_view(ml_key), args.policy, args.row_age);
          return verdict_to_py(verdict, "verify_hybrid rejected");
        });
      },
      py::arg("canonical_bytes"), py::arg("ed25519_sig_b64"), py::arg("ml_dsa_65_sig_b64"),
      py::arg("ed25519_pubkey_b64"), py::arg("ml_dsa_65_pubkey_b64"), py::arg("policy"),
      py::arg("soft_freshness_window_seconds") = py::none(), py::arg("row_age_seconds") = py::none(),
      "verify_hybrid($self, canonical_bytes, ed25519_sig_b64, ml_dsa_65_sig_b64, ed25519_pubkey_b64, "
      "ml_dsa_65_pubkey_b64, policy, soft_freshness_window_seconds=None, row_age_seconds=None)\n--\n\n"
      "Checks a hybrid signature over the bytes under the given keys and the policy (\"strict\", "
      "\"ed25519_fallback\" or \"soft_freshness\"); returns {\"outcome\": ..., \"row_age_seconds\": ...}.");
  cls.def(
      "verify_hybrid_via_directory",
      [](const PyEngine& self, py::bytes canonical_bytes, std::string signature_key_id, std::string ed25519_sig_b64,
         py::object ml_dsa_65_sig_b64, std::string policy, py::object soft_freshness_window_seconds,
         py::object row_age_seconds) -> py::dict {
        const auto ml_sig = optional_str(ml_dsa_65_sig_b64, "ml_dsa_65_sig_b64");
        const auto window = optional_float(soft_freshness_window_seconds, "soft_freshness_window_seconds");
        const auto age = optional_float(row_age_seconds, "row_age_seconds");
        self.ensure_usable();
        return catch_panic([&] {
          const auto args = read_policy(policy, window, age);
          const std::string message(canonical_bytes);
          auto backend = self.backend;
          auto verdict = self.allow_threads([&] {
            const federation::FederationKeyDirectory directory(shared_directory(backend));
            return hybrid::verify_hybrid_via_directory(directory, dadur_base::as_bytes(message), signature_key_id,
                                                       ed25519_sig_b64, opt_view(ml_sig), args.policy, args.row_age);
          });
          return verdict_to_py(verdict, DIRECTORY_EVENT);
        });
      },
      py::arg("canonical_bytes"), py::arg("signature_key_id"), py::arg("ed25519_sig_b64"),
      py::arg("ml_dsa_65_sig_b64"), py::arg("policy"), py::arg("soft_freshness_window_seconds") = py::none(),
      py::arg("row_age_seconds") = py::none(),
      "verify_hybrid_via_directory($self, canonical_bytes, signature_key_id, ed25519_sig_b64, ml_dsa_65_sig_b64, "
      "policy, soft_freshness_window_seconds=None, row_age_seconds=None)\n--\n\n"
      "verify_hybrid with the signer's keys as the federation directory stores them (an expired or revoked key "
      "still verifies what it signed).");
}

// The shared frame of the three record checks: decode, policy, then `check` without the lock.
template <class Wire, class Check>
py::dict verify_record(const PyEngine& self, const std::string& record_json, std::string_view name,
                       const std::string& policy, const py::object& window_arg, const py::object& age_arg, Check check) {
  const auto window = optional_float(window_arg, "soft_freshness_window_seconds");
  const auto age = optional_float(age_arg, "row_age_seconds");
  self.ensure_usable();
  return catch_panic([&] {
    auto wire = decode_json<Wire>(record_json, name);
    const auto args = read_policy(policy, window, age);
    auto backend = self.backend;
    const std::string engine_key_id = self.signing_key_id;
    Verdict verdict = self.allow_threads([&] {
      auto directory = shared_directory(backend);
      return check(*directory, wire, args, engine_key_id, backend);
    });
    return verdict_to_py(verdict, DIRECTORY_EVENT);
  });
}

#define DADUR_RECORD_DOC_TAIL ", policy, soft_freshness_window_seconds=None, row_age_seconds=None)\n--\n\n"

void add_record_methods(EngineClass& cls) {
  cls.def(
      "verify_signed_key_record",
      [](const PyEngine& self, std::string signed_key_record_json, std::string policy, py::object window,
         py::object age) {
        return verify_record<types::SignedKeyRecord>(
            self, signed_key_record_json, "SignedKeyRecord", policy, window, age,
            [](const federation::FederationDirectory& directory, const types::SignedKeyRecord& wire,
               const PolicyArgs& args, const std::string&, const engine::BackendDispatch& backend) -> Verdict {
              const auto& record = wire.record;
              auto ok = engine::verify_key_record(directory, store_of(backend), record, args.policy, args.row_age,
                                                  engine::SignerRead::Unfiltered);
              if (!ok && !is_hybrid_refusal(ok.error())) return std::unexpected(key_record_refusal(ok.error()));
              // The registration check's own bytes and signer keys, for the verifier's outcome or error.
              std::string ed25519 = record.pubkey_ed25519_base64;
              std::optional<std::string> ml_dsa = record.pubkey_ml_dsa_65_base64;
              if (record.scrub_key_id != record.key_id) {
                auto stored = directory.lookup_public_key(record.scrub_key_id);
                if (!stored || !*stored) return std::unexpected(hybrid::VerifyError::crypto("verify_unknown_key"));
                ed25519 = (*stored)->pubkey_ed25519_base64;
                ml_dsa = (*stored)->pubkey_ml_dsa_65_base64;
              }
              const auto canonical = DADUR_TRY(signed_bytes(record.registration_envelope));
              return hybrid::verify_hybrid(canonical, record.scrub_signature_classical,
                                           opt_view(record.scrub_signature_pqc), ed25519, opt_view(ml_dsa),
                                           args.policy, args.row_age);
            });
      },
      py::arg("signed_key_record_json"), py::arg("policy"), py::arg("soft_freshness_window_seconds") = py::none(),
      py::arg("row_age_seconds") = py::none(),
      "verify_signed_key_record($self, signed_key_record_json" DADUR_RECORD_DOC_TAIL
       "Dry run of a key record's registration checks: the RFC 8785 bytes of its envelope, its content hash, the "
       "envelope binding the record's keys and the scrub signature under the signer's stored keys.");
  cls.def(
      "verify_signed_attestation",
      [](const PyEngine& self, std::string signed_attestation_json, std::string policy, py::object window,
         py::object age) {
        return verify_record<types::SignedAttestation>(
            self, signed_attestation_json, "SignedAttestation", policy, window, age,
            [](const federation::FederationDirectory& directory, const types::SignedAttestation& wire,
               const PolicyArgs& args, const std::string& engine_key_id, const engine::BackendDispatch&) -> Verdict {
              const auto& a = wire.attestation;
              const auto canonical = DADUR_TRY(signed_bytes(a.attestation_envelope));
              if (auto ok = check_attestation_record(directory, a, canonical); !ok) {
                return std::unexpected(record_refusal(ok.error()));
              }
              return verify_record_signature(directory, canonical, a.scrub_key_id,
                                             a.scrub_signature_classical, a.scrub_signature_pqc, args, engine_key_id);
            });
      },
      py::arg("signed_attestation_json"), py::arg("policy"), py::arg("soft_freshness_window_seconds") = py::none(),
      py::arg("row_age_seconds") = py::none(),
      "verify_signed_attestation($self, signed_attestation_json" DADUR_RECORD_DOC_TAIL
       "Dry run of an attestation's signature checks: content hash, envelope binding, and the scrub signature over "
       "the envelope's RFC 8785 bytes under the attester's stored keys; stores nothing.");
  cls.def(
      "verify_signed_revocation",
      [](const PyEngine& self, std::string signed_revocation_json, std::string policy, py::object window,
         py::object age) {
        return verify_record<types::SignedRevocation>(
            self, signed_revocation_json, "SignedRevocation", policy, window, age,
            [](const federation::FederationDirectory& directory, const types::SignedRevocation& wire,
               const PolicyArgs& args, const std::string& engine_key_id, const engine::BackendDispatch&) -> Verdict {
              const auto& r = wire.revocation;
              if (auto ok = federation::tier_ingest::check_revocation_record(r); !ok) {
                return std::unexpected(record_refusal(ok.error()));
              }
              const auto canonical = DADUR_TRY(signed_bytes(r.revocation_envelope));
              return verify_record_signature(directory, canonical, r.scrub_key_id,
                                             r.scrub_signature_classical, r.scrub_signature_pqc, args, engine_key_id);
            });
      },
      py::arg("signed_revocation_json"), py::arg("policy"), py::arg("soft_freshness_window_seconds") = py::none(),
      py::arg("row_age_seconds") = py::none(),
      "verify_signed_revocation($self, signed_revocation_json" DADUR_RECORD_DOC_TAIL
       "Dry run of a revocation's signature checks: envelope bound to the row, signed by its revoker, content hash, "
       "and the scrub signature over the envelope's RFC 8785 bytes under the revoker's stored keys.");
}

#undef DADUR_RECORD_DOC_TAIL

}  // namespace

void add_hybrid_methods(EngineClass& cls) {
  add_direct_methods(cls);
  add_record_methods(cls);
}

}  // namespace dadur_persist::ffi::methods
