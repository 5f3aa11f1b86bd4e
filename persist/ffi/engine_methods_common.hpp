// Helpers shared by the files that add the working methods of Python's `Engine`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

#include "base/src/json/record.hpp"
#include "persist/engine/pqc_completion.hpp"
#include "persist/federation/directory.hpp"
#include "persist/ffi/engine.hpp"
#include "persist/store/backend.hpp"

namespace dadur_persist::ffi::methods {

namespace py = pybind11;

// The log target of the methods.
inline constexpr std::string_view LOG_TARGET = "dadur_persist::ffi::engine";

// Reads `text` as a T; a failure raises ValueError "<name> JSON decode: <reader's message>".
template <class T>
T decode_json(std::string_view text, std::string_view name) {
  auto value = dadur_base::json::from_text<T>(text);
  if (!value) throw py::value_error(std::string(name) + " JSON decode: " + value.error().to_string());
  return std::move(*value);
}

// Optional arguments arrive as Python objects (None or a value) and are converted here, so
// that these files need no container casters of their own.
std::optional<std::string> optional_str(const py::object& value, const char* name);
// A sequence of str (a str itself is refused); None gives nothing.
std::optional<std::vector<std::string>> optional_str_list(const py::object& value, const char* name);

// Raises a federation error through the mapping (logged, its token as the message).
[[noreturn]] inline void raise_federation(federation::Error error) { federation_err_to_py(std::move(error)).raise(); }

// Raises a federation error of a batch: the mapped class with the token as its one argument and
// the ids already written on its `written_ids` attribute.
[[noreturn]] void raise_batch_error(federation::BatchError error);

// Runs `op` (called with the engine's FederationDirectory) with the interpreter lock released;
// gives its value or raises its failure through the mapping.
template <class Op>
auto run_directory(const PyEngine& self, Op op) {
  auto backend = self.backend;
  auto result = self.allow_threads([&] { return op(*engine::pqc::directory_of(backend)); });
  if (!result) raise_federation(std::move(result.error()));
  if constexpr (!std::is_void_v<typename decltype(result)::value_type>) return *std::move(result);
}

// Raises RuntimeError with one text argument.
[[noreturn]] inline void raise_runtime(const std::string& text) {
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  throw py::error_already_set();
}

// Raises `type` with exactly the given arguments.
[[noreturn]] void raise_with_args(PyObject* type, py::tuple args);

// A text written as a quoted string literal with escapes for quotes, backslashes and control
// characters (the form the date-time refusals show the input in).
std::string debug_quote(std::string_view text);

// The store back end behind the engine's dispatch.
const store::Backend& store_of(const engine::BackendDispatch& backend);

// The signer for `key_id`: the local signer when its key id equals `key_id` byte for byte,
// else the keyring signer.
std::shared_ptr<const dadur_keyring::HardwareSigner> select_signer(const PyEngine& self, std::string_view key_id);

// Runs `work` (a callable without Python objects) on the engine's blocking pool, detached.
void spawn_blocking(std::function<void()> work);

// The per-topic registrations.
void add_ingest_methods(EngineClass& cls);
void add_key_methods(EngineClass& cls);
void add_attestation_methods(EngineClass& cls);
void add_ceremony_methods(EngineClass& cls);
void add_peer_methods(EngineClass& cls);
void add_blob_methods(EngineClass& cls);
// User certificates, service-token revocations, retention and maintenance.
void add_wa_cert_methods(EngineClass& cls);
void add_service_token_revocation_methods(EngineClass& cls);
void add_retention_methods(EngineClass& cls);
void add_maintenance_methods(EngineClass& cls);
void add_auxiliary_store_methods(EngineClass& cls);
void add_graph_methods(EngineClass& cls);
// Organisations, memberships and partner records: admission, export, listings.
void add_operational_methods(EngineClass& cls);
// Trust grants on registered keys.
void add_trust_methods(EngineClass& cls);
void add_trust_graph_methods(EngineClass& cls);
// Detection events, edge detection events and calibration bundles.
void add_derived_methods(EngineClass& cls);
// The durable outbound queue.
void add_outbound_methods(EngineClass& cls);
// Signing keys, identity aggregate, trace and hybrid verification, canonical forms and the
// stateless crypto helpers.
void add_signing_methods(EngineClass& cls);
void add_hybrid_methods(EngineClass& cls);
// Trace reads under the caller's scope.
void add_trace_read_methods(EngineClass& cls);
// Trace counts, audit chain, divergence, override rates, scoring factors and their stream, drift.
void add_analytics_methods(EngineClass& cls);
// Task listing, corpus shape, model-call costs and listing, scrub and repository statistics.
void add_corpus_methods(EngineClass& cls);
// The stored features and classifications of a trace step; the erasure of an agent's traces.
void add_trace_store_methods(EngineClass& cls);

}  // namespace dadur_persist::ffi::methods
