#include "persist/engine/content_keys.hpp"

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "dadur-crypto/src/aes_gcm.hpp"
#include "dadur-crypto/src/random.hpp"
#include "dadur-keyring/src/storage/storage.hpp"
#include "persist/engine/engine.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/store/sqlite.hpp"

namespace dadur_persist::engine {

using federation::blobs::BlobError;
namespace base64 = dadur_base::base64;
namespace pg = store::postgres;
namespace sq = store::sqlite;

namespace {

struct MasterRow {
  std::string master_key_b64;  // NULL reads as ""
  std::string descriptor;
};

// ---- the master row, per dialect ----

std::expected<std::optional<MasterRow>, BlobError> read_master_row(const BackendDispatch& backend) {
  if (const auto* s = backend.sqlite()) {
    return s->with_connection([](sq::Connection& conn) -> std::expected<std::optional<MasterRow>, BlobError> {
      auto fail = [](const sq::SqliteError& e) { return BlobError::backend("load_or_init_content_master: " + e.message); };
      auto stmt = conn.prepare("SELECT master_key_b64, descriptor FROM federation_content_master WHERE id = 0");
      if (!stmt) return std::unexpected(fail(stmt.error()));
      auto row = stmt->step();
      if (!row) return std::unexpected(fail(row.error()));
      if (!*row) return std::optional<MasterRow>{};
      MasterRow r;
      if (!stmt->column_is_null(0)) r.master_key_b64 = stmt->column_text(0);
      r.descriptor = stmt->column_text(1);
      return std::optional<MasterRow>(std::move(r));
    });
  }
  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(BlobError::backend(client.error().to_string()));
  auto rows = (*client)->query("SELECT master_key_b64, descriptor FROM zuzadezuz.federation_content_master WHERE id = 0");
  if (!rows) return std::unexpected(BlobError::backend("content-master select: " + rows.error().message));
  if (rows->empty()) return std::optional<MasterRow>{};
  auto key = pg::safe_get_with<std::optional<std::string>>(rows->row(0), "master_key_b64", BlobError::backend);
  if (!key) return std::unexpected(key.error());
  auto descriptor = pg::safe_get_with<std::string>(rows->row(0), "descriptor", BlobError::backend);
  if (!descriptor) return std::unexpected(descriptor.error());
  return std::optional<MasterRow>(MasterRow{key->value_or(""), std::move(*descriptor)});
}

std::expected<void, BlobError> insert_sealed_master(const BackendDispatch& backend, const std::string& sealed_b64) {
  if (const auto* s = backend.sqlite()) {
    return s->with_connection([&](sq::Connection& conn) -> std::expected<void, BlobError> {
      auto stmt = conn.prepare(
          "INSERT INTO federation_content_master (id, key_kind, master_key_b64, descriptor) VALUES (0, 'software', ?1, "
          "?2) ON CONFLICT (id) DO NOTHING");
      if (stmt) {
        if (auto b = stmt->bind(1, std::string_view(sealed_b64)); !b) stmt = std::unexpected(b.error());
      }
      if (stmt) {
        if (auto b = stmt->bind(2, CONTENT_MASTER_SEALED_DESCRIPTOR); !b) stmt = std::unexpected(b.error());
      }
      if (stmt) {
        if (auto r = stmt->step(); !r) stmt = std::unexpected(r.error());
      }
      if (!stmt) return std::unexpected(BlobError::backend("load_or_init_content_master: " + stmt.error().message));
      return {};
    });
  }
  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(BlobError::backend(client.error().to_string()));
  auto r = (*client)->execute(
      "INSERT INTO zuzadezuz.federation_content_master (id, key_kind, master_key_b64, descriptor) VALUES (0, 'software', "
      "$1, $2) ON CONFLICT (id) DO NOTHING",
      {pg::Param::text(sealed_b64), pg::Param::text(CONTENT_MASTER_SEALED_DESCRIPTOR)});
  if (!r) return std::unexpected(BlobError::backend("content-master insert: " + r.error().message));
  return {};
}

// Replaces a clear row by its sealed form, only while it still holds `clear_b64`.
std::expected<void, BlobError> seal_in_place(const BackendDispatch& backend, const std::string& clear_b64,
                                             const std::string& sealed_b64) {
  if (const auto* s = backend.sqlite()) {
    return s->with_connection([&](sq::Connection& conn) -> std::expected<void, BlobError> {
      auto stmt = conn.prepare(
          "UPDATE federation_content_master SET master_key_b64 = ?1, descriptor = ?2 WHERE id = 0 AND master_key_b64 = "
          "?3");
      std::expected<void, sq::SqliteError> ok;
      if (!stmt) ok = std::unexpected(stmt.error());
      if (ok) ok = stmt->bind(1, std::string_view(sealed_b64));
      if (ok) ok = stmt->bind(2, CONTENT_MASTER_SEALED_DESCRIPTOR);
      if (ok) ok = stmt->bind(3, std::string_view(clear_b64));
      if (ok) {
        if (auto r = stmt->step(); !r) ok = std::unexpected(r.error());
      }
      if (!ok) return std::unexpected(BlobError::backend("content-master seal in place: " + ok.error().message));
      return {};
    });
  }
  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(BlobError::backend(client.error().to_string()));
  auto r = (*client)->execute(
      "UPDATE zuzadezuz.federation_content_master SET master_key_b64 = $1, descriptor = $2 WHERE id = 0 AND "
      "master_key_b64 = $3",
      {pg::Param::text(sealed_b64), pg::Param::text(CONTENT_MASTER_SEALED_DESCRIPTOR), pg::Param::text(clear_b64)});
  if (!r) return std::unexpected(BlobError::backend("content-master seal in place: " + r.error().message));
  return {};
}

// ---- the wrapping key in the keyring ----

std::expected<ContentMaster, BlobError> as_key32(dadur_base::ByteView bytes, std::string_view what) {
  if (bytes.size() != 32) {
    return std::unexpected(BlobError::backend(fmt::format("{} is {} bytes, expected 32", what, bytes.size())));
  }
  return ContentMaster(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

// The wrapping key that must already exist (a sealed master is stored).
std::expected<ContentMaster, BlobError> load_wrap_key(const dadur_keyring::storage::SecureBlobStorage& storage) {
  auto key = storage.load(CONTENT_MASTER_WRAP_KEY_ID);
  if (!key) {
    return std::unexpected(BlobError::backend(fmt::format(
        "content-master wrapping key {} cannot be read from the keyring storage ({}); the stored master stays sealed",
        CONTENT_MASTER_WRAP_KEY_ID, key.error().to_string())));
  }
  return as_key32(key->span(), "content-master wrapping key");
}

// The wrapping key, created when there is none; racing creators end with one key.
std::expected<ContentMaster, BlobError> ensure_wrap_key(const dadur_keyring::storage::SecureBlobStorage& storage) {
  if (storage.exists(CONTENT_MASTER_WRAP_KEY_ID)) return load_wrap_key(storage);
  dadur_base::SecretArray<32> candidate;
  if (auto r = dadur_crypto::random::fill(candidate.span()); !r) {
    return std::unexpected(BlobError::backend("content-master wrapping key rng: " + r.error().to_string()));
  }
  auto stored = storage.store_new(CONTENT_MASTER_WRAP_KEY_ID, candidate.span());
  if (!stored) {
    return std::unexpected(
        BlobError::backend("content-master wrapping key store: " + stored.error().to_string()));
  }
  return load_wrap_key(storage);
}

std::expected<std::string, BlobError> seal_master(const ContentMaster& wrap, const ContentMaster& master) {
  std::array<std::uint8_t, dadur_crypto::aes_gcm::NONCE_LEN> nonce{};
  if (auto r = dadur_crypto::random::fill(nonce); !r) {
    return std::unexpected(BlobError::backend("content-master seal nonce: " + r.error().to_string()));
  }
  auto sealed = dadur_crypto::aes_gcm::encrypt(wrap.span(), nonce, master.span());
  if (!sealed) return std::unexpected(BlobError::backend("content-master seal: " + sealed.error().to_string()));
  dadur_base::Bytes out(nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return base64::encode(out);
}

std::expected<ContentMaster, BlobError> open_master(const ContentMaster& wrap, const std::string& sealed_b64) {
  auto raw = base64::decode(sealed_b64);
  if (!raw) return std::unexpected(BlobError::backend("content-master b64: " + raw.error().to_string()));
  if (raw->size() != 12 + 32 + 16) {
    return std::unexpected(BlobError::backend(
        fmt::format("content-master sealed form is {} bytes, expected 60", raw->size())));
  }
  std::span<const std::uint8_t, 12> nonce(raw->data(), 12);
  auto opened = dadur_crypto::aes_gcm::decrypt(wrap.span(), nonce, dadur_base::ByteView(*raw).subspan(12));
  if (!opened) {
    return std::unexpected(BlobError::backend(fmt::format(
        "content-master unseal: the keyring wrapping key {} does not open the stored master (another node's keyring "
        "storage?): {}",
        CONTENT_MASTER_WRAP_KEY_ID, opened.error().to_string())));
  }
  return as_key32(opened->span(), "content-master");
}

std::expected<ContentMaster, BlobError> decode_clear(const std::string& text) {
  auto raw = base64::decode(text);
  if (!raw) return std::unexpected(BlobError::backend("content-master b64: " + raw.error().to_string()));
  dadur_base::SecretBytes secret(*raw);
  dadur_base::wipe(*raw);
  return as_key32(secret.span(), "content-master");
}

}  // namespace

std::expected<ContentMaster, BlobError> load_or_init_content_master(
    const BackendDispatch& backend, const dadur_keyring::storage::SecureBlobStorage* storage) {
  if (storage == nullptr) {
    return std::unexpected(
        BlobError::backend("content-master: the engine was given no keyring storage for the master's wrapping key"));
  }
  // At most: create (or seal in place), then read back what won.
  for (int pass = 0; pass < 3; ++pass) {
    auto row = read_master_row(backend);
    if (!row) return std::unexpected(row.error());
    if (*row && (*row)->descriptor == CONTENT_MASTER_SEALED_DESCRIPTOR) {
      auto wrap = load_wrap_key(*storage);
      if (!wrap) return std::unexpected(wrap.error());
      return open_master(*wrap, (*row)->master_key_b64);
    }
    auto wrap = ensure_wrap_key(*storage);
    if (!wrap) return std::unexpected(wrap.error());
    if (*row) {
      // A clear row: check it, then seal it in place (a racer may have sealed it first).
      auto clear = decode_clear((*row)->master_key_b64);
      if (!clear) return std::unexpected(clear.error());
      auto sealed = seal_master(*wrap, *clear);
      if (!sealed) return std::unexpected(sealed.error());
      if (auto r = seal_in_place(backend, (*row)->master_key_b64, *sealed); !r) return std::unexpected(r.error());
      continue;
    }
    ContentMaster candidate;
    if (auto r = dadur_crypto::random::fill(candidate.span()); !r) {
      return std::unexpected(BlobError::backend("content-master rng: " + r.error().to_string()));
    }
    auto sealed = seal_master(*wrap, candidate);
    if (!sealed) return std::unexpected(sealed.error());
    if (auto r = insert_sealed_master(backend, *sealed); !r) return std::unexpected(r.error());
  }
  return std::unexpected(BlobError::backend("content-master: the stored row kept changing while it was read"));
}

std::expected<federation::identity::ContentKemIdentity, BlobError> load_or_init_content_kem_identity(
    const BackendDispatch& backend, const ContentMaster& master) {
  namespace id = federation::identity;
  auto minted = id::mint_content_kem_keypair();
  if (!minted) return std::unexpected(minted.error());
  const std::string x_pub = base64::encode(minted->x25519_public);
  const std::string k_pub = base64::encode(minted->ml_kem_public);
  auto x_sealed = id::seal_content_kem_private(master.span(), minted->x25519_private.span());
  if (!x_sealed) return std::unexpected(x_sealed.error());
  auto k_sealed = id::seal_content_kem_private(master.span(), minted->ml_kem_private.span());
  if (!k_sealed) return std::unexpected(k_sealed.error());

  if (const auto* s = backend.sqlite()) {
    return s->with_connection([&](sq::Connection& conn) -> std::expected<id::ContentKemIdentity, BlobError> {
      auto fail = [](const sq::SqliteError& e) {
        return BlobError::backend("load_or_init_content_kem_identity: " + e.message);
      };
      auto ins = conn.prepare(
          "INSERT INTO federation_content_kem_identity (id, key_kind, content_x25519_pubkey_b64, "
          "content_ml_kem_768_pubkey_b64, content_x25519_privkey_sealed_b64, content_ml_kem_768_privkey_sealed_b64) "
          "VALUES (0, 'software', ?1, ?2, ?3, ?4) ON CONFLICT (id) DO NOTHING");
      if (!ins) return std::unexpected(fail(ins.error()));
      const sq::Value params[] = {x_pub, k_pub, *x_sealed, *k_sealed};
      if (auto b = sq::bind_all(*ins, params); !b) return std::unexpected(fail(b.error()));
      if (auto r = ins->step(); !r) return std::unexpected(fail(r.error()));
      auto sel = conn.prepare(
          "SELECT content_x25519_pubkey_b64, content_ml_kem_768_pubkey_b64 FROM federation_content_kem_identity WHERE "
          "id = 0");
      if (!sel) return std::unexpected(fail(sel.error()));
      auto row = sel->step();
      if (!row) return std::unexpected(fail(row.error()));
      if (!*row) return std::unexpected(fail(sq::no_rows()));
      return id::ContentKemIdentity{sel->column_text(0), sel->column_text(1)};
    });
  }
  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(BlobError::backend(client.error().to_string()));
  auto r = (*client)->execute(
      "INSERT INTO zuzadezuz.federation_content_kem_identity (id, key_kind, content_x25519_pubkey_b64, "
      "content_ml_kem_768_pubkey_b64, content_x25519_privkey_sealed_b64, content_ml_kem_768_privkey_sealed_b64) VALUES "
      "(0, 'software', $1, $2, $3, $4) ON CONFLICT (id) DO NOTHING",
      {pg::Param::text(x_pub), pg::Param::text(k_pub), pg::Param::text(*x_sealed), pg::Param::text(*k_sealed)});
  if (!r) return std::unexpected(BlobError::backend("content-kem-identity insert: " + r.error().message));
  auto rows = (*client)->query(
      "SELECT content_x25519_pubkey_b64, content_ml_kem_768_pubkey_b64 FROM zuzadezuz.federation_content_kem_identity "
      "WHERE id = 0");
  if (!rows) return std::unexpected(BlobError::backend("content-kem-identity select: " + rows.error().message));
  if (rows->size() != 1) return std::unexpected(BlobError::backend("content-kem-identity select: no row"));
  auto x = pg::safe_get_with<std::string>(rows->row(0), "content_x25519_pubkey_b64", BlobError::backend);
  if (!x) return std::unexpected(x.error());
  auto k = pg::safe_get_with<std::string>(rows->row(0), "content_ml_kem_768_pubkey_b64", BlobError::backend);
  if (!k) return std::unexpected(k.error());
  return id::ContentKemIdentity{std::move(*x), std::move(*k)};
}

}  // namespace dadur_persist::engine
