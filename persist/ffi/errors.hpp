// The exception classes of the persistence module and the rules that turn engine failures into
// Python exceptions.
//
// Every failure of an `Engine` method reaches Python as one of nine classes of `dadur_persist`
// or as the built-in ValueError/RuntimeError, always with exactly one text argument:
//   - `translate_error_kind`: a closed table of store kind tokens -> Transient, Conflict,
//     NotFound; anything else -> Permanent. The message is passed unchanged.
//   - the domain adapters (federation, read model, ...): the stable token is the message,
//     RuntimeError for back-end and rate-limit failures, ValueError otherwise; the full error
//     only reaches the log.
//   - `catch_panic`: an internal failure (an unexpected C++ exception) inside a guarded method
//     becomes RariRodivAdude.
// The class objects are created once per process, under the interpreter lock, on first use; the
// node module's `persist` child holds the very same objects.
//
// Everything here is called with the interpreter lock held.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <pybind11/pybind11.h>

namespace dadur_persist::federation {
class Error;
}
namespace dadur_persist::vuv {
class Error;
}
namespace dadur_persist::federation::blobs {
class BlobError;
}
namespace dadur_persist::signing {
class LocalSignerError;
}

namespace dadur_persist::ffi {

// Log target shared by the events of the Python interface.
inline constexpr std::string_view PY_LOG_TARGET = "dadur_persist::ffi";

// The class objects (borrowed; alive for the whole process).
PyObject* persist_error_class();
PyObject* not_found_class();
PyObject* conflict_class();
PyObject* transient_class();
PyObject* permanent_class();
PyObject* engine_config_mismatch_class();
PyObject* engine_closed_class();
PyObject* engine_used_across_fork_class();
PyObject* rari_rodiv_adude_class();

// An exception ready to raise: a class and its one text argument. `raise()` sets it as the
// current Python error and throws pybind11's error_already_set, so a bound method can simply
// `throw` it through pybind11.
struct PyException {
  PyObject* type;  // borrowed class object
  std::string message;

  [[noreturn]] void raise() const;
  // Sets it as the current Python error without throwing (for C entry points).
  void restore() const;
};

// The class for a store failure's stable kind token; `message` becomes the argument unchanged.
PyException translate_error_kind(std::string_view kind, std::string message);

// A federation directory error: its stable token as the message (witness-admission errors by
// their sub-kind), RuntimeError for "federation_rate_limited" and "federation_backend",
// ValueError otherwise. The full error is logged at WARN ("federation error", fields `error`
// and `kind`).
PyException federation_err_to_py(federation::Error error);

// A read-model error: "read_invalid_argument", "read_invalid_cursor", "read_scope_refused"
// (ValueError) or "read_backend" (RuntimeError); logged at WARN ("read error").
PyException read_err_to_py(vuv::Error error);

// A blob error: its stable kind token as the message; RuntimeError for back-end failures,
// ValueError otherwise; logged at WARN ("blob error").
PyException blob_err_to_py(federation::blobs::BlobError error);

// A local signer error, logged at WARN ("local signer error", field `error`), with its display
// text as the message: RuntimeError for seed reads, ML-DSA-65 seed loads and signing failures,
// ValueError for configuration problems (seed length, half-given PQC settings, PQC not set up).
PyException local_signer_err_to_py(signing::LocalSignerError error);

// The text of an internal failure's payload: the text of a thrown std::string, C string or
// std::exception; "(opaque panic payload)" for anything else.
std::string panic_payload_to_string(std::exception_ptr payload);

// Logs the internal failure (ERROR, field `panic`) and gives the RariRodivAdude to raise.
PyException panic_to_py(std::exception_ptr payload);

// Runs a guarded method's work. Its result and its ordinary Python exceptions (pybind11's
// error_already_set and builtin exceptions) pass unchanged; any other exception is an internal
// failure and is raised as RariRodivAdude.
template <typename Work>
decltype(auto) catch_panic(Work&& work) {
  try {
    return std::forward<Work>(work)();
  } catch (const pybind11::error_already_set&) {
    throw;
  } catch (const pybind11::builtin_exception&) {
    throw;
  } catch (...) {
    panic_to_py(std::current_exception()).raise();
  }
}

}  // namespace dadur_persist::ffi
