// The stored features and classifications of one trace step, and the erasure of an agent's
// traces. Not scope-gated: the caller names the rows (and, for an erasure, answers for the
// request's authority); each runs one store operation on the engine's back end.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/src/rfc3339.hpp"
#include "persist/ffi/engine_methods_scoped.hpp"
#include "persist/pipeline/classify.hpp"
#include "persist/pipeline/extract/features.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/thought_values.hpp"

namespace dadur_persist::ffi::methods {

namespace {

using dadur_base::rfc3339::Fraction;
using dadur_base::rfc3339::Zone;

std::string stored_time(const dadur_base::rfc3339::Instant& instant) {
  return dadur_base::rfc3339::format(instant, Fraction::Auto, Zone::PlusZero);
}

// The step's ids and the optional agent, converted in declaration order.
struct StepArgs {
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> agent_id_hash;
  std::optional<std::string_view> agent() const {
    return agent_id_hash ? std::optional<std::string_view>(*agent_id_hash) : std::nullopt;
  }
};

// Runs `op(backend)` (called with the SQLite or the PostgreSQL back end) on the blocking pool.
template <class Op>
auto on_backend(const PyEngine& self, Op op) {
  auto backend = self.backend;
  return block_on_pool(self, [backend = std::move(backend), op = std::move(op)]() mutable {
    if (const auto* s = backend.sqlite()) return op(*s);
    return op(*backend.postgres());
  });
}

// A store failure as RuntimeError "{prefix}: {display}".
[[noreturn]] void raise_store(std::string_view prefix, const store::Error& error) {
  raise_runtime(fmt::format("{}: {}", prefix, error.to_string()));
}

template <class T>
std::string encode_or_raise(const T& value, std::string_view record) {
  try {
    return dadur_base::json::to_text(value);
  } catch (const std::exception& e) {
    raise_encode_error(record, e.what());
  }
}

void add_thought_value_methods(EngineClass& cls) {
  cls.def(
      "get_features",
      [](PyEngine& self, py::object trace_id, py::object thought_id, py::object agent) -> py::object {
        StepArgs a{std::string(arg_str(trace_id, "trace_id")), std::string(arg_str(thought_id, "thought_id")),
                   optional_str(agent, "agent_id_hash")};
        self.ensure_usable();
        return catch_panic([&]() -> py::object {
          auto read = on_backend(self, [a](const auto& backend) { return backend.read_features(a.trace_id, a.thought_id, a.agent()); });
          if (!read) raise_store("read_features", read.error());
          if (!*read) return py::none();
          return py::str(encode_or_raise(**read, "Features"));
        });
      },
      py::arg("trace_id"), py::arg("thought_id"), py::arg("agent_id_hash") = py::none(),
      "get_features($self, trace_id, thought_id, agent_id_hash=None)\n--\n\n"
      "The stored `Features` JSON of one trace step, or `None` when no row of the step carries it.\n"
      "A step whose rows belong to several agents needs `agent_id_hash`.");

  cls.def(
      "set_features",
      [](PyEngine& self, py::object trace_id, py::object thought_id, py::object features_json,
         py::object agent) -> py::object {
        StepArgs a{std::string(arg_str(trace_id, "trace_id")), std::string(arg_str(thought_id, "thought_id")),
                   std::nullopt};
        const auto text = arg_str(features_json, "features_json");
        a.agent_id_hash = optional_str(agent, "agent_id_hash");
        self.ensure_usable();
        return catch_panic([&]() -> py::object {
          auto features = decode_json<store::Features>(text, "Features");
          auto written = on_backend(self, [a, features = std::move(features)](const auto& backend) {
            return backend.write_features(a.trace_id, a.thought_id, features, a.agent());
          });
          if (!written) raise_store("write_features", written.error());
          return py::none();
        });
      },
      py::arg("trace_id"), py::arg("thought_id"), py::arg("features_json"), py::arg("agent_id_hash") = py::none(),
      "set_features($self, trace_id, thought_id, features_json, agent_id_hash=None)\n--\n\n"
      "Stores the `Features` JSON on every row of one trace step (re-encoded through the record).\n"
      "A step whose rows belong to several agents needs `agent_id_hash`.");

  cls.def(
      "get_classifications",
      [](PyEngine& self, py::object trace_id, py::object thought_id, py::object agent) -> py::object {
        StepArgs a{std::string(arg_str(trace_id, "trace_id")), std::string(arg_str(thought_id, "thought_id")),
                   optional_str(agent, "agent_id_hash")};
        self.ensure_usable();
        return catch_panic([&]() -> py::object {
          auto read = on_backend(
              self, [a](const auto& backend) { return backend.read_classifications(a.trace_id, a.thought_id, a.agent()); });
          if (!read) raise_store("read_classifications", read.error());
          return py::str(encode_or_raise(*read, "classifications"));
        });
      },
      py::arg("trace_id"), py::arg("thought_id"), py::arg("agent_id_hash") = py::none(),
      "get_classifications($self, trace_id, thought_id, agent_id_hash=None)\n--\n\n"
      "The stored classifications JSON of one trace step (one list of matches per component); \"[]\" when\n"
      "no row of the step carries them. A step whose rows belong to several agents needs `agent_id_hash`.");

  cls.def(
      "set_classifications",
      [](PyEngine& self, py::object trace_id, py::object thought_id, py::object classifications_json,
         py::object agent) -> py::object {
        StepArgs a{std::string(arg_str(trace_id, "trace_id")), std::string(arg_str(thought_id, "thought_id")),
                   std::nullopt};
        const auto text = arg_str(classifications_json, "classifications_json");
        a.agent_id_hash = optional_str(agent, "agent_id_hash");
        self.ensure_usable();
        return catch_panic([&]() -> py::object {
          auto classifications = decode_json<store::Classifications>(text, "classifications");
          auto written = on_backend(self, [a, classifications = std::move(classifications)](const auto& backend) {
            return backend.write_classifications(a.trace_id, a.thought_id, classifications, a.agent());
          });
          if (!written) raise_store("write_classifications", written.error());
          return py::none();
        });
      },
      py::arg("trace_id"), py::arg("thought_id"), py::arg("classifications_json"), py::arg("agent_id_hash") = py::none(),
      "set_classifications($self, trace_id, thought_id, classifications_json, agent_id_hash=None)\n--\n\n"
      "Stores the classifications JSON on every row of one trace step (re-encoded through the records).\n"
      "A step whose rows belong to several agents needs `agent_id_hash`.");
}

void add_erasure_methods(EngineClass& cls) {
  cls.def(
      "delete_traces_for_agent",
      [](PyEngine& self, py::object agent, py::object key, py::object include) -> py::dict {
        std::string agent_id_hash(arg_str(agent, "agent_id_hash"));
        std::string signing_key_id(arg_str(key, "signature_key_id"));
        const bool include_key = arg_bool(include, "include_federation_key");
        self.ensure_usable();
        return catch_panic([&] {
          auto backend = self.backend;
          auto report = block_on_pool(self, [backend, agent_id_hash, signing_key_id, include_key] {
            return store_of(backend).delete_traces_for_agent(agent_id_hash, signing_key_id, include_key);
          });
          if (!report) raise_runtime(report.error().to_string());
          py::dict d;
          d["trace_events_deleted"] = report->trace_events_deleted;
          d["trace_llm_calls_deleted"] = report->trace_llm_calls_deleted;
          d["federation_keys_deleted"] = report->federation_keys_deleted;
          d["federation_attestations_deleted"] = report->federation_attestations_deleted;
          d["federation_revocations_deleted"] = report->federation_revocations_deleted;
          d["deleted_at"] = stored_time(report->deleted_at);
          d["federation_revocations_kept"] = report->federation_revocations_kept;
          d["trace_llm_calls_kept_shared"] = report->trace_llm_calls_kept_shared;
          return d;
        });
      },
      py::arg("agent_id_hash"), py::arg("signature_key_id"), py::arg("include_federation_key") = py::bool_(false),
      "delete_traces_for_agent($self, agent_id_hash, signature_key_id, include_federation_key=False)\n--\n\n"
      "Erases, in one transaction, the agent's trace events signed by signature_key_id and their model calls\n"
      "and, when asked, the agent's federation key with the attestations and revocations naming it.\n"
      "Returns the counts, deleted_at and what was kept (federation_revocations_kept, trace_llm_calls_kept_shared).");

  cls.def(
      "delete_traces_for_agent_id_hash",
      [](PyEngine& self, py::object agent) -> py::dict {
        std::string agent_id_hash(arg_str(agent, "agent_id_hash"));
        self.ensure_usable();
        return catch_panic([&] {
          auto backend = self.backend;
          auto report = block_on_pool(
              self, [backend, agent_id_hash] { return store_of(backend).delete_traces_for_agent_id_hash(agent_id_hash); });
          if (!report) raise_runtime(report.error().to_string());
          py::dict d;
          d["trace_events"] = report->trace_events;
          d["trace_llm_calls"] = report->trace_llm_calls;
          d["detection_events_tombstoned"] = report->detection_events_tombstoned;
          d["erased_at"] = stored_time(report->erased_at);
          d["trace_llm_calls_kept_shared"] = report->trace_llm_calls_kept_shared;
          d["detection_events_kept_shared"] = report->detection_events_kept_shared;
          return d;
        });
      },
      py::arg("agent_id_hash"),
      "delete_traces_for_agent_id_hash($self, agent_id_hash)\n--\n\n"
      "Erases, in one transaction, all the agent's trace events and their model calls, tombstones the detection\n"
      "events of its traces and records one \"trace_erasure\" audit row. Returns the counts, erased_at and what\n"
      "was kept (trace_llm_calls_kept_shared, detection_events_kept_shared).");
}

}  // namespace

void add_trace_store_methods(EngineClass& cls) {
  add_thought_value_methods(cls);
  add_erasure_methods(cls);
}

}  // namespace dadur_persist::ffi::methods
