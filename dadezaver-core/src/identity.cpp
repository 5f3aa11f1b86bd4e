#include "dadezaver-core/src/identity.hpp"

#include <algorithm>

#include "base/src/secret.hpp"
#include "dadezaver-core/src/crypto/hashes.hpp"
#include "dadezaver-core/src/crypto/hkdf_impl.hpp"
#include "dadezaver-core/src/crypto/token.hpp"
#include "dadur-crypto/src/x25519.hpp"

namespace dadezaver_core::identity {

std::string_view to_string(IdentityError e) {
  switch (e) {
    case IdentityError::InvalidKeyLength: return "Invalid key length";
    case IdentityError::InvalidSignature: return "Invalid signature";
    case IdentityError::DecryptionFailed: return "Decryption failed";
    case IdentityError::NoPrivateKey: return "No private key available";
    case IdentityError::EncryptionFailed: return "Encryption failed";
  }
  return "Decryption failed";
}

std::expected<Ed25519SigningKey, IdentityError> Ed25519SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  auto signer = dadur_crypto::Ed25519Signer::from_seed(dadur_base::ByteView(seed));
  if (!signer) return std::unexpected(IdentityError::InvalidKeyLength);
  return Ed25519SigningKey(dadur_base::SecretArray<32>(seed), std::move(*signer));
}

std::optional<Signature> Ed25519SigningKey::sign(dadur_base::ByteView message) const {
  auto sig = signer_.sign(message);
  if (!sig || sig->size() != 64) return std::nullopt;
  Signature out{};
  std::copy(sig->begin(), sig->end(), out.begin());
  return out;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, dadur_base::ByteView message,
                    dadur_base::ByteView signature) {
  if (signature.size() != 64) return false;
  static const dadur_crypto::Ed25519Verifier verifier;
  auto r = verifier.verify(dadur_base::ByteView(public_key), message, signature);
  return r && *r;
}

std::optional<Key32> x25519_public_from_secret(std::span<const std::uint8_t, 32> secret) {
  auto r = dadur_crypto::x25519::public_key_from_secret(secret);
  if (!r) return std::nullopt;
  return *r;
}

std::optional<RatchetEntry> RatchetEntry::from_private(std::span<const std::uint8_t, 32> private_key,
                                                       std::uint64_t created_ms) {
  auto pub = x25519_public_from_secret(private_key);
  if (!pub) return std::nullopt;
  RatchetEntry e;
  e.private_key = dadur_base::SecretArray<32>(private_key);
  e.public_key = *pub;
  e.created_ms = created_ms;
  return e;
}

RatchetId ratchet_id(std::span<const std::uint8_t, 32> public_key) {
  auto h = crypto::hashes::sha256(dadur_base::ByteView(public_key));
  RatchetId id{};
  std::copy_n(h.begin(), id.size(), id.begin());
  return id;
}

RatchetId RatchetEntry::id() const { return ratchet_id(public_key); }

std::expected<Identity, IdentityError> Identity::generate(traits::RandomSource& rng) {
  dadur_base::SecretArray<64> key;
  rng.fill(std::span<std::uint8_t>(key.data(), 32));
  rng.fill(std::span<std::uint8_t>(key.data() + 32, 32));
  return from_private_key_bytes(key);
}

std::expected<Identity, IdentityError> Identity::from_private_key_bytes(dadur_base::ByteView bytes) {
  if (bytes.size() != 64) return std::unexpected(IdentityError::InvalidKeyLength);
  Identity id;
  auto x_secret = bytes.first<32>();
  auto x_pub = x25519_public_from_secret(x_secret);
  if (!x_pub) return std::unexpected(IdentityError::InvalidKeyLength);
  auto signing = Ed25519SigningKey::from_seed(bytes.subspan<32, 32>());
  if (!signing) return std::unexpected(signing.error());
  id.x25519_private_ = dadur_base::SecretArray<32>(x_secret);
  id.x25519_public_ = *x_pub;
  id.ed25519_public_ = signing->public_key();
  id.signing_key_ = std::move(*signing);
  id.hash_ = compute_hash(id.x25519_public_, id.ed25519_public_);
  return id;
}

std::expected<Identity, IdentityError> Identity::from_public_key_bytes(dadur_base::ByteView bytes) {
  if (bytes.size() != 64) return std::unexpected(IdentityError::InvalidKeyLength);
  return from_public_keys(bytes.first<32>(), bytes.subspan<32, 32>());
}

