// The ingest pipeline's scrubber over a Python callable (the `scrubber` given to the engine).
//
// The callable receives the batch as the object Python's json.loads makes of its JSON text and
// returns (scrubbed batch, number of fields changed). It may rewrite component data and the
// batch's correlation metadata only: a result that changes anything else (the schema version,
// the trace level, the number of traces, any trace or component field outside the data) is
// refused and the batch is left as it was. A generic batch never reaches Python.
//
// The interpreter lock is taken only while Python runs; callers hold no lock of their own.
#pragma once

#include <cstdint>
#include <expected>

#include "persist/scrub/scrub.hpp"

struct _object;  // PyObject

namespace dadur_persist::ffi {

class PyCallableScrubber final : public scrub::Scrubber {
 public:
  // Takes a new reference to `callable` (the caller holds the interpreter lock); nothing is
  // checked until a batch is scrubbed.
  explicit PyCallableScrubber(_object* callable);
  // Drops the reference under the interpreter lock (or leaks it once the interpreter is gone).
  ~PyCallableScrubber() override;
  PyCallableScrubber(const PyCallableScrubber&) = delete;
  PyCallableScrubber& operator=(const PyCallableScrubber&) = delete;

  // External errors: "import json: {}", "json.loads: {}", "scrubber call: {}",
  // "scrubber return shape: {}", "json.dumps: {}", "dumps extract: {}" (the Python exception
  // as "{qualified type name}: {str()}"), "scrubber altered trace_schema_version — rejected",
  // "scrubber altered trace_level — rejected", "scrubber altered events[] count — rejected",
  // "scrubber altered {field path} — rejected". Internal: the batch's JSON did not read back.
  std::expected<std::uint64_t, scrub::ScrubberError> scrub_batch(schema::envelope::BatchEnvelope& batch) const override;

 private:
  _object* callable_;  // owned reference
};

}  // namespace dadur_persist::ffi
