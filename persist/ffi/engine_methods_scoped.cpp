// The call path of the scope-gated methods: argument conversion, scope resolution, the read
// engine over the handle's back end and the two failures of the path that are not read errors.
#include "persist/ffi/engine_methods_scoped.hpp"

#include <fmt/format.h>

#include "persist/engine/pqc_completion.hpp"
#include "persist/federation/directory.hpp"
#include "persist/store/postgres/read_engine.hpp"
#include "persist/store/sqlite/read_engine.hpp"

namespace dadur_persist::ffi::methods {

namespace {

[[noreturn]] void raise_wrong_type(const py::handle& value, const char* name, const char* expected) {
  PyErr_SetString(PyExc_TypeError,
                  fmt::format("argument '{}' must be {}, not {}", name, expected, Py_TYPE(value.ptr())->tp_name).c_str());
  throw py::error_already_set();
}

std::string_view str_in_place(const py::handle& value) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();  // a lone surrogate: UnicodeEncodeError
  return {data, static_cast<std::size_t>(size)};
}

}  // namespace

std::string_view arg_str(const py::handle& value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) raise_wrong_type(value, name, "str");
  return str_in_place(value);
}

std::optional<std::string_view> arg_optional_str(const py::handle& value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (!PyUnicode_Check(value.ptr())) raise_wrong_type(value, name, "str or None");
  return str_in_place(value);
}

std::int64_t arg_i64(const py::handle& value, const char* name) {
  if (PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr())) raise_wrong_type(value, name, "int");
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long out = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow != 0) {
    PyErr_SetString(PyExc_OverflowError,
                    fmt::format("argument '{}': int out of the signed 64-bit range", name).c_str());
    throw py::error_already_set();
  }
  if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<std::int64_t>(out);
}

bool arg_bool(const py::handle& value, const char* name) {
  if (!PyBool_Check(value.ptr())) raise_wrong_type(value, name, "bool");
  return value.ptr() == Py_True;
}

std::expected<vuv::CallerScope, scope::AdmissionError> resolve_scope(
    const engine::BackendDispatch& backend, const std::optional<std::string>& caller_occurrence_key_id) {
  if (!caller_occurrence_key_id) return vuv::CallerScope::anonymous();
  auto directory = engine::pqc::directory_of(backend);
  auto admission = scope::build_caller_admission(*directory, *caller_occurrence_key_id);
  if (!admission) return std::unexpected(std::move(admission.error()));
  return vuv::CallerScope(std::move(*admission));
}

std::unique_ptr<vuv::ReadEngine> read_engine_of(const engine::BackendDispatch& backend) {
  if (const auto* s = std::get_if<engine::BackendDispatch::Sqlite>(&backend.value)) {
    return std::make_unique<store::sqlite::SqliteReadEngine>(s->backend);
  }
  return std::make_unique<store::postgres::PostgresReadEngine>(
      std::get<engine::BackendDispatch::Postgres>(backend.value).backend);
}

void raise_admission_error(const scope::AdmissionError& error) {
  PyErr_SetString(PyExc_ValueError, fmt::format("caller admission resolution failed: {}", error.to_string()).c_str());
  throw py::error_already_set();
}

void raise_encode_error(std::string_view record, std::string_view text) {
  raise_runtime(fmt::format("{} encode: {}", record, text));
}

}  // namespace dadur_persist::ffi::methods
