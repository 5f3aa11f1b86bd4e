// The stateless helpers of Python's `Engine` (key grants, key exchange, locale Merkle trees,
// skill-import manifests) and the reconsideration rate guard class.
//
// Each helper is a function over texts that returns the result text or the exception to raise;
// the Engine methods of the same names forward their arguments to it. They touch no engine
// state, run no closed or fork guard and keep the interpreter lock.
#pragma once

#include <expected>
#include <initializer_list>
#include <utility>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "persist/ffi/engine.hpp"
#include "base/src/result.hpp"
#include "persist/ffi/errors.hpp"

namespace dadur_persist::ffi {

template <class T>
using PyResult = std::expected<T, PyException>;

// Raises the exception of a failed helper, else gives its value.
template <class T>
T value_or_raise(PyResult<T> result) {
  if (!result) result.error().raise();
  return std::move(*result);
}

// Standard padded base64 of `bytes`.
std::string b64(dadur_base::ByteView bytes);

// A compact JSON object of string members, in the order given.
std::string string_object(std::initializer_list<std::pair<std::string_view, std::string_view>> members);

// A ValueError / RuntimeError carrying `message`.
inline PyException value_error(std::string message) { return {PyExc_ValueError, std::move(message)}; }
inline PyException runtime_error(std::string message) { return {PyExc_RuntimeError, std::move(message)}; }

namespace wheel_key_grant {
PyResult<std::string> wrap_dek_for_recipient_json(std::string_view recipient_x25519_pub_b64, std::string_view dek_b64);
PyResult<std::string> unwrap_dek_json(std::string_view recipient_x25519_priv_b64, std::string_view wrap_json);
PyResult<std::string> wrap_dek_for_recipient_v2_json(std::string_view recipient_x25519_pub_b64,
                                                     std::string_view recipient_ml_kem_pub_b64, std::string_view dek_b64);
PyResult<std::string> unwrap_dek_v2_json(std::string_view recipient_x25519_priv_b64,
                                         std::string_view recipient_ml_kem_priv_b64,
                                         std::string_view recipient_ml_kem_pub_b64, std::string_view wrap_json);
void add_methods(EngineClass& cls);
}  // namespace wheel_key_grant

namespace wheel_hybrid_kex {
PyResult<std::string> initiate_hybrid_kex_json(std::string_view recipient_x25519_pub_b64,
                                               std::string_view recipient_mlkem768_pub_b64);
PyResult<std::string> respond_hybrid_kex_json(std::string_view recipient_x25519_priv_b64,
                                              std::string_view recipient_mlkem768_priv_b64,
                                              std::string_view recipient_mlkem768_pub_b64,
                                              std::string_view handshake_msg_json);
PyResult<std::string> initiate_classical_kex_json(std::string_view recipient_x25519_pub_b64);
PyResult<std::string> respond_classical_kex_json(std::string_view recipient_x25519_priv_b64,
                                                 std::string_view handshake_msg_json);
void add_methods(EngineClass& cls);
}  // namespace wheel_hybrid_kex

namespace wheel_locale_merkle {
PyResult<std::string> locale_leaf_hash_hex(std::string_view leaf_json);
PyResult<std::string> locale_merkle_root_hex(std::string_view leaves_json);
PyResult<std::string> verify_locale_inclusion_json(std::string_view leaf_json, std::string_view proof_json,
                                                   std::string_view expected_root_hex);
void add_methods(EngineClass& cls);
}  // namespace wheel_locale_merkle

namespace wheel_skill_import {
PyResult<std::string> verify_skill_import_manifest_json(std::string_view manifest_bytes_b64,
                                                        std::string_view steward_ed25519_pub_b64,
                                                        std::string_view steward_ml_dsa_65_pub_b64);
void add_methods(EngineClass& cls);
}  // namespace wheel_skill_import

namespace wheel_reconsider_dos {
// The class object of `ReconsiderDosGuard` (made once per process).
pybind11::object& guard_class();
}  // namespace wheel_reconsider_dos

}  // namespace dadur_persist::ffi
