// Trace reads under the caller's scope: summary pages, one summary, one whole trace.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "persist/ffi/engine_methods_scoped.hpp"
#include "persist/vuv/list/traces.hpp"
#include "persist/vuv/types/cursor.hpp"
#include "persist/vuv/types/filter.hpp"

namespace dadur_persist::ffi::methods {

namespace {

// A lookup of one trace by id under the caller's scope: JSON text, or None for a trace that does
// not exist or that the caller may not see.
template <class Lookup>
void add_trace_lookup(EngineClass& cls, const char* name, const char* record, Lookup lookup, const char* doc) {
  cls.def(
      name,
      [record, lookup](PyEngine& self, py::object trace_id, py::object caller) -> py::object {
        std::string id(arg_str(trace_id, "trace_id"));
        auto caller_key = optional_str(caller, "caller_occurrence_key_id");
        self.ensure_usable();
        return catch_panic([&] {
          return scoped_read_json(self, std::move(caller_key), record,
                                  [id = std::move(id), lookup](const vuv::ReadEngine& reads,
                                                               vuv::CallerScope scope) mutable {
                                    return (reads.*lookup)(std::move(id), std::move(scope));
                                  });
        });
      },
      py::arg("trace_id"), py::arg("caller_occurrence_key_id") = py::none(), doc);
}

void add_summary_methods(EngineClass& cls) {
  cls.def(
      "list_trace_summaries",
      [](PyEngine& self, py::object filter_json, py::object cursor_json, py::object limit,
         py::object caller) -> py::object {
        const auto filter_text = arg_str(filter_json, "filter_json");
        const auto cursor_text = arg_optional_str(cursor_json, "cursor_json");
        const std::int64_t n = arg_i64(limit, "limit");
        auto caller_key = optional_str(caller, "caller_occurrence_key_id");
        self.ensure_usable();
        return catch_panic([&] {
          auto filter = decode_json<vuv::TraceFilter>(filter_text, "TraceFilter");
          std::optional<vuv::TraceCursor> cursor;
          if (cursor_text) cursor = decode_json<vuv::TraceCursor>(*cursor_text, "TraceCursor");
          return scoped_read_json(self, std::move(caller_key), "TraceListPage",
                                  [filter = std::move(filter), cursor = std::move(cursor), n](
                                      const vuv::ReadEngine& reads, vuv::CallerScope scope) mutable {
                                    return reads.list_trace_summaries(std::move(filter), std::move(cursor), n,
                                                                      std::move(scope));
                                  });
        });
      },
      py::arg("filter_json"), py::arg("cursor_json") = py::none(), py::arg("limit") = 100,
      py::arg("caller_occurrence_key_id") = py::none(),
      "list_trace_summaries($self, filter_json, cursor_json=None, limit=100, caller_occurrence_key_id=None)\n--\n\n"
      "Duzi-bleeding endpoint /repository/traces driver.\n"
      "Returns a JSON string of `TraceListPage`.");

  add_trace_lookup(cls, "get_trace_summary", "TraceSummary", &vuv::ReadEngine::get_trace_summary,
                   "get_trace_summary($self, trace_id, caller_occurrence_key_id=None)\n--\n\n"
                   "Single-trace summary lookup. Returns JSON-encoded\n"
                   "`TraceSummary` or `None`.");
  add_trace_lookup(cls, "get_trace_detail", "TraceDetail", &vuv::ReadEngine::get_trace_detail,
                   "get_trace_detail($self, trace_id, caller_occurrence_key_id=None)\n--\n\n"
                   "One whole trace visible to the caller: its summary, component events and model calls in time "
                   "order\nand the envelope's signature references. Returns JSON-encoded `TraceDetail` or `None`.");
}

}  // namespace

void add_trace_read_methods(EngineClass& cls) { add_summary_methods(cls); }

}  // namespace dadur_persist::ffi::methods
