#include "persist/engine/identity.hpp"

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/write.hpp"
#include "dadur-crypto/src/aes_gcm.hpp"
#include "dadur-crypto/src/ml_kem.hpp"
#include "dadur-crypto/src/random.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "dadur-crypto/src/x25519.hpp"

namespace dadur_persist::federation::identity {

namespace base64 = dadur_base::base64;

namespace {

void put_u64_le(dadur_crypto::Sha256& h, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(dadur_base::ByteView(b, 8));
}

void put_part(dadur_crypto::Sha256& h, std::string_view label, const std::optional<std::string>& value) {
  h.update(dadur_base::as_bytes(label));
  const std::uint8_t zero = 0, one = 1;
  h.update(dadur_base::ByteView(&zero, 1));
  if (!value) {
    h.update(dadur_base::ByteView(&zero, 1));
    return;
  }
  h.update(dadur_base::ByteView(&one, 1));
  put_u64_le(h, value->size());
  h.update(dadur_base::as_bytes(*value));
}

void write_opt(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    dadur_base::json::write_string(out, *v);
  } else {
    out += "null";
  }
}

}  // namespace

std::string LocalIdentityAggregate::compute_identity_hash(const std::optional<std::string>& sign_ed25519,
                                                          const std::optional<std::string>& sign_ml_dsa_65,
                                                          const std::optional<std::string>& ret_x25519,
                                                          const std::optional<std::string>& ret_ed25519,
                                                          const std::optional<std::string>& kem_x25519,
                                                          const std::optional<std::string>& kem_ml_kem_768) {
  dadur_crypto::Sha256 h;
  h.update(dadur_base::as_bytes(std::string_view("LocalIdentityAggregate:v1.0")));
  const std::uint8_t header[5] = {0, 1, 0, 0, 0};
  h.update(dadur_base::ByteView(header, 5));
  put_part(h, "sign.ed25519", sign_ed25519);
  put_part(h, "sign.ml_dsa_65", sign_ml_dsa_65);
  put_part(h, "ret.x25519", ret_x25519);
  put_part(h, "ret.ed25519", ret_ed25519);
  put_part(h, "kem.x25519", kem_x25519);
  put_part(h, "kem.ml_kem_768", kem_ml_kem_768);
  const auto digest = h.finish();
  return dadur_base::hex::encode(digest);
}

LocalIdentityAggregate LocalIdentityAggregate::assemble(
    std::string key_id, std::optional<std::string> pqc_key_id, std::string ed25519_pubkey_b64,
    std::optional<std::string> ml_dsa_65_pubkey_b64, std::optional<std::string> transport_x25519_b64,
    std::optional<std::string> transport_ed25519_b64, std::optional<std::string> content_x25519_b64,
    std::optional<std::string> content_ml_kem_768_b64, std::int64_t evaluated_at_unix_ms) {
  LocalIdentityAggregate a;
  a.identity_hash = compute_identity_hash(ed25519_pubkey_b64, ml_dsa_65_pubkey_b64, transport_x25519_b64,
                                          transport_ed25519_b64, content_x25519_b64, content_ml_kem_768_b64);
  a.key_id = std::move(key_id);
  a.pqc_key_id = std::move(pqc_key_id);
  a.ed25519_pubkey_b64 = std::move(ed25519_pubkey_b64);
  a.ml_dsa_65_pubkey_b64 = std::move(ml_dsa_65_pubkey_b64);
  a.dadezaver_x25519_pubkey_b64 = std::move(transport_x25519_b64);
  a.dadezaver_ed25519_pubkey_b64 = std::move(transport_ed25519_b64);
  a.content_x25519_pubkey_b64 = std::move(content_x25519_b64);
  a.content_ml_kem_768_pubkey_b64 = std::move(content_ml_kem_768_b64);
  a.evaluated_at_unix_ms = evaluated_at_unix_ms;
  return a;
}

