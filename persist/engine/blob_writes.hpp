// The blob table's writes on both back ends: a blob admitted together with the attestation that
// its holder holds the bytes (one transaction), and a chunked blob written as its chunk rows
// plus one manifest row (one transaction). Every check runs before the database is touched, so
// a refused write leaves nothing behind. Blocking: run on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/federation/blobs.hpp"

namespace dadur_persist::federation::blobs {

// The holder attestation a blob admission writes beside the blob: the holder's signed
// statement, as it was signed elsewhere. The digest's type and envelope are derived here.
struct PutBlobAttestation {
  std::string attesting_key_id;
  std::string attestation_id;
  std::string original_content_hash_hex;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  dadur_base::rfc3339::Instant scrub_timestamp;
};

}  // namespace dadur_persist::federation::blobs

namespace dadur_keyring {
class HardwareSigner;
}
namespace dadur_persist::federation {
class FederationDirectory;
}
namespace dadur_persist::federation::types {
struct Attestation;
}
namespace dadur_persist::signing {
class LocalSigner;
}

namespace dadur_persist::engine {

struct BackendDispatch;

namespace blob_store {

using federation::blobs::BlobBody;
using federation::blobs::BlobError;
using federation::blobs::ChunkManifest;
using federation::blobs::Sha256;
using federation::blobs::PutBlobAttestation;

// Admits a blob with its holder attestation. Checks, in order: a non-empty attesting key; the
// back end's admission gate, when one is installed (trust of the attesting key); the body (no
// chunk manifest, an inline body within the back end's inline cap whose SHA-256 is `sha256`);
// on PostgreSQL a UUID attestation id; a hex content hash; a size that fits the table. Then the
// blob row (first write wins) and the attestation row in one transaction. A key that is not
// registered or a repeated attestation id is AttestationEmissionFailed.
std::expected<void, BlobError> put_blob(const BackendDispatch& backend, const Sha256& sha256, BlobBody body,
                                        const std::optional<std::string>& media_type, PutBlobAttestation attestation);

// The signed blob write: screens an inline body with the back end's perceptual-hash matcher
// (when one is installed), signs the holding attestation's canonical envelope with `signer` (an
// Ed25519 key: the node's federation key; any other algorithm is refused before anything is
// signed or stored) and stores blob and attestation through put_blob. `attestation_id`: a UUID.
// Nothing is stored on any failure; an alert-only hit or a fail-open unreachable matcher logs
// one warning and goes on.
std::expected<void, BlobError> put_blob_signing(const BackendDispatch& backend, const Sha256& sha256, BlobBody body,
                                                const std::optional<std::string>& media_type,
                                                const std::string& attesting_key_id,
                                                const dadur_base::rfc3339::Instant& now,
                                                const std::string& attestation_id,
                                                const dadur_keyring::HardwareSigner& signer);

// Withdraws a holding attestation as the node: a "withdraws" attestation naming the holding's id
// and type, hybrid-signed (Ed25519 and ML-DSA-65) by `signer` and stored through the directory's
// put_attestation, which admits it first. The holding's id, type and attested key are read (the
// withdraws is attested to the same key; to the signer when the holding names none). Failures are
// Backend errors ("withdraws canonicalize: {}", "withdraws hybrid-sign: {} — ...", "withdraws
// put_attestation: {}"); nothing is written before the store. Blocking.
std::expected<void, BlobError> emit_withdraws_attestation_helper(const federation::FederationDirectory& directory,
                                                                 const signing::LocalSigner& signer,
                                                                 const federation::types::Attestation& holding,
                                                                 const dadur_base::rfc3339::Instant& now);

// Stores the blob row alone (no holding attestation, nothing else touched): the node's own or
// family content. Checks as put_blob's body checks (no chunk graph; inline within the cap and
// hashing to `sha256`; an external size that fits the table); first write wins, and a repeated
// store is no access.
std::expected<void, BlobError> store_blob_local(const BackendDispatch& backend, const Sha256& sha256, const BlobBody& body,
                                                const std::optional<std::string>& media_type);

// Writes a chunked blob: every chunk row and the manifest row in one transaction, rows already
// stored left as they are. No attestation is written and no gate consulted.
std::expected<void, BlobError> put_blob_chunks(const BackendDispatch& backend, const ChunkManifest& manifest,
                                               std::vector<std::pair<Sha256, BlobBody>> chunks);

}  // namespace blob_store
}  // namespace dadur_persist::engine
