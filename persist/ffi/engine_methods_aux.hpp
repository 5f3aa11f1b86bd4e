// What the Engine methods of the auxiliary stores (user certificates, service-token
// revocations, retention and maintenance) share: argument conversion in the order of each
// method's parameters, a conversion failure keeping its class and message with the note
// "while processing '{name}'"; the store of the engine's back end; the raise of a store error
// through `translate_error_kind`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "persist/engine/engine.hpp"
#include "persist/ffi/errors.hpp"

namespace dadur_persist::wa_cert::service {
class WaCertService;
}
namespace dadur_persist::service_token_revocation::service {
class ServiceTokenRevocationService;
}
namespace dadur_persist::maintenance::service {
class MaintenanceService;
}

namespace dadur_persist::ffi::methods::aux {

namespace py = pybind11;

// A `str` (TypeError otherwise).
std::string arg_str(const py::handle& value, const char* name);
// `True` or `False` only (TypeError for anything else, integers included).
bool arg_bool(const py::handle& value, const char* name);
// Any integer in the signed 64-bit range (TypeError for a non-integer, OverflowError outside).
std::int64_t arg_i64(const py::handle& value, const char* name);
// Any integer from 0 to 2^64 - 1 through the integer-index protocol (TypeError for a
// non-integer, OverflowError for a negative value or one of 2^64 or more).
std::uint64_t arg_u64(const py::handle& value, const char* name);
// None gives nothing; otherwise as arg_u64 / arg_str.
std::optional<std::uint64_t> arg_opt_u64(const py::handle& value, const char* name);
std::optional<std::string> arg_opt_str(const py::handle& value, const char* name);

// The store of the engine's back end (a new reference to it), one per call.
std::unique_ptr<wa_cert::service::WaCertService> wa_cert_service(const engine::BackendDispatch& backend);
std::unique_ptr<service_token_revocation::service::ServiceTokenRevocationService> revocation_service(
    const engine::BackendDispatch& backend);
std::unique_ptr<maintenance::service::MaintenanceService> maintenance_service(const engine::BackendDispatch& backend);

// Raises the exception `translate_error_kind` picks for the store error (its display text as
// the message).
template <class E>
[[noreturn]] void raise_store_error(const E& error) {
  translate_error_kind(error.kind_string(), error.to_string()).raise();
}

// A str, or None for an absent text.
py::object str_or_none(const std::optional<std::string>& text);

}  // namespace dadur_persist::ffi::methods::aux
