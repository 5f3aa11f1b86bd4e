#include "python/src/core.hpp"

#include <pybind11/pybind11.h>

#include <exception>
#include <string>

#include "persist/ffi/errors.hpp"
#include "persist/ffi/module.hpp"

namespace py = pybind11;

namespace dadur_python {

void register_persist(py::module_& m) { dadur_persist::ffi::register_module(m); }

int exec_persist(PyObject* module) {
  try {
    auto m = py::reinterpret_borrow<py::module_>(module);
    register_persist(m);
    return 0;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (...) {
    const std::string text = dadur_persist::ffi::panic_payload_to_string(std::current_exception());
    PyErr_SetString(PyExc_SystemError, ("dadur_persist: internal failure during import: " + text).c_str());
  }
  return -1;
}

// The edge classes a host module re-exports.
void register_edge_classes(py::module_&) {}

void register_edge(py::module_& m) {
  m.doc() = "Networking edge of the federation node.";
  m.attr("__version__") = "7.0.0";
}

void register_server(py::module_& m) {
  m.doc() = "The node composition that an agent host embeds.";
  // The child modules "persist" and "edge" are modules of their own holding only the re-exported
  // classes; the class objects are the ones the library modules hold.
  auto sys_modules = py::module_::import("sys").attr("modules");
  const auto add_child = [&](const char* name, void (*fill)(py::module_&)) {
    auto child = py::reinterpret_steal<py::module_>(PyModule_New(name));
    if (!child) throw py::error_already_set();
    fill(child);
    m.attr(name) = child;
    sys_modules[(std::string("dadur_server.") + name).c_str()] = child;
  };
  add_child("persist", &dadur_persist::ffi::register_persist);
  add_child("edge", &register_edge_classes);
  dadur_persist::ffi::register_persist(m);
  register_edge_classes(m);
}

void register_duzi_core(py::module_& m) { m.doc() = "Capture core of the federation node."; }

}  // namespace dadur_python