std::expected<Identity, IdentityError> Identity::from_public_keys(std::span<const std::uint8_t, 32> x25519_public,
                                                                  std::span<const std::uint8_t, 32> ed25519_public) {
  if (!dadur_crypto::ed25519::point_decodes(ed25519_public)) return std::unexpected(IdentityError::InvalidKeyLength);
  Identity id;
  std::copy(x25519_public.begin(), x25519_public.end(), id.x25519_public_.begin());
  std::copy(ed25519_public.begin(), ed25519_public.end(), id.ed25519_public_.begin());
  id.hash_ = compute_hash(id.x25519_public_, id.ed25519_public_);
  return id;
}

Hash16 Identity::compute_hash(std::span<const std::uint8_t, 32> x25519_public,
                              std::span<const std::uint8_t, 32> ed25519_public) {
  std::array<std::uint8_t, 64> both{};
  std::copy(x25519_public.begin(), x25519_public.end(), both.begin());
  std::copy(ed25519_public.begin(), ed25519_public.end(), both.begin() + 32);
  return crypto::hashes::truncated_hash(both);
}

std::array<std::uint8_t, 64> Identity::public_key_bytes() const {
  std::array<std::uint8_t, 64> out{};
  std::copy(x25519_public_.begin(), x25519_public_.end(), out.begin());
  std::copy(ed25519_public_.begin(), ed25519_public_.end(), out.begin() + 32);
  return out;
}

std::expected<dadur_base::SecretArray<64>, IdentityError> Identity::private_key_bytes() const {
  if (!x25519_private_ || !signing_key_) return std::unexpected(IdentityError::NoPrivateKey);
  dadur_base::SecretArray<64> out;
  std::copy_n(x25519_private_->data(), 32, out.data());
  std::copy_n(signing_key_->seed().data(), 32, out.data() + 32);
  return out;
}

std::expected<Signature, IdentityError> Identity::sign(dadur_base::ByteView message) const {
  if (!signing_key_) return std::unexpected(IdentityError::NoPrivateKey);
  auto sig = signing_key_->sign(message);
  if (!sig) return std::unexpected(IdentityError::InvalidSignature);
  return *sig;
}

bool Identity::verify(dadur_base::ByteView message, dadur_base::ByteView signature) const {
  return ed25519_verify(ed25519_public_, message, signature);
}

std::expected<std::array<std::uint8_t, 96>, IdentityError> Identity::create_proof(
    std::span<const std::uint8_t, 32> packet_hash) const {
  auto sig = sign(dadur_base::ByteView(packet_hash));
  if (!sig) return std::unexpected(sig.error());
  std::array<std::uint8_t, 96> out{};
  std::copy(packet_hash.begin(), packet_hash.end(), out.begin());
  std::copy(sig->begin(), sig->end(), out.begin() + 32);
  return out;
}

bool Identity::verify_proof(dadur_base::ByteView proof, std::span<const std::uint8_t, 32> expected_hash) const {
  if (proof.size() != 96) return false;
  if (!std::equal(expected_hash.begin(), expected_hash.end(), proof.begin())) return false;
  return verify(proof.first(32), proof.subspan(32, 64));
}

std::optional<dadur_base::Bytes> Identity::try_decrypt_with_key(std::span<const std::uint8_t, 32> private_key,
                                                               std::span<const std::uint8_t, 32> ephemeral_public,
                                                               dadur_base::ByteView token) const {
  auto shared = dadur_crypto::x25519::diffie_hellman(private_key, ephemeral_public);
  if (!shared) return std::nullopt;
  dadur_base::SecretArray<64> key;
  crypto::hkdf_impl::hkdf_sha256(dadur_base::ByteView(shared->span()), hash_, {}, key.span());
  dadur_base::Bytes out(token.size());
  auto n = crypto::token::decrypt_token(key, token, out);
  if (!n) {
    dadur_base::wipe(out);
    return std::nullopt;
  }
  out.resize(*n);
  return out;
}

std::expected<Decrypted, IdentityError> Identity::decrypt_with_ratchets(dadur_base::ByteView data,
                                                                        std::span<const RatchetEntry> ratchets,
                                                                        bool allow_identity_key) const {
  if (data.size() < 96) return std::unexpected(IdentityError::DecryptionFailed);
  auto eph = data.first<32>();
  auto token = data.subspan(32);
  for (const auto& r : ratchets) {
    if (auto pt = try_decrypt_with_key(r.private_key, eph, token)) return Decrypted{std::move(*pt), r.id()};
  }
  if (allow_identity_key && x25519_private_) {
    if (auto pt = try_decrypt_with_key(*x25519_private_, eph, token)) return Decrypted{std::move(*pt), std::nullopt};
  }
  return std::unexpected(IdentityError::DecryptionFailed);
}

}  // namespace dadezaver_core::identity
