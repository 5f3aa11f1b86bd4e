#include <pybind11/pybind11.h>

#include "python/src/core.hpp"

PYBIND11_MODULE(dadur_edge, m) { dadur_python::register_edge(m); }
