#include "persist/ffi/analytics_frame.hpp"

#include <fmt/format.h>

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
  return std::string(methods::arg_str(value, std::string(signature.params[index]).c_str()));
}

std::optional<std::string> optional_str_argument(const MethodSignature& signature,
                                                 const std::vector<py::object>& arguments, std::size_t index) {
  const py::object& value = arguments.at(index);
  if (value.is_none()) return std::nullopt;
  if (!PyUnicode_Check(value.ptr())) conversion_error(signature, index, value, "str or None");
  return std::string(methods::arg_str(value, std::string(signature.params[index]).c_str()));
}

std::int64_t i64_argument(const MethodSignature& signature, const std::vector<py::object>& arguments,
                          std::size_t index) {
  const py::object& value = arguments.at(index);
  if (PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr())) conversion_error(signature, index, value, "int");
  return methods::arg_i64(value, std::string(signature.params[index]).c_str());
}

}  // namespace dadur_persist::ffi::analytics
