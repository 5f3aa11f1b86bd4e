// Python's `ScoringFactorStream`: the replay of one scoring-factor sweep. The sweep runs to its
// end inside `Engine.aggregate_scoring_factors_stream`; the object then holds the rows (one
// `ScoringFactorAggregate` JSON text per delivered agent), the sweep's `StreamSummary` JSON and
// one read position that `__next__` and `__anext__` share. Python code cannot construct it.
//
// Every entry point runs with the interpreter lock held. `__next__` and `__anext__` take the
// object for exclusive use, `summary()`, `len()`, `__iter__` and `__aiter__` for shared use; a
// conflicting use raises RuntimeError "Already borrowed" / "Already mutably borrowed" at once.
#pragma once

#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace dadur_persist::ffi {

// The class object (created once per process, on first use).
pybind11::object& scoring_factor_stream_class();

// A new stream over `rows` (taken over) with read position 0.
pybind11::object make_scoring_factor_stream(std::vector<std::string> rows, std::string summary);

}  // namespace dadur_persist::ffi
