// Key-grant wrapping from Python: a 32-byte data key sealed to a recipient's X25519 key
// (version 1) or X25519 and ML-KEM-768 keys (version 2), carried as a small JSON envelope.
#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/value.hpp"
#include "dadur-crypto/src/key_grant.hpp"
#include "persist/ffi/wheel.hpp"

namespace dadur_persist::ffi::wheel_key_grant {

namespace py = pybind11;
namespace kg = dadur_crypto::key_grant;
namespace json = dadur_base::json;
using dadur_base::Bytes;

namespace {

constexpr std::string_view ALGORITHM_V1 = "x25519-aes256-gcm-hkdf-sha256";
constexpr std::string_view ALGORITHM_V2 = "x25519-mlkem768-aes256-gcm-hkdf-sha256";

// Base64 that must give exactly 32 bytes.
PyResult<std::array<std::uint8_t, 32>> decode_fixed_b64(std::string_view text, std::string_view name) {
  auto bytes = dadur_base::base64::decode(text);
  if (!bytes) return std::unexpected(value_error(fmt::format("{} b64 decode: {}", name, bytes.error().to_string())));
  if (bytes->size() != 32) return std::unexpected(value_error(fmt::format("{} must be 32 bytes, got {}", name, bytes->size())));
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Base64 of any length; failures read "{name} decode: {error}".
PyResult<Bytes> decode_any_b64(std::string_view text, std::string_view name) {
  auto bytes = dadur_base::base64::decode(text);
  if (!bytes) return std::unexpected(value_error(fmt::format("{} decode: {}", name, bytes.error().to_string())));
  return std::move(*bytes);
}

PyResult<std::array<std::uint8_t, 12>> decode_nonce(std::string_view text) {
  auto bytes = DADUR_TRY(decode_any_b64(text, "nonce_b64"));
  if (bytes.size() != 12) return std::unexpected(value_error(fmt::format("nonce must be 12 bytes, got {}", bytes.size())));
  std::array<std::uint8_t, 12> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// The string members of the envelope, in the order asked; the first one absent or not a string
// (every one, when the envelope is not an object) is "wrap_json: missing {member}".
template <std::size_t N>
PyResult<std::array<std::string, N>> envelope_members(std::string_view wrap_json,
                                                      const std::array<std::string_view, N>& names) {
  auto value = json::parse(wrap_json);
  if (!value) return std::unexpected(value_error("wrap_json decode: " + value.error().to_string()));
  const auto* object = value->as_object();
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    const json::Value* member = object ? object->find(names[i]) : nullptr;
    auto text = member ? member->as_string() : std::nullopt;
    if (!text) return std::unexpected(value_error(fmt::format("wrap_json: missing {}", names[i])));
    out[i] = std::string(*text);
  }
  return out;
}

}  // namespace

PyResult<std::string> wrap_dek_for_recipient_json(std::string_view recipient_x25519_pub_b64, std::string_view dek_b64) {
  const auto recipient = DADUR_TRY(decode_fixed_b64(recipient_x25519_pub_b64, "recipient_x25519_pub_b64"));
  const auto dek = DADUR_TRY(decode_fixed_b64(dek_b64, "dek_b64"));
  auto wrap = kg::wrap_dek_for_recipient(recipient, dek);
  if (!wrap) return std::unexpected(runtime_error("key_grant wrap: " + wrap.error().to_string()));
  return string_object({{"algorithm", ALGORITHM_V1},
                        {"ciphertext_b64", b64(wrap->ciphertext)},
                        {"ephemeral_public_key_b64", b64(wrap->ephemeral_public_key)},
                        {"nonce_b64", b64(wrap->nonce)}});
}

PyResult<std::string> unwrap_dek_json(std::string_view recipient_x25519_priv_b64, std::string_view wrap_json) {
  const auto secret = DADUR_TRY(decode_fixed_b64(recipient_x25519_priv_b64, "recipient_x25519_priv_b64"));
  const auto members = DADUR_TRY(envelope_members<3>(
      wrap_json, std::array<std::string_view, 3>{"ephemeral_public_key_b64", "nonce_b64", "ciphertext_b64"}));
  kg::KeyGrantWrap wrap;
  wrap.ephemeral_public_key = DADUR_TRY(decode_fixed_b64(members[0], "ephemeral_public_key_b64"));
  wrap.nonce = DADUR_TRY(decode_nonce(members[1]));
  wrap.ciphertext = DADUR_TRY(decode_any_b64(members[2], "ciphertext_b64"));
  auto dek = kg::unwrap_dek(secret, wrap);
  if (!dek) return std::unexpected(runtime_error("key_grant unwrap: " + dek.error().to_string()));
  return b64(dek->span());
}

PyResult<std::string> wrap_dek_for_recipient_v2_json(std::string_view recipient_x25519_pub_b64,
                                                     std::string_view recipient_ml_kem_pub_b64, std::string_view dek_b64) {
  const auto recipient = DADUR_TRY(decode_fixed_b64(recipient_x25519_pub_b64, "recipient_x25519_pub_b64"));
  const auto ml_kem = DADUR_TRY(decode_any_b64(recipient_ml_kem_pub_b64, "recipient_ml_kem_pub_b64"));
  const auto dek = DADUR_TRY(decode_fixed_b64(dek_b64, "dek_b64"));
  auto wrap = kg::wrap_dek_for_recipient_v2(recipient, ml_kem, dek);
  if (!wrap) return std::unexpected(runtime_error("key_grant v2 wrap: " + wrap.error().to_string()));
  return string_object({{"algorithm", ALGORITHM_V2},
                        {"ciphertext_b64", b64(wrap->ciphertext)},
                        {"ephemeral_x25519_public_key_b64", b64(wrap->ephemeral_x25519_public_key)},
                        {"ml_kem_ciphertext_b64", b64(wrap->ml_kem_ciphertext)},
                        {"nonce_b64", b64(wrap->nonce)}});
}

PyResult<std::string> unwrap_dek_v2_json(std::string_view recipient_x25519_priv_b64,
                                         std::string_view recipient_ml_kem_priv_b64,
                                         std::string_view recipient_ml_kem_pub_b64, std::string_view wrap_json) {
  const auto secret = DADUR_TRY(decode_fixed_b64(recipient_x25519_priv_b64, "recipient_x25519_priv_b64"));
  const auto ml_kem_secret = DADUR_TRY(decode_any_b64(recipient_ml_kem_priv_b64, "recipient_ml_kem_priv_b64"));
  const auto ml_kem_public = DADUR_TRY(decode_any_b64(recipient_ml_kem_pub_b64, "recipient_ml_kem_pub_b64"));
  const auto members = DADUR_TRY(envelope_members<4>(
      wrap_json, std::array<std::string_view, 4>{"ephemeral_x25519_public_key_b64", "ml_kem_ciphertext_b64",
                                                 "nonce_b64", "ciphertext_b64"}));
  kg::KeyGrantWrapV2 wrap;
  wrap.ephemeral_x25519_public_key = DADUR_TRY(decode_fixed_b64(members[0], "ephemeral_x25519_public_key_b64"));
  wrap.ml_kem_ciphertext = DADUR_TRY(decode_any_b64(members[1], "ml_kem_ciphertext_b64"));
  wrap.nonce = DADUR_TRY(decode_nonce(members[2]));
  wrap.ciphertext = DADUR_TRY(decode_any_b64(members[3], "ciphertext_b64"));
  auto dek = kg::unwrap_dek_v2(secret, ml_kem_secret, ml_kem_public, wrap);
  if (!dek) return std::unexpected(runtime_error("key_grant v2 unwrap: " + dek.error().to_string()));
  return b64(dek->span());
}

void add_methods(EngineClass& cls) {
  cls.def(
      "wrap_dek_for_recipient_b64",
      [](const PyEngine&, std::string recipient_x25519_pub_b64, std::string dek_b64) {
        return value_or_raise(wrap_dek_for_recipient_json(recipient_x25519_pub_b64, dek_b64));
      },
      py::arg("recipient_x25519_pub_b64"), py::arg("dek_b64"),
      "wrap_dek_for_recipient_b64($self, recipient_x25519_pub_b64, dek_b64)\n--\n\n"
      "Seals a 32-byte data key for the recipient's X25519 key; returns the KeyGrantWrap JSON "
      "{algorithm, ciphertext_b64, ephemeral_public_key_b64, nonce_b64}.");
  cls.def(
      "unwrap_dek_b64",
      [](const PyEngine&, std::string recipient_x25519_priv_b64, std::string wrap_json) {
        return value_or_raise(unwrap_dek_json(recipient_x25519_priv_b64, wrap_json));
      },
      py::arg("recipient_x25519_priv_b64"), py::arg("wrap_json"),
      "unwrap_dek_b64($self, recipient_x25519_priv_b64, wrap_json)\n--\n\n"
      "Opens a KeyGrantWrap with the recipient's X25519 private key; returns the data key in base64.");
  cls.def(
      "wrap_dek_for_recipient_v2_b64",
      [](const PyEngine&, std::string recipient_x25519_pub_b64, std::string recipient_ml_kem_pub_b64,
         std::string dek_b64) {
        return value_or_raise(wrap_dek_for_recipient_v2_json(recipient_x25519_pub_b64, recipient_ml_kem_pub_b64, dek_b64));
      },
      py::arg("recipient_x25519_pub_b64"), py::arg("recipient_ml_kem_pub_b64"), py::arg("dek_b64"),
      "wrap_dek_for_recipient_v2_b64($self, recipient_x25519_pub_b64, recipient_ml_kem_pub_b64, dek_b64)\n--\n\n"
      "Seals a 32-byte data key for the recipient's X25519 and ML-KEM-768 keys; returns the KeyGrantWrapV2 JSON.");
  cls.def(
      "unwrap_dek_v2_b64",
      [](const PyEngine&, std::string recipient_x25519_priv_b64, std::string recipient_ml_kem_priv_b64,
         std::string recipient_ml_kem_pub_b64, std::string wrap_json) {
        return value_or_raise(
            unwrap_dek_v2_json(recipient_x25519_priv_b64, recipient_ml_kem_priv_b64, recipient_ml_kem_pub_b64, wrap_json));
      },
      py::arg("recipient_x25519_priv_b64"), py::arg("recipient_ml_kem_priv_b64"), py::arg("recipient_ml_kem_pub_b64"),
      py::arg("wrap_json"),
      "unwrap_dek_v2_b64($self, recipient_x25519_priv_b64, recipient_ml_kem_priv_b64, recipient_ml_kem_pub_b64, "
      "wrap_json)\n--\n\n"
      "Opens a KeyGrantWrapV2 with the recipient's X25519 private key and ML-KEM-768 seed and public key; returns "
      "the data key in base64.");
}

}  // namespace dadur_persist::ffi::wheel_key_grant
