// The node's content keys in the store: the content-at-rest master key (one per database) and
// the content key-exchange identity sealed under it.
//
// The master key is stored only sealed: AES-256-GCM under a wrapping key that lives in the
// keyring's secure blob storage (key id CONTENT_MASTER_WRAP_KEY_ID), never in the database.
// Every process that shares a database must be given the same keyring storage; the first one
// creates the wrapping key (store_new, so racing processes agree on one) and the master row
// (INSERT ... ON CONFLICT DO NOTHING, so they agree on one master). A row left in the clear by an
// older build is sealed in place on first read. A sealed row whose wrapping key is missing or
// does not open it is an error naming the cause; no new master is ever made over an existing row.
//
// Blocking: run on the blocking pool.
#pragma once

#include <expected>
#include <string_view>

#include "base/src/secret_array.hpp"
#include "persist/federation/blobs.hpp"
#include "persist/engine/identity.hpp"

namespace dadur_keyring::storage {
class SecureBlobStorage;
}

namespace dadur_persist::engine {

struct BackendDispatch;

inline constexpr std::string_view CONTENT_MASTER_WRAP_KEY_ID = "content-master-wrap";
// The descriptor of a master row in the clear, as older builds wrote it.
inline constexpr std::string_view CONTENT_MASTER_CLEAR_DESCRIPTOR =
    "software content-at-rest master (no hardware seed wired)";
// The descriptor of a sealed master row: master_key_b64 holds base64(nonce || ciphertext || tag).
inline constexpr std::string_view CONTENT_MASTER_SEALED_DESCRIPTOR =
    "software content-at-rest master sealed with AES-256-GCM under keyring key content-master-wrap";

using ContentMaster = dadur_base::SecretArray<32>;

std::expected<ContentMaster, federation::blobs::BlobError> load_or_init_content_master(
    const BackendDispatch& backend, const dadur_keyring::storage::SecureBlobStorage* storage);

// The stored content key-exchange identity, created on first call with its private halves
// sealed under `master`.
std::expected<federation::identity::ContentKemIdentity, federation::blobs::BlobError> load_or_init_content_kem_identity(
    const BackendDispatch& backend, const ContentMaster& master);

}  // namespace dadur_persist::engine
