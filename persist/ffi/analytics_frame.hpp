// The path every analytics method of Python's `Engine` follows, from the call to the returned
// value or the raised exception:
//
//   1. bind the arguments against the method's signature (`bind_arguments`: positional or by
//      keyword, TypeError texts naming "Engine.<method>()");
//   2. convert them (`str_argument`, `optional_str_argument`, `i64_argument`: TypeError naming
//      the argument and both types);
//   3. `self.ensure_usable()`;
//   4. decode the JSON arguments with the interpreter lock held, each with its own label
//      (`decode_argument`: ValueError "<label> decode: {}");
//   5. `run_read` / `run_read_json`: the scope-gated call path (engine_methods_scoped.hpp):
//      release the lock and, on the engine's runtime, resolve the caller's scope, run the
//      read-engine operation, encode the result; read errors raise their bare token (the full
//      text only in the "read error" log record), a writer failure raises RuntimeError
//      "<Type> encode: {}".
//
// The whole method runs inside `catch_panic`, so an internal fault becomes RariRodivAdude:
//
//   const MethodSignature COUNT{"count_traces", {"filter_json", "caller_occurrence_key_id"}, 1};
//   cls.def("count_traces", [](PyEngine& self, py::args args, py::kwargs kwargs) {
//     return catch_panic([&] {
//       auto a = bind_arguments(COUNT, args, kwargs);
//       auto filter_json = str_argument(COUNT, a, 0);
//       auto caller = optional_str_argument(COUNT, a, 1);
//       self.ensure_usable();
//       auto filter = decode_argument<vuv::TraceFilter>(filter_json, "TraceFilter");
//       return run_read(self, std::move(caller), [filter](const vuv::ReadEngine& reads, vuv::CallerScope scope) {
//         return reads.count_traces(filter, std::move(scope));
//       });
//     });
//   }, "count_traces($self, filter_json, caller_occurrence_key_id=None)\n--\n\n...");
//
// Pulls in Boost.Asio (through engine_methods_scoped.hpp): include it only from method files.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "base/src/json/record.hpp"
#include "persist/ffi/engine.hpp"
#include "persist/ffi/engine_methods_scoped.hpp"
#include "persist/ffi/errors.hpp"
#include "persist/vuv/vuv.hpp"

namespace dadur_persist::ffi::analytics {

namespace py = pybind11;

// A method's parameters, all positional-or-keyword; the first `required` have no default, the
// others default to None.
struct MethodSignature {
  std::string_view name;
  std::vector<std::string_view> params;
  std::size_t required = 0;
};

// One object per parameter (None for an optional one left out). TypeError, the method named
// "Engine.<name>()": "{} missing {} required positional argument(s): 'a', 'b' and 'c'",
// "{} takes from {} to {} positional arguments but {} were given" ("takes {} positional
// arguments" when none is optional), "{} got an unexpected keyword argument '{}'",
// "{} got multiple values for argument '{}'".
std::vector<py::object> bind_arguments(const MethodSignature& signature, const py::args& args,
                                       const py::kwargs& kwargs);

// The argument at `index`, which must be a str (bytes and str subclasses' other relatives
// refused); TypeError "Engine.<name>(): '<type>' object cannot be converted to 'str' (while
// processing '<param>')".
std::string str_argument(const MethodSignature& signature, const std::vector<py::object>& arguments,
                         std::size_t index);
// The same, None giving nothing ("... to 'str or None' ...").
std::optional<std::string> optional_str_argument(const MethodSignature& signature,
                                                 const std::vector<py::object>& arguments, std::size_t index);
// An int (anything with __index__; float and None refused with TypeError) in the signed 64-bit
// range (OverflowError otherwise).
std::int64_t i64_argument(const MethodSignature& signature, const std::vector<py::object>& arguments,
                          std::size_t index);

// Reads `text` as one JSON value of type T; ValueError "<label> decode: <reader's message>".
template <class T>
T decode_argument(std::string_view text, std::string_view label) {
  auto value = dadur_base::json::from_text<T>(text);
  if (!value) throw py::value_error(std::string(label) + " decode: " + value.error().to_string());
  return std::move(*value);
}

// What a body ends with: its value or the exception to raise once the lock is held again.
template <class T>
using Outcome = std::expected<T, PyException>;

// The compact JSON of `value`; a writer failure is RuntimeError "<type_name> encode: {}".
template <class T>
Outcome<std::string> encode_result(const T& value, std::string_view type_name) {
  try {
    return dadur_base::json::to_text(value);
  } catch (const std::exception& e) {
    return std::unexpected(PyException{PyExc_RuntimeError, std::string(type_name) + " encode: " + e.what()});
  }
}

// Runs `op(reads, scope)` (giving vuv::ReadResult<T>) on the scope-gated call path, then
// `finish(value)` (giving Outcome<U>) still without the lock. Returns the finished value with the
// lock held, or raises the exception of the first failure.
template <class Op, class Finish>
auto run_read(const PyEngine& self, std::optional<std::string> caller, Op op, Finish finish) {
  using Read = std::invoke_result_t<Op&, const vuv::ReadEngine&, vuv::CallerScope>;
  using Finished = std::invoke_result_t<Finish&, typename Read::value_type>;
  auto finished = methods::scoped_read(
      self, std::move(caller),
      [op = std::move(op), finish = std::move(finish)](const vuv::ReadEngine& reads,
                                                       vuv::CallerScope scope) mutable -> vuv::ReadResult<Finished> {
        auto read = op(reads, std::move(scope));
        if (!read) return std::unexpected(std::move(read.error()));
        return vuv::ReadResult<Finished>(std::in_place, finish(std::move(*read)));
      });
  if (!finished) finished.error().raise();
  return std::move(*finished);
}

// `run_read` giving the operation's value unchanged.
template <class Op>
auto run_read(const PyEngine& self, std::optional<std::string> caller, Op op) {
  return methods::scoped_read(self, std::move(caller), std::move(op));
}

// `run_read` giving the value's compact JSON as a Python str; "<type_name> encode: {}".
template <class Op>
py::object run_read_json(const PyEngine& self, std::optional<std::string> caller, std::string_view type_name,
                         Op op) {
  return methods::scoped_read_json(self, std::move(caller), type_name, std::move(op));
}

}  // namespace dadur_persist::ffi::analytics
