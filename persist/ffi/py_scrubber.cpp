#include "persist/ffi/py_scrubber.hpp"

#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include "persist/ingest/scrub_guard.hpp"
#include "persist/schema/envelope.hpp"

namespace dadur_persist::ffi {

namespace py = pybind11;

namespace {

scrub::ScrubberError external(std::string_view step, std::string_view text) {
  return scrub::ScrubberError::External{fmt::format("{}: {}", step, text)};
}

// "{type's qualified name}: {str(exception)}".
std::string exception_text(const py::error_already_set& e) {
  std::string name = "<unknown>";
  try {
    name = py::str(e.type().attr("__qualname__"));
  } catch (const py::error_already_set&) {
  }
  std::string text;
  try {
    text = py::str(e.value());
  } catch (const py::error_already_set&) {
    text = "<exception str() failed>";
  }
  return name + ": " + text;
}

// The callable's result: the scrubbed batch object and the count.
struct Returned {
  py::object batch;
  std::uint64_t count = 0;
};

std::expected<Returned, std::string> unpack(const py::object& result) {
  if (!py::isinstance<py::tuple>(result)) {
    return std::unexpected(fmt::format("TypeError: expected a tuple (batch, count), got {}",
                                       std::string(py::str(py::type::of(result).attr("__qualname__")))));
  }
  const auto pair = result.cast<py::tuple>();
  if (pair.size() != 2) return std::unexpected(fmt::format("ValueError: expected 2 items, got {}", pair.size()));
  const py::object count = pair[1];
  if (!PyLong_Check(count.ptr())) {
    return std::unexpected(fmt::format("TypeError: the count must be an int, got {}",
                                       std::string(py::str(py::type::of(count).attr("__qualname__")))));
  }
  const unsigned long long n = PyLong_AsUnsignedLongLong(count.ptr());
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::unexpected(exception_text(py::error_already_set()));
  return Returned{pair[0], static_cast<std::uint64_t>(n)};
}

// Runs the callable on the batch's JSON text: the scrubbed batch as JSON text and the count.
std::expected<std::pair<std::string, std::uint64_t>, scrub::ScrubberError> call_python(PyObject* callable_ptr,
                                                                                       const std::string& text) {
  py::gil_scoped_acquire gil;
  const auto callable = py::reinterpret_borrow<py::object>(callable_ptr);
  py::module_ json;
  try {
    json = py::module_::import("json");
  } catch (const py::error_already_set& e) {
    return std::unexpected(external("import json", exception_text(e)));
  }
  py::object loaded;
  try {
    loaded = json.attr("loads")(py::str(text));
  } catch (const py::error_already_set& e) {
    return std::unexpected(external("json.loads", exception_text(e)));
  }
  py::object result;
  try {
    result = callable(loaded);
  } catch (const py::error_already_set& e) {
    return std::unexpected(external("scrubber call", exception_text(e)));
  }
  auto returned = unpack(result);
  if (!returned) return std::unexpected(external("scrubber return shape", returned.error()));
  py::object dumped;
  try {
    dumped = json.attr("dumps")(returned->batch);
  } catch (const py::error_already_set& e) {
    return std::unexpected(external("json.dumps", exception_text(e)));
  }
  try {
    return std::pair{dumped.cast<std::string>(), returned->count};
  } catch (const py::error_already_set& e) {
    return std::unexpected(external("dumps extract", exception_text(e)));
  } catch (const py::cast_error& e) {
    return std::unexpected(external("dumps extract", e.what()));
  }
}

}  // namespace

PyCallableScrubber::PyCallableScrubber(PyObject* callable) : callable_(callable) { Py_XINCREF(callable_); }

PyCallableScrubber::~PyCallableScrubber() {
  if (!Py_IsInitialized()) return;  // the interpreter is gone, and the object with it
  py::gil_scoped_acquire gil;
  Py_XDECREF(callable_);
}

std::expected<std::uint64_t, scrub::ScrubberError> PyCallableScrubber::scrub_batch(
    schema::envelope::BatchEnvelope& batch) const {
  if (batch.trace_level == schema::TraceLevel::Generic) return 0;
  auto scrubbed = call_python(callable_, batch.to_json());
  if (!scrubbed) return std::unexpected(std::move(scrubbed.error()));
  auto result = schema::BatchEnvelope::read_json(scrubbed->first);
  if (!result) return std::unexpected(scrub::ScrubberError::Internal{std::move(result.error())});

  // Hashes, signatures and row fields are bound to everything but the content: the callable
  // may change nothing else.
  if (auto changed = ingest::change_outside_scrubbable_content(batch, *result)) {
    return std::unexpected(
        scrub::ScrubberError::External{fmt::format("scrubber altered {} \u2014 rejected", *changed)});
  }

  batch = std::move(*result);
  return scrubbed->second;
}

}  // namespace dadur_persist::ffi
