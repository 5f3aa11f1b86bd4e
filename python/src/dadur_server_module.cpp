#include <pybind11/pybind11.h>

#include "python/src/core.hpp"

PYBIND11_MODULE(dadur_server, m) { dadur_python::register_server(m); }
