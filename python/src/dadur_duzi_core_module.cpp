#include <pybind11/pybind11.h>

#include "python/src/core.hpp"

PYBIND11_MODULE(dadur_duzi_core, m) { dadur_python::register_duzi_core(m); }
