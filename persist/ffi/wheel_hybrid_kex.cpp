// Both sides of the federation session key exchange from Python: hybrid (X25519 and
// ML-KEM-768) and classical (X25519 alone). The exchange authenticates neither side: callers
// sign the handshake themselves.
#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/json/record.hpp"
#include "dadur-crypto/src/hybrid_kex.hpp"
#include "persist/ffi/wheel.hpp"

namespace dadur_persist::ffi::wheel_hybrid_kex {

namespace py = pybind11;
namespace kex = dadur_crypto::hybrid_kex;
namespace json = dadur_base::json;
using dadur_base::Bytes;

namespace {

struct HybridHandshakeMsgB64 {
  std::string algorithm;
  std::string x25519_ephemeral_pub_b64;
  std::string mlkem768_ciphertext_b64;
};
inline auto json_record(json::Tag<HybridHandshakeMsgB64>) {
  using json::field;
  using R = HybridHandshakeMsgB64;
  return json::record<R>("HybridHandshakeMsgB64", field("algorithm", &R::algorithm),
                         field("x25519_ephemeral_pub_b64", &R::x25519_ephemeral_pub_b64),
                         field("mlkem768_ciphertext_b64", &R::mlkem768_ciphertext_b64));
}

struct ClassicalHandshakeMsgB64 {
  std::string algorithm;
  std::string x25519_ephemeral_pub_b64;
};
inline auto json_record(json::Tag<ClassicalHandshakeMsgB64>) {
  using json::field;
  using R = ClassicalHandshakeMsgB64;
  return json::record<R>("ClassicalHandshakeMsgB64", field("algorithm", &R::algorithm),
                         field("x25519_ephemeral_pub_b64", &R::x25519_ephemeral_pub_b64));
}

PyResult<Bytes> decode_b64(std::string_view name, std::string_view text) {
  auto bytes = dadur_base::base64::decode(text);
  if (!bytes) {
    return std::unexpected(value_error(fmt::format("{}: base64 decode failed: {}", name, bytes.error().to_string())));
  }
  return std::move(*bytes);
}

PyResult<std::array<std::uint8_t, 32>> decode_x25519_key(std::string_view name, std::string_view text) {
  auto bytes = DADUR_TRY(decode_b64(name, text));
  if (bytes.size() != 32) {
    return std::unexpected(value_error(fmt::format("{}: X25519 key MUST be 32 bytes (got {})", name, bytes.size())));
  }
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

template <class T>
PyResult<T> read_handshake(std::string_view text) {
  auto msg = json::from_text<T>(text);
  if (!msg) return std::unexpected(value_error("handshake_msg_json parse failed: " + msg.error().to_string()));
  return std::move(*msg);
}

std::string respond_out(const kex::SessionKey& key) { return string_object({{"session_key_b64", b64(key.span())}}); }

}  // namespace

PyResult<std::string> initiate_hybrid_kex_json(std::string_view recipient_x25519_pub_b64,
                                               std::string_view recipient_mlkem768_pub_b64) {
  const auto x25519 = DADUR_TRY(decode_x25519_key("recipient_x25519_pub_b64", recipient_x25519_pub_b64));
  const auto mlkem = DADUR_TRY(decode_b64("recipient_mlkem768_pub_b64", recipient_mlkem768_pub_b64));
  auto init = kex::initiate_hybrid(x25519, mlkem);
  if (!init) return std::unexpected(runtime_error("hybrid_kex initiate failed: " + init.error().to_string()));
  return string_object({{"algorithm", init->message.algorithm},
                        {"x25519_ephemeral_pub_b64", b64(init->message.x25519_ephemeral_pub)},
                        {"mlkem768_ciphertext_b64", b64(init->message.mlkem768_ciphertext)},
                        {"session_key_b64", b64(init->session_key.span())}});
}

PyResult<std::string> respond_hybrid_kex_json(std::string_view recipient_x25519_priv_b64,
                                              std::string_view recipient_mlkem768_priv_b64,
                                              std::string_view recipient_mlkem768_pub_b64,
                                              std::string_view handshake_msg_json) {
  const auto x25519 = DADUR_TRY(decode_x25519_key("recipient_x25519_priv_b64", recipient_x25519_priv_b64));
  const auto mlkem_secret = DADUR_TRY(decode_b64("recipient_mlkem768_priv_b64", recipient_mlkem768_priv_b64));
  const auto mlkem_public = DADUR_TRY(decode_b64("recipient_mlkem768_pub_b64", recipient_mlkem768_pub_b64));
  auto wire = DADUR_TRY(read_handshake<HybridHandshakeMsgB64>(handshake_msg_json));
  kex::HybridHandshakeMsg msg;
  msg.algorithm = std::move(wire.algorithm);
  msg.x25519_ephemeral_pub = DADUR_TRY(decode_x25519_key("x25519_ephemeral_pub_b64", wire.x25519_ephemeral_pub_b64));
  msg.mlkem768_ciphertext = DADUR_TRY(decode_b64("mlkem768_ciphertext_b64", wire.mlkem768_ciphertext_b64));
  auto key = kex::respond_hybrid_with_public(x25519, mlkem_secret, mlkem_public, msg);
  if (!key) return std::unexpected(runtime_error("hybrid_kex respond failed: " + key.error().to_string()));
  return respond_out(*key);
}

PyResult<std::string> initiate_classical_kex_json(std::string_view recipient_x25519_pub_b64) {
  const auto x25519 = DADUR_TRY(decode_x25519_key("recipient_x25519_pub_b64", recipient_x25519_pub_b64));
  auto init = kex::initiate_classical(x25519);
  if (!init) return std::unexpected(runtime_error("classical_kex initiate failed: " + init.error().to_string()));
  return string_object({{"algorithm", init->message.algorithm},
                        {"x25519_ephemeral_pub_b64", b64(init->message.x25519_ephemeral_pub)},
                        {"session_key_b64", b64(init->session_key.span())}});
}

PyResult<std::string> respond_classical_kex_json(std::string_view recipient_x25519_priv_b64,
                                                 std::string_view handshake_msg_json) {
  const auto x25519 = DADUR_TRY(decode_x25519_key("recipient_x25519_priv_b64", recipient_x25519_priv_b64));
  auto wire = DADUR_TRY(read_handshake<ClassicalHandshakeMsgB64>(handshake_msg_json));
  kex::ClassicalHandshakeMsg msg;
  msg.algorithm = std::move(wire.algorithm);
  msg.x25519_ephemeral_pub = DADUR_TRY(decode_x25519_key("x25519_ephemeral_pub_b64", wire.x25519_ephemeral_pub_b64));
  auto key = kex::respond_classical(x25519, msg);
  if (!key) return std::unexpected(runtime_error("classical_kex respond failed: " + key.error().to_string()));
  return respond_out(*key);
}

void add_methods(EngineClass& cls) {
  cls.def(
      "initiate_hybrid_kex_b64",
      [](const PyEngine&, std::string recipient_x25519_pub_b64, std::string recipient_mlkem768_pub_b64) {
        return value_or_raise(initiate_hybrid_kex_json(recipient_x25519_pub_b64, recipient_mlkem768_pub_b64));
      },
      py::arg("recipient_x25519_pub_b64"), py::arg("recipient_mlkem768_pub_b64"),
      "initiate_hybrid_kex_b64($self, recipient_x25519_pub_b64, recipient_mlkem768_pub_b64)\n--\n\n"
      "Starts a hybrid X25519 + ML-KEM-768 exchange towards the responder's keys; returns "
      "{algorithm, x25519_ephemeral_pub_b64, mlkem768_ciphertext_b64, session_key_b64}. Send everything but "
      "session_key_b64.");
  cls.def(
      "respond_hybrid_kex_b64",
      [](const PyEngine&, std::string recipient_x25519_priv_b64, std::string recipient_mlkem768_priv_b64,
         std::string recipient_mlkem768_pub_b64, std::string handshake_msg_json) {
        return value_or_raise(respond_hybrid_kex_json(recipient_x25519_priv_b64, recipient_mlkem768_priv_b64,
                                                      recipient_mlkem768_pub_b64, handshake_msg_json));
      },
      py::arg("recipient_x25519_priv_b64"), py::arg("recipient_mlkem768_priv_b64"),
      py::arg("recipient_mlkem768_pub_b64"), py::arg("handshake_msg_json"),
      "respond_hybrid_kex_b64($self, recipient_x25519_priv_b64, recipient_mlkem768_priv_b64, "
      "recipient_mlkem768_pub_b64, handshake_msg_json)\n--\n\n"
      "The responder's side of the hybrid exchange; returns {session_key_b64}.");
  cls.def(
      "initiate_classical_kex_b64",
      [](const PyEngine&, std::string recipient_x25519_pub_b64) {
        return value_or_raise(initiate_classical_kex_json(recipient_x25519_pub_b64));
      },
      py::arg("recipient_x25519_pub_b64"),
      "initiate_classical_kex_b64($self, recipient_x25519_pub_b64)\n--\n\n"
      "Starts a classical X25519 exchange; returns {algorithm, x25519_ephemeral_pub_b64, session_key_b64}.");
  cls.def(
      "respond_classical_kex_b64",
      [](const PyEngine&, std::string recipient_x25519_priv_b64, std::string handshake_msg_json) {
        return value_or_raise(respond_classical_kex_json(recipient_x25519_priv_b64, handshake_msg_json));
      },
      py::arg("recipient_x25519_priv_b64"), py::arg("handshake_msg_json"),
      "respond_classical_kex_b64($self, recipient_x25519_priv_b64, handshake_msg_json)\n--\n\n"
      "The responder's side of the classical exchange; returns {session_key_b64}.");
}

}  // namespace dadur_persist::ffi::wheel_hybrid_kex
