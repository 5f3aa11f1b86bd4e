// The surface of the Python module `dadur_persist`, added by one function so that the module
// itself and the node's `persist` child expose the same class objects from one place.
#pragma once

namespace pybind11 {
class module_;
}

namespace dadur_persist::ffi {

inline constexpr const char* PERSIST_MODULE_VERSION = "10.0.0";

// A scratch module named "dadur_persist" in which the class objects are made once per process,
// so that their `__module__` reads "dadur_persist" before any real module holds them.
pybind11::module_& class_scope();

// Adds the module's whole surface, in this order: the classes (Engine, ScoringFactorStream,
// ReconsiderDosGuard), `__version__`,
// `SUPPORTED_SCHEMA_VERSIONS` (a new list on every call), the nine exception classes, `reset_engine`. Stops at
// the first failure by throwing pybind11::error_already_set.
void register_module(pybind11::module_& m);

// Adds the persistence classes a host module re-exports: the engine class and the nine exception
// classes under their own names, in their fixed order (PersistError, NotFound, Conflict,
// Transient, Permanent, EngineConfigMismatch, EngineClosed, EngineUsedAcrossFork,
// RariRodivAdude).
void register_persist(pybind11::module_& m);

}  // namespace dadur_persist::ffi
