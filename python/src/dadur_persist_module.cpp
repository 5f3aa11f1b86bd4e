// The persistence module's entry: multi-phase initialisation with one exec step, which adds the
// whole surface from the shared core.
#include <Python.h>

#include <exception>
#include <string>

#include "python/src/core.hpp"

namespace {

int persist_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "dadur_persist: module exec was handed an object that is not a module");
    return -1;
  }
  return dadur_python::exec_persist(module);
}

PyModuleDef_Slot persist_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&persist_exec)},
    {0, nullptr},
};

PyModuleDef persist_def = {
    PyModuleDef_HEAD_INIT,
    "dadur_persist",
    "Persistence engine of the federation node. The entry point delegates to the one function that adds "
    "the persistence surface, so this module and the node's re-export expose the same objects.",
    0,
    nullptr,
    persist_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_dadur_persist() {
  return PyModuleDef_Init(&persist_def);
}
