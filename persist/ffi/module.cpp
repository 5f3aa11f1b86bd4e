#include "persist/ffi/module.hpp"

#include <pybind11/pybind11.h>

#include "persist/ffi/engine.hpp"
#include "persist/ffi/errors.hpp"
#include "persist/ffi/scoring_factor_stream.hpp"
#include "persist/ffi/wheel.hpp"

namespace py = pybind11;

namespace dadur_persist::ffi {

// The class objects are made once per process; every module that holds them holds these.
// They are made inside a scratch module named like ours, so that their `__module__` reads
// "dadur_persist" while no module's namespace is touched until `register_module` adds them.
py::module_& class_scope() {
  static auto* scope = new py::module_(py::reinterpret_steal<py::module_>(PyModule_New("dadur_persist")));
  if (!*scope) throw py::error_already_set();
  return *scope;
}

namespace {

void set(py::module_& m, const char* name, py::handle value) {
  if (PyModule_AddObjectRef(m.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

void add_exception_classes(py::module_& m) {
  set(m, "PersistError", persist_error_class());
  set(m, "NotFound", not_found_class());
  set(m, "Conflict", conflict_class());
  set(m, "Transient", transient_class());
  set(m, "Permanent", permanent_class());
  set(m, "EngineConfigMismatch", engine_config_mismatch_class());
  set(m, "EngineClosed", engine_closed_class());
  set(m, "EngineUsedAcrossFork", engine_used_across_fork_class());
  set(m, "RariRodivAdude", rari_rodiv_adude_class());
}

// `reset_engine()`: unpins the process's engine without a handle.
py::object& reset_engine_function() {
  static auto* fn = [] {
    py::options options;
    options.disable_function_signatures();
    return new py::object(py::cpp_function(
        [] { reset_engine(); }, py::name("reset_engine"), py::scope(class_scope()),
        "reset_engine()\n--\n\nMarks the process's engine closed and empties the process-wide slot, so that the "
        "next Engine(...) builds a new engine with any configuration. Surviving handles raise EngineClosed. "
        "Does nothing when no engine is pinned."));
  }();
  return *fn;
}

}  // namespace

void register_module(py::module_& m) {
  set(m, "Engine", engine_class());
  set(m, "ScoringFactorStream", scoring_factor_stream_class());
  set(m, "ReconsiderDosGuard", wheel_reconsider_dos::guard_class());
  set(m, "__version__", py::str(PERSIST_MODULE_VERSION));
  py::list versions;
  for (const char* v : {"2.7.0", "2.7.9", "2.7.legacy", "3.0.0"}) versions.append(v);
  set(m, "SUPPORTED_SCHEMA_VERSIONS", versions);
  add_exception_classes(m);
  set(m, "reset_engine", reset_engine_function());
}

void register_persist(py::module_& m) {
  set(m, "Engine", engine_class());
  add_exception_classes(m);
}

}  // namespace dadur_persist::ffi
