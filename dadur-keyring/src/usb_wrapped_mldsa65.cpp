#include "dadur-keyring/src/usb_wrapped_mldsa65.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/src/debug_quote.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/record.hpp"
#include "base/src/json_indent.hpp"
#include "base/src/secret_file.hpp"
#include "base/src/utf8.hpp"
#include "dadur-crypto/src/aes_gcm.hpp"
#include "dadur-crypto/src/kdf.hpp"
#include "dadur-crypto/src/random.hpp"

namespace dadur_keyring {

inline auto json_record(dadur_base::json::Tag<WrappedBlob>) {
  using dadur_base::json::field;
  return dadur_base::json::record<WrappedBlob>(
      "WrappedBlob", field("schema", &WrappedBlob::schema), field("key_id", &WrappedBlob::key_id),
      field("ed25519_pubkey_b64", &WrappedBlob::ed25519_pubkey_b64),
      field("mldsa65_pubkey_b64", &WrappedBlob::mldsa65_pubkey_b64), field("salt_b64", &WrappedBlob::salt_b64),
      field("nonce_b64", &WrappedBlob::nonce_b64), field("ciphertext_b64", &WrappedBlob::ciphertext_b64));
}

namespace usb_wrapped_mldsa65 {
namespace {

namespace secret_file = dadur_base::secret_file;
namespace aes_gcm = dadur_crypto::aes_gcm;
constexpr std::string_view kChallengePrefix = "dadur.roriri.mldsa-usb-wrap.v1\n";
constexpr std::string_view kWrapInfo = "dadur-mldsa-usb-wrap-key-v1";
constexpr std::size_t kSeedSize = 32;
constexpr std::size_t kSaltSize = 32;

std::string display(const std::filesystem::path& p) { return p.string(); }

// The key id of an existing blob file, when it is a JSON object with a string `key_id`.
std::optional<std::string> key_id_on_file(const std::filesystem::path& path) {
  auto content = secret_file::read(path);
  if (!content) return std::nullopt;
  auto value = dadur_base::json::parse(dadur_base::as_chars(content->span()));
  if (!value || !value->is_object()) return std::nullopt;
  const auto* key_id = value->as_object()->find("key_id");
  if (key_id == nullptr || !key_id->is_string()) return std::nullopt;
  return std::string(*key_id->as_string());
}

// Provisioning may replace the file at `path` only when nothing is there or the file shows it
// belongs to `key_id`. A file that cannot be read as such (damaged, unreadable, another holder's)
// may be someone's only copy of their seed: it is left alone.
std::expected<void, KeyringError> may_replace(const std::filesystem::path& path, std::string_view key_id) {
  std::error_code ec;
  const bool present = std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(invalid(fmt::format("inspect {}: {}", display(path), secret_file::os_error_text(ec))));
  if (!present) return {};
  auto owner = key_id_on_file(path);
  if (!owner)
    return std::unexpected(invalid(fmt::format(
        "USB blob {} exists but does not show which key_id it belongs to; refusing to replace it", display(path))));
  if (*owner != key_id)
    return std::unexpected(invalid(fmt::format("USB blob {} belongs to key_id {}, not {}; refusing to replace it",
                                               display(path), dadur_base::debug_quote(*owner),
                                               dadur_base::debug_quote(key_id))));
  return {};
}

// The token's signature over the wrap challenge. It is the wrap key's input keying material, as
// secret as the key itself, so it is kept in a buffer that wipes itself.
std::expected<dadur_base::SecretBytes, KeyringError> sign_challenge(const HardwareSigner& token,
                                                                    std::string_view key_id) {
  auto signature = token.sign(wrap_challenge(key_id));
  if (!signature) return std::unexpected(signature.error());
  dadur_base::SecretBytes out(*signature);
  dadur_base::wipe(*signature);
  return out;
}

}  // namespace

KeyringError invalid(std::string message) { return KeyringError::invalid_key(std::move(message)); }

std::filesystem::path blob_path(const std::filesystem::path& usb_dir, std::string_view key_id) {
  std::string name;
  std::size_t i = 0;
  while (i < key_id.size()) {
    auto c = static_cast<unsigned char>(key_id[i]);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    name += keep ? static_cast<char>(c) : '_';
    // One "_" per character, however many bytes it takes.
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    i += std::min(len, key_id.size() - i);
  }
  return usb_dir / fmt::format("{}.dadur-mldsa-usb.json", name);
}

Bytes wrap_challenge(std::string_view key_id) {
  Bytes out(kChallengePrefix.size() + key_id.size());
  std::copy(kChallengePrefix.begin(), kChallengePrefix.end(), out.begin());
  std::copy(key_id.begin(), key_id.end(), out.begin() + static_cast<std::ptrdiff_t>(kChallengePrefix.size()));
  return out;
}

std::expected<dadur_base::SecretArray<32>, KeyringError> derive_wrap_key(ByteView signature, ByteView salt) {
  auto key = dadur_crypto::kdf::hkdf_sha256_key32({signature}, {salt}, dadur_base::as_bytes(kWrapInfo));
  if (!key) return std::unexpected(invalid(key.error().to_string()));
  return std::move(*key);
}

std::string to_pretty_json(const WrappedBlob& blob) {
  return dadur_base::json::indent_compact(dadur_base::json::to_text(blob));
}

std::expected<void, KeyringError> write_blob(const std::filesystem::path& usb_dir, std::string_view key_id,
                                             const WrappedBlob& blob) {
  if (auto ready = secret_file::ensure_private_directory(usb_dir); !ready) {
    const bool writable = ready.error().kind == secret_file::DirectoryError::Kind::Writable;
    return std::unexpected(invalid(fmt::format("{} USB dir {}: {}", writable ? "refusing" : "create", display(usb_dir),
                                               ready.error().to_string())));
  }
  auto path = blob_path(usb_dir, key_id);
  if (auto w = secret_file::replace(path, dadur_base::as_bytes(to_pretty_json(blob))); !w)
    return std::unexpected(invalid(fmt::format("write {}: {}", display(path), w.error().to_string())));
  return {};
}

std::expected<WrappedBlob, KeyringError> read_blob(const std::filesystem::path& usb_dir, std::string_view key_id) {
  auto path = blob_path(usb_dir, key_id);
  auto content = secret_file::read(path);
  if (!content)
    return std::unexpected(invalid(fmt::format("read USB blob {}: {}", display(path), content.error().to_string())));
  auto text = dadur_base::as_chars(content->span());
  if (!dadur_base::utf8::is_valid(text))
    return std::unexpected(invalid(fmt::format("read USB blob {}: stream did not contain valid UTF-8", display(path))));
  auto blob = dadur_base::json::from_text<WrappedBlob>(text);
  if (!blob) return std::unexpected(invalid(fmt::format("parse blob: {}", blob.error().to_string())));
  if (blob->schema != SCHEMA)
    return std::unexpected(invalid(fmt::format("unexpected blob schema {}", dadur_base::debug_quote(blob->schema))));
  if (blob->key_id != key_id)
    return std::unexpected(invalid(fmt::format("blob key_id {} != requested {}", dadur_base::debug_quote(blob->key_id),
                                               dadur_base::debug_quote(key_id))));
  return std::move(*blob);
}

}  // namespace usb_wrapped_mldsa65

namespace {
namespace usb = usb_wrapped_mldsa65;
}

std::expected<UsbWrappedMlDsa65Signer, KeyringError> UsbWrappedMlDsa65Signer::provision(
    std::string key_id, std::filesystem::path usb_dir, const HardwareSigner& token, std::optional<ByteView> seed_in) {
  dadur_base::SecretBytes seed(usb::kSeedSize);
  if (seed_in) {
    if (seed_in->size() != usb::kSeedSize)
      return std::unexpected(KeyringError::invalid_key(fmt::format("ML-DSA-65 seed must be 32 bytes, got {}", seed_in->size())));
    std::copy(seed_in->begin(), seed_in->end(), seed.data());
  } else if (auto r = dadur_crypto::random::fill(seed.span()); !r) {
    return std::unexpected(KeyringError::key_generation_failed(r.error().to_string()));
  }

  auto first = usb::sign_challenge(token, key_id);
  if (!first) return std::unexpected(first.error());
  auto second = usb::sign_challenge(token, key_id);
  if (!second) return std::unexpected(second.error());
  if (!std::ranges::equal(first->span(), second->span()))
    return std::unexpected(usb::invalid(
        "Ed25519 signer is non-deterministic — cannot derive a stable wrap key (Ed25519 MUST be RFC 8032 deterministic)"));

  std::array<std::uint8_t, usb::kSaltSize> salt{};
  std::array<std::uint8_t, dadur_crypto::aes_gcm::NONCE_LEN> nonce{};
  if (auto r = dadur_crypto::random::fill(salt); !r) return std::unexpected(KeyringError::key_generation_failed(r.error().to_string()));
  if (auto r = dadur_crypto::random::fill(nonce); !r) return std::unexpected(KeyringError::key_generation_failed(r.error().to_string()));
  auto wrap_key = usb::derive_wrap_key(*first, salt);
  if (!wrap_key) return std::unexpected(wrap_key.error());
  auto ciphertext = dadur_crypto::aes_gcm::encrypt(wrap_key->span(), nonce, seed);
  if (!ciphertext) return std::unexpected(usb::invalid(ciphertext.error().to_string()));

  auto inner = MlDsa65SoftwareSigner::from_seed_bytes(seed, key_id);
  seed.clear();
  if (!inner) return std::unexpected(inner.error());
  auto mldsa_pub = inner->public_key();
  auto token_pub = token.public_key();
  if (!token_pub) return std::unexpected(token_pub.error());

  namespace hex = dadur_base::hex;
  WrappedBlob blob{std::string(usb::SCHEMA), key_id, hex::encode(*token_pub), hex::encode(*mldsa_pub),
                   hex::encode(salt), hex::encode(nonce), hex::encode(*ciphertext)};
  // The file name drops characters of the key id, so two holders can meet in one file; that
  // file is the other holder's only copy of their seed.
  if (auto ok = usb::may_replace(usb::blob_path(usb_dir, key_id), key_id); !ok) return std::unexpected(ok.error());
  if (auto w = usb::write_blob(usb_dir, key_id, blob); !w) return std::unexpected(w.error());
  return UsbWrappedMlDsa65Signer(std::move(*inner), std::move(key_id), std::move(usb_dir));
}

std::expected<UsbWrappedMlDsa65Signer, KeyringError> UsbWrappedMlDsa65Signer::open(std::string key_id,
                                                                                   std::filesystem::path usb_dir,
                                                                                   const HardwareSigner& token) {
  auto blob = usb::read_blob(usb_dir, key_id);
  if (!blob) return std::unexpected(blob.error());
  auto token_pub = token.public_key();
  if (!token_pub) return std::unexpected(token_pub.error());
  if (dadur_base::hex::encode(*token_pub) != blob->ed25519_pubkey_b64)
    return std::unexpected(usb::invalid("this USB blob is bound to a different YubiKey (Ed25519 pubkey mismatch)"));

  auto salt = dadur_base::hex::decode(blob->salt_b64);
  if (!salt) return std::unexpected(usb::invalid("salt: " + salt.error().to_string()));
  auto nonce = dadur_base::hex::decode(blob->nonce_b64);
  if (!nonce) return std::unexpected(usb::invalid("nonce: " + nonce.error().to_string()));
  auto ciphertext = dadur_base::hex::decode(blob->ciphertext_b64);
  if (!ciphertext) return std::unexpected(usb::invalid("ciphertext: " + ciphertext.error().to_string()));

  auto signature = usb::sign_challenge(token, blob->key_id);
  if (!signature) return std::unexpected(signature.error());
  auto wrap_key = usb::derive_wrap_key(*signature, *salt);
  if (!wrap_key) return std::unexpected(wrap_key.error());

  if (nonce->size() != dadur_crypto::aes_gcm::NONCE_LEN)
    return std::unexpected(usb::invalid(fmt::format("nonce: expected {} bytes, got {}", 12, nonce->size())));
  auto plain = dadur_crypto::aes_gcm::decrypt(wrap_key->span(), std::span<const std::uint8_t, 12>(nonce->data(), 12),
                                              *ciphertext);
  if (!plain)
    return std::unexpected(usb::invalid("AEAD open failed — wrong YubiKey, wrong PIN-gated key, or tampered USB blob"));
  dadur_base::SecretBytes seed = std::move(*plain);
  if (seed.size() != usb::kSeedSize) return std::unexpected(usb::invalid("decrypted seed has wrong length"));

  auto inner = MlDsa65SoftwareSigner::from_seed_bytes(seed, blob->key_id);
  seed.clear();
  if (!inner) return std::unexpected(inner.error());
  if (dadur_base::hex::encode(inner->public_key().value()) != blob->mldsa65_pubkey_b64)
    return std::unexpected(
        usb::invalid("unwrapped seed does not reproduce the recorded ML-DSA-65 pubkey (corrupt blob)"));
  return UsbWrappedMlDsa65Signer(std::move(*inner), std::move(blob->key_id), std::move(usb_dir));
}

}  // namespace dadur_keyring
