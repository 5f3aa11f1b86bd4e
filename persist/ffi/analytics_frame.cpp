#include "persist/ffi/analytics_frame.hpp"

#include <fmt/format.h>

#include "persist/ffi/resolve_scope.hpp"
#include "persist/store/async.hpp"
#include "persist/store/postgres/read_engine.hpp"
#include "persist/store/sqlite/read_engine.hpp"

namespace dadur_persist::ffi::analytics {

namespace {

std::string full_name(const MethodSignature& signature) { return fmt::format("Engine.{}()", signature.name); }

[[noreturn]] void type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw py::error_already_set();
}

// 'a'; 'a' and 'b'; 'a', 'b' and 'c'.
std::string quoted_names(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

std::string type_name_of(const py::handle& value) { return py::str(py::type::handle_of(value).attr("__name__")); }

[[noreturn]] void conversion_error(const MethodSignature& signature, std::size_t index, const py::handle& value,
                                   std::string_view expected) {
  type_error(fmt::format("{}: '{}' object cannot be converted to '{}' (while processing '{}')", full_name(signature),
                         type_name_of(value), expected, signature.params[index]));
}

}  // namespace

std::vector<py::object> bind_arguments(const MethodSignature& signature, const py::args& args,
                                       const py::kwargs& kwargs) {
  const std::size_t total = signature.params.size();
  const std::size_t given = args.size();
  if (given > total) {
    const char* verb = given == 1 ? "was" : "were";
    if (signature.required == total) {
      type_error(fmt::format("{} takes {} positional arguments but {} {} given", full_name(signature), total, given,
                             verb));
    }
    type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given", full_name(signature),
                           signature.required, total, given, verb));
  }
  std::vector<py::object> out(total);
  std::vector<bool> set(total, false);
  for (std::size_t i = 0; i < given; ++i) {
    out[i] = py::reinterpret_borrow<py::object>(args[i]);
    set[i] = true;
  }
  for (const auto& [key, value] : kwargs) {
    const std::string name = py::str(key);
    std::size_t at = total;
    for (std::size_t i = 0; i < total; ++i) {
      if (signature.params[i] == name) at = i;
    }
    if (at == total) type_error(fmt::format("{} got an unexpected keyword argument '{}'", full_name(signature), name));
    if (set[at]) type_error(fmt::format("{} got multiple values for argument '{}'", full_name(signature), name));
    out[at] = py::reinterpret_borrow<py::object>(value);
    set[at] = true;
  }
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < signature.required; ++i) {
    if (!set[i]) missing.push_back(signature.params[i]);
  }
  if (!missing.empty()) {
    type_error(fmt::format("{} missing {} required positional {}: {}", full_name(signature), missing.size(),
                           missing.size() == 1 ? "argument" : "arguments", quoted_names(missing)));
  }
  for (std::size_t i = 0; i < total; ++i) {
    if (!set[i]) out[i] = py::none();
  }
  return out;
}

std::string str_argument(const MethodSignature& signature, const std::vector<py::object>& arguments,
                         std::size_t index) {
  const py::object& value = arguments.at(index);
  if (!PyUnicode_Check(value.ptr())) conversion_error(signature, index, value, "str");
  return value.cast<std::string>();
}

std::optional<std::string> optional_str_argument(const MethodSignature& signature,
                                                 const std::vector<py::object>& arguments, std::size_t index) {
  const py::object& value = arguments.at(index);
  if (value.is_none()) return std::nullopt;
  if (!PyUnicode_Check(value.ptr())) conversion_error(signature, index, value, "str or None");
  return value.cast<std::string>();
}

std::int64_t i64_argument(const MethodSignature& signature, const std::vector<py::object>& arguments,
                          std::size_t index) {
  const py::object& value = arguments.at(index);
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) conversion_error(signature, index, value, "int");
  const long long out = PyLong_AsLongLong(value.ptr());
  if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
  return out;
}

std::shared_ptr<const vuv::ReadEngine> read_engine_of(const engine::BackendDispatch& backend) {
  if (const auto* pg = std::get_if<engine::BackendDispatch::Postgres>(&backend.value)) {
    return std::make_shared<const store::postgres::PostgresReadEngine>(pg->backend);
  }
  return std::make_shared<const store::sqlite::SqliteReadEngine>(
      std::get<engine::BackendDispatch::Sqlite>(backend.value).backend);
}

namespace detail {

namespace {

using Body = std::function<std::optional<PyException>(const vuv::ReadEngine&, vuv::CallerScope)>;

Task<std::optional<PyException>> scoped_body(engine::BackendDispatch backend, std::optional<std::string> caller,
                                             Body body) {
  auto scope = co_await resolve_scope(backend, std::move(caller));
  if (!scope) co_return std::move(scope.error());
  auto reads = read_engine_of(backend);
  auto work = [&reads, &body, &scope] { return body(*reads, std::move(*scope)); };
  auto failed = co_await store::run_blocking(engine::blocking_pool(), std::move(work));
  co_return failed;
}

}  // namespace

std::optional<PyException> run_body(const PyEngine& self, std::optional<std::string> caller, Body body) {
  auto task = scoped_body(self.backend, std::move(caller), std::move(body));
  return self.block_on(std::move(task));
}

}  // namespace detail

}  // namespace dadur_persist::ffi::analytics
