#include "python/src/core.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace dadur_python {

void register_persist(py::module_& m) {
  m.doc() = "Persistence engine of the federation node.";
  m.attr("__version__") = "10.0.0";
}

void register_edge(py::module_& m) {
  m.doc() = "Networking edge of the federation node.";
  m.attr("__version__") = "7.0.0";
}

void register_server(py::module_& m) {
  m.doc() = "The federation node.";
  // The child modules are the persistence and edge modules themselves, so their classes and
  // exceptions are the same objects under either name.
  auto sys_modules = py::module_::import("sys").attr("modules");
  for (const char* child : {"persist", "edge"}) {
    auto mod = py::module_::import((std::string("dadur_") + child).c_str());
    m.attr(child) = mod;
    sys_modules[(std::string("dadur_server.") + child).c_str()] = mod;
  }
}

void register_duzi_core(py::module_& m) { m.doc() = "Capture core of the federation node."; }

}  // namespace dadur_python
