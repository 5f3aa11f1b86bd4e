// The call path of the scope-gated `Engine` methods (the listings, lookups and aggregates of the
// read engine), written once for every `add_<topic>_methods`:
//
//   cls.def("list_things",
//       [](PyEngine& self, py::object filter_json, py::object limit, py::object caller) -> py::object {
//         const auto filter_text = arg_str(filter_json, "filter_json");       // 1. arguments, in order
//         const auto n = arg_i64(limit, "limit");
//         auto caller_key = optional_str(caller, "caller_occurrence_key_id");
//         self.ensure_usable();                                                // 2. before any decoding
//         return catch_panic([&] {                                             // 8. panic guard
//           auto filter = decode_json<vuv::ThingFilter>(filter_text, "ThingFilter");  // 3. lock held
//           return scoped_read_json(self, std::move(caller_key), "ThingListPage",    // 4.-7.
//               [filter = std::move(filter), n](const vuv::ReadEngine& reads, vuv::CallerScope scope) {
//                 return reads.list_things(filter, std::nullopt, n, std::move(scope));
//               });
//         });
//       },
//       py::arg("filter_json"), py::arg("limit") = 100, py::arg("caller_occurrence_key_id") = py::none(),
//       "list_things($self, filter_json, limit=100, caller_occurrence_key_id=None)\n--\n\n...");
//
// `scoped_read` / `scoped_read_json` take their own references to the back end, release the
// interpreter lock and block the calling thread on the engine's runtime (a call from one of the
// runtime's own threads is refused there and surfaces as RariRodivAdude); on the blocking pool
// they resolve the caller (`resolve_scope`), run the operation and, for the JSON form, encode its
// result, all without the lock. With the lock held again: a resolution failure raises ValueError
// "caller admission resolution failed: {}", a read failure goes through read_err_to_py, and the
// result is returned (the JSON form: a str, or None for an absent optional result).
//
// Pulls in Boost.Asio (through engine_methods_blocking.hpp): include it only from method files.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <pybind11/pybind11.h>

#include "base/src/json/record.hpp"
#include "persist/engine/engine.hpp"
#include "persist/ffi/engine.hpp"
#include "persist/ffi/engine_methods_blocking.hpp"
#include "persist/ffi/engine_methods_common.hpp"
#include "persist/ffi/errors.hpp"
#include "persist/scope/admission.hpp"
#include "persist/vuv/vuv.hpp"

namespace dadur_persist::ffi::methods {

// ---- argument conversion (interpreter lock held, in declaration order) ----
// A failure raises TypeError naming the argument ("argument 'limit': ..."); a value outside the
// signed 64-bit range raises OverflowError naming it.

// A str argument read in place: the view lives as long as the object.
std::string_view arg_str(const py::handle& value, const char* name);
// A str or None argument read in place.
std::optional<std::string_view> arg_optional_str(const py::handle& value, const char* name);
// An int argument (anything with __index__; None and float are wrong types).
std::int64_t arg_i64(const py::handle& value, const char* name);
// A bool argument (True or False only).
bool arg_bool(const py::handle& value, const char* name);

// ---- the scope and the read engine over the engine's back end ----

// The caller's scope: anonymous for no key (no directory read), otherwise the admission that
// build_caller_admission resolves through the back end's directory (engine::pqc::directory_of):
// up to four reads, one after another, at one clock reading. Blocks: call it off the runtime.
std::expected<vuv::CallerScope, scope::AdmissionError> resolve_scope(
    const engine::BackendDispatch& backend, const std::optional<std::string>& caller_occurrence_key_id);

// The read engine of the back end (SqliteReadEngine or PostgresReadEngine), a cheap view.
std::unique_ptr<vuv::ReadEngine> read_engine_of(const engine::BackendDispatch& backend);

// Raises ValueError "caller admission resolution failed: {}" with the admission error's text.
[[noreturn]] void raise_admission_error(const scope::AdmissionError& error);

// Raises RuntimeError "{record} encode: {}" with the writer's text.
[[noreturn]] void raise_encode_error(std::string_view record, std::string_view text);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// What the blocking part hands back to the lock-holding thread.
template <class T>
using ScopedOutcome = std::variant<T, scope::AdmissionError, vuv::Error>;

template <class T>
T unwrap_scoped(ScopedOutcome<T> outcome) {
  if (auto* admission = std::get_if<scope::AdmissionError>(&outcome)) raise_admission_error(*admission);
  if (auto* error = std::get_if<vuv::Error>(&outcome)) read_err_to_py(std::move(*error)).raise();
  return std::get<T>(std::move(outcome));
}

// The encoded JSON text, or none for an absent optional result; an encoding failure's text.
struct Encoded {
  std::optional<std::string> text;
  std::optional<std::string> failure;
};

template <class R>
Encoded encode_result(const R& value) {
  try {
    if constexpr (IsOptional<R>::value) {
      if (!value) return {};
      return {dadur_base::json::to_text(*value), std::nullopt};
    } else {
      return {dadur_base::json::to_text(value), std::nullopt};
    }
  } catch (const std::exception& e) {
    return {std::nullopt, std::string(e.what())};
  }
}

}  // namespace detail

// Runs `op(const vuv::ReadEngine&, vuv::CallerScope) -> vuv::ReadResult<T>` as a scope-gated read
// (see the top of this file) and gives its value. `op` runs without the interpreter lock on the
// blocking pool: it must not touch Python objects.
template <class Op>
auto scoped_read(const PyEngine& self, std::optional<std::string> caller_occurrence_key_id, Op op) {
  using Result = std::invoke_result_t<Op&, const vuv::ReadEngine&, vuv::CallerScope>;
  using T = typename Result::value_type;
  auto backend = self.backend;
  auto outcome = block_on_pool(
      self, [backend = std::move(backend), key = std::move(caller_occurrence_key_id),
             op = std::move(op)]() mutable -> detail::ScopedOutcome<T> {
        auto scope = resolve_scope(backend, key);
        if (!scope) return std::move(scope.error());
        auto result = op(*read_engine_of(backend), std::move(*scope));
        if (!result) return std::move(result.error());
        return std::move(*result);
      });
  return detail::unwrap_scoped<T>(std::move(outcome));
}

// scoped_read whose result (a JSON record, or an optional one) is encoded as compact JSON text
// without the interpreter lock: gives a str, or None for an absent result. An encoding failure
// raises RuntimeError "{record_name} encode: {}".
template <class Op>
py::object scoped_read_json(const PyEngine& self, std::optional<std::string> caller_occurrence_key_id,
                            std::string_view record_name, Op op) {
  auto encoded = scoped_read(self, std::move(caller_occurrence_key_id),
                             [op = std::move(op)](const vuv::ReadEngine& reads,
                                                  vuv::CallerScope scope) mutable -> vuv::ReadResult<detail::Encoded> {
                               auto result = op(reads, std::move(scope));
                               if (!result) return std::unexpected(std::move(result.error()));
                               return detail::encode_result(*result);
                             });
  if (encoded.failure) raise_encode_error(record_name, *encoded.failure);
  if (!encoded.text) return py::none();
  return py::str(*encoded.text);
}

}  // namespace dadur_persist::ffi::methods
