#include "persist/ffi/engine_methods_aux.hpp"

#include <fmt/format.h>

#include "persist/maintenance/postgres.hpp"
#include "persist/maintenance/sqlite.hpp"
#include "persist/service_token_revocation/postgres.hpp"
#include "persist/service_token_revocation/sqlite.hpp"
#include "persist/wa_cert/postgres.hpp"
#include "persist/wa_cert/sqlite.hpp"

namespace dadur_persist::ffi::methods::aux {

namespace {

// Sets `type(message)` with the note as the current error and throws.
[[noreturn]] void raise_noted(PyObject* type, const std::string& message, const char* name) {
  py::object exc = py::reinterpret_borrow<py::object>(type)(message);
  exc.attr("add_note")(fmt::format("while processing '{}'", name));
  PyErr_SetObject(type, exc.ptr());
  throw py::error_already_set();
}

// Adds the note to the Python error being raised and throws it on.
[[noreturn]] void rethrow_noted(const char* name) {
  py::error_already_set error;
  error.value().attr("add_note")(fmt::format("while processing '{}'", name));
  throw error;
}

std::string type_name(const py::handle& value) { return py::str(py::type::handle_of(value).attr("__name__")); }

// The store of the back end's dialect over a new reference to it.
template <class Service, class OnPostgres, class OnSqlite>
std::unique_ptr<Service> make_store(const engine::BackendDispatch& backend) {
  return std::visit(
      [](const auto& b) -> std::unique_ptr<Service> {
        if constexpr (std::is_same_v<std::decay_t<decltype(b)>, engine::BackendDispatch::Postgres>) {
          return std::make_unique<OnPostgres>(b.backend);
        } else {
          return std::make_unique<OnSqlite>(b.backend);
        }
      },
      backend.value);
}

}  // namespace

std::string arg_str(const py::handle& value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) {
    raise_noted(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'str'", type_name(value)), name);
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) rethrow_noted(name);
  return std::string(data, static_cast<std::size_t>(size));
}

bool arg_bool(const py::handle& value, const char* name) {
  if (!PyBool_Check(value.ptr())) {
    raise_noted(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'bool'", type_name(value)), name);
  }
  return value.ptr() == Py_True;
}

std::int64_t arg_i64(const py::handle& value, const char* name) {
  if (!PyLong_Check(value.ptr())) {
    raise_noted(PyExc_TypeError, fmt::format("'{}' object cannot be interpreted as an integer", type_name(value)), name);
  }
  const long long out = PyLong_AsLongLong(value.ptr());
  if (out == -1 && PyErr_Occurred()) rethrow_noted(name);
  return out;
}

std::uint64_t arg_u64(const py::handle& value, const char* name) {
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) rethrow_noted(name);
  const unsigned long long out = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (out == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_noted(name);
  return out;
}

std::optional<std::uint64_t> arg_opt_u64(const py::handle& value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return arg_u64(value, name);
}

std::optional<std::string> arg_opt_str(const py::handle& value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return arg_str(value, name);
}

std::unique_ptr<wa_cert::WaCertService> wa_cert_service(const engine::BackendDispatch& backend) {
  return make_store<wa_cert::WaCertService, wa_cert::postgres::PostgresWaCertBackend,
                    wa_cert::sqlite::SqliteWaCertBackend>(backend);
}

std::unique_ptr<service_token_revocation::ServiceTokenRevocationService> revocation_service(
    const engine::BackendDispatch& backend) {
  return make_store<service_token_revocation::ServiceTokenRevocationService,
                    service_token_revocation::postgres::PostgresServiceTokenRevocationBackend,
                    service_token_revocation::sqlite::SqliteServiceTokenRevocationBackend>(backend);
}

std::unique_ptr<maintenance::MaintenanceService> maintenance_service(const engine::BackendDispatch& backend) {
  return make_store<maintenance::MaintenanceService, maintenance::postgres::PostgresMaintenanceBackend,
                    maintenance::sqlite::SqliteMaintenanceBackend>(backend);
}

py::object str_or_none(const std::optional<std::string>& text) {
  if (!text) return py::none();
  return py::str(*text);
}

}  // namespace dadur_persist::ffi::methods::aux
