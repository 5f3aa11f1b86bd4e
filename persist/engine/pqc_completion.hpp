// Completing hybrid-pending directory rows (keys, attestations, revocations) with their
// ML-DSA-65 half.
//
// One signing convention everywhere: the ML-DSA-65 signature covers the RFC 8785 bytes of the
// row's stored envelope followed directly by the 64 raw bytes of its Ed25519 signature, so a
// completed row verifies as a bound hybrid signature (verify_hybrid, strict).
//
// The engine completes only rows its own key signed: key rows whose key_id and scrub_key_id are
// the local signer's derived key id, attestations and revocations whose scrub_key_id is. Rows
// signed by other keys stay pending until their signer's half is attached from outside, and
// such an attach is verified first.
//
// Everything here blocks (database and signer): run it on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/json/value.hpp"
#include "persist/federation/directory.hpp"

namespace dadur_persist::signing {
class LocalSigner;
}

namespace dadur_persist::engine {

struct BackendDispatch;

namespace pqc {

// The directory over the engine's back end.
std::unique_ptr<federation::FederationDirectory> directory_of(const BackendDispatch& backend);

// The signer's ML-DSA-65 public key and its signature over the row's signed message, both
// standard base64 with padding.
struct ColdPathSignature {
  std::string pubkey_ml_dsa_65_base64;
  std::string scrub_signature_pqc;
};
// Errors are texts: "classical_sig base64 decode: {}", "envelope canonicalize: {}", "sign: {}",
// "public_key: {}".
std::expected<ColdPathSignature, std::string> cold_path_pqc_sign(const signing::LocalSigner& signer,
                                                                 const dadur_base::json::Value& envelope,
                                                                 std::string_view scrub_signature_classical);

struct PqcSweepTableCounts {
  std::int64_t scanned = 0;
  std::int64_t signed_rows = 0;
  std::int64_t failed = 0;
};
struct PqcSweepReport {
  std::int64_t scanned = 0;
  std::int64_t signed_rows = 0;
  std::int64_t failed = 0;
  PqcSweepTableCounts keys;
  PqcSweepTableCounts attestations;
  PqcSweepTableCounts revocations;
};

// One pass over the three tables (keys, then attestations, then revocations): each lists at
// most `batch_size` of the signer's pending rows, oldest first, signs and attaches each one.
// Failures are logged and counted, never returned; a row another worker completed first counts
// as scanned only. A negative batch size is the caller's to refuse.
PqcSweepReport run_pqc_sweep_inner(const BackendDispatch& backend, const signing::LocalSigner& signer,
                                   std::int64_t batch_size);

// The per-row completion a write starts when the engine holds an ML-DSA-65 key. Each does
// nothing for a row its signer does not own; failures are only logged (the row stays pending).
void complete_key_row(const BackendDispatch& backend, const signing::LocalSigner& signer, const std::string& key_id,
                      const std::string& scrub_key_id, const dadur_base::json::Value& envelope,
                      const std::string& scrub_signature_classical);
void complete_attestation_row(const BackendDispatch& backend, const signing::LocalSigner& signer,
                              const std::string& attestation_id, const std::string& scrub_key_id,
                              const dadur_base::json::Value& envelope, const std::string& scrub_signature_classical);
void complete_revocation_row(const BackendDispatch& backend, const signing::LocalSigner& signer,
                             const std::string& revocation_id, const std::string& scrub_key_id,
                             const dadur_base::json::Value& envelope, const std::string& scrub_signature_classical);

// Attaches an ML-DSA-65 half computed elsewhere, after checking that it completes the row's
// signature under its signer's ML-DSA-65 key (a self-signed key row: the key attached, which
// must be the one its envelope names, if it names one; otherwise the scrub signer's registered
// key). A half that does not verify is SignatureInvalid and changes nothing; an unknown row is
// InvalidArgument, a complete one Conflict.
federation::Result<void> attach_key_pqc_signature_verified(const BackendDispatch& backend, std::string_view key_id,
                                                           std::string_view pubkey_ml_dsa_65_base64,
                                                           std::string_view scrub_signature_pqc);
federation::Result<void> attach_attestation_pqc_signature_verified(const BackendDispatch& backend,
                                                                   std::string_view attestation_id,
                                                                   std::string_view scrub_signature_pqc);
federation::Result<void> attach_revocation_pqc_signature_verified(const BackendDispatch& backend,
                                                                  std::string_view revocation_id,
                                                                  std::string_view scrub_signature_pqc);

}  // namespace pqc
}  // namespace dadur_persist::engine
