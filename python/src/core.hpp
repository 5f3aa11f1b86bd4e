// The shared core behind the four extension modules. Every module links this one library,
// so process-wide objects (the engine, its runtime, the capsules it hands out) are the same
// in all of them. Each register_* fills one module.
#pragma once

struct _object;  // PyObject

namespace pybind11 {
class module_;
}

namespace dadur_python {

void register_persist(pybind11::module_& m);
void register_edge(pybind11::module_& m);
void register_server(pybind11::module_& m);
void register_duzi_core(pybind11::module_& m);

// The exec step of the persistence module: 0 on success, -1 with the Python error set.
int exec_persist(_object* module);

}  // namespace dadur_python