std::string LocalIdentityAggregate::to_json() const {
  std::string out = fmt::format("{{\"aggregate_version\":{},\"key_id\":", aggregate_version);
  dadur_base::json::write_string(out, key_id);
  out += ",\"pqc_key_id\":";
  write_opt(out, pqc_key_id);
  out += ",\"ed25519_pubkey_b64\":";
  dadur_base::json::write_string(out, ed25519_pubkey_b64);
  out += ",\"ml_dsa_65_pubkey_b64\":";
  write_opt(out, ml_dsa_65_pubkey_b64);
  out += ",\"dadezaver_x25519_pubkey_b64\":";
  write_opt(out, dadezaver_x25519_pubkey_b64);
  out += ",\"dadezaver_ed25519_pubkey_b64\":";
  write_opt(out, dadezaver_ed25519_pubkey_b64);
  out += ",\"content_x25519_pubkey_b64\":";
  write_opt(out, content_x25519_pubkey_b64);
  out += ",\"content_ml_kem_768_pubkey_b64\":";
  write_opt(out, content_ml_kem_768_pubkey_b64);
  out += ",\"did_key\":";
  write_opt(out, did_key);
  out += ",\"identity_hash\":";
  dadur_base::json::write_string(out, identity_hash);
  out += fmt::format(",\"evaluated_at_unix_ms\":{}}}", evaluated_at_unix_ms);
  return out;
}

std::expected<ContentKemKeypair, BlobError> mint_content_kem_keypair() {
  auto x = dadur_crypto::x25519::generate_ephemeral_keypair();
  if (!x) return std::unexpected(BlobError::backend("content-kem x25519 keygen: " + x.error().to_string()));
  auto k = dadur_crypto::ml_kem::generate_keypair();
  if (!k) return std::unexpected(BlobError::backend("content-kem ml-kem keygen: " + k.error().to_string()));
  return ContentKemKeypair{std::move(x->secret_key), x->public_key, std::move(k->private_key),
                           std::move(k->encapsulation_key)};
}

std::expected<std::string, BlobError> seal_content_kem_private(std::span<const std::uint8_t, 32> master,
                                                               dadur_base::ByteView private_key) {
  std::array<std::uint8_t, dadur_crypto::aes_gcm::NONCE_LEN> nonce{};
  if (auto r = dadur_crypto::random::fill(nonce); !r) {
    return std::unexpected(BlobError::backend("content-kem seal nonce: " + r.error().to_string()));
  }
  auto sealed = dadur_crypto::aes_gcm::encrypt(master, nonce, private_key);
  if (!sealed) return std::unexpected(BlobError::backend("content-kem seal: " + sealed.error().to_string()));
  dadur_base::Bytes out(nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return base64::encode(out);
}

std::expected<dadur_base::SecretBytes, BlobError> open_content_kem_private(std::span<const std::uint8_t, 32> master,
                                                                           std::string_view sealed_b64) {
  auto raw = base64::decode(sealed_b64);
  if (!raw) return std::unexpected(BlobError::backend("content-kem sealed b64: " + raw.error().to_string()));
  if (raw->size() < dadur_crypto::aes_gcm::NONCE_LEN + dadur_crypto::aes_gcm::TAG_LEN) {
    return std::unexpected(BlobError::backend(fmt::format("content-kem sealed value is {} bytes, too short", raw->size())));
  }
  std::span<const std::uint8_t, 12> nonce(raw->data(), 12);
  auto opened = dadur_crypto::aes_gcm::decrypt(master, nonce, dadur_base::ByteView(*raw).subspan(12));
  if (!opened) return std::unexpected(BlobError::backend("content-kem open: " + opened.error().to_string()));
  return std::move(*opened);
}

std::expected<std::pair<std::optional<std::string>, std::optional<std::string>>, BlobError> validate_transport_pubkeys(
    std::optional<std::string> x25519, std::optional<std::string> ed25519, const std::string& content_x25519_b64) {
  if (x25519.has_value() != ed25519.has_value()) {
    return std::unexpected(BlobError::backend(
        "local_identity_aggregate: RET-transport pubkeys are both-or-neither (got exactly one of transport_x25519_b64 / "
        "transport_ed25519_b64)"));
  }
  if (!x25519) return std::pair{std::move(x25519), std::move(ed25519)};
  for (const auto& [label, text] : {std::pair{"transport x25519", &*x25519}, std::pair{"transport ed25519", &*ed25519}}) {
    auto decoded = base64::decode(*text);
    if (!decoded) {
      return std::unexpected(
          BlobError::backend(fmt::format("local_identity_aggregate: {} base64: {}", label, decoded.error().to_string())));
    }
    if (decoded->size() != 32) {
      return std::unexpected(
          BlobError::backend(fmt::format("local_identity_aggregate: {} is {} bytes, expected 32", label, decoded->size())));
    }
  }
  if (*x25519 == content_x25519_b64) {
    return std::unexpected(BlobError::backend(
        "local_identity_aggregate: RET-transport x25519 equals the content-KEM x25519 — cross-protocol key reuse (VUV "
        "§5.6.8.8.2 / #71-C4)"));
  }
  return std::pair{std::move(x25519), std::move(ed25519)};
}

}  // namespace dadur_persist::federation::identity
