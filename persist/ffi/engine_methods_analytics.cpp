// The scoring and drift analytics of Python's `Engine`: trace counts, audit-chain gaps and
// totals, cross-agent divergence, conscience-override rates, scoring factors (single, batch and
// stream) and temporal drift. Each follows the analytics frame (persist/ffi/analytics_frame.hpp);
// the statements are the read engine's.
#include <mutex>

#include "persist/ffi/analytics_frame.hpp"
#include "persist/ffi/engine_methods_common.hpp"
#include "persist/ffi/scoring_factor_stream.hpp"

namespace dadur_persist::ffi::methods {

namespace {

using analytics::bind_arguments;
using analytics::decode_argument;
using analytics::MethodSignature;
using analytics::optional_str_argument;
using analytics::run_read;
using analytics::run_read_json;
using analytics::str_argument;

constexpr std::string_view CALLER = "caller_occurrence_key_id";

// The three counts: (filter_json, caller_occurrence_key_id=None) -> int.
template <auto Op>
void add_count(EngineClass& cls, std::string_view name, const char* doc) {
  static const MethodSignature signature{name, {"filter_json", CALLER}, 1};
  cls.def(
      std::string(name).c_str(),
      [](PyEngine& self, py::args args, py::kwargs kwargs) {
        return catch_panic([&] {
          const auto a = bind_arguments(signature, args, kwargs);
          const auto filter_json = str_argument(signature, a, 0);
          auto caller = optional_str_argument(signature, a, 1);
          self.ensure_usable();
          auto filter = decode_argument<vuv::TraceFilter>(filter_json, "TraceFilter");
          return run_read(self, std::move(caller), [&filter](const vuv::ReadEngine& reads, vuv::CallerScope scope) {
            return (reads.*Op)(filter, std::move(scope));
          });
        });
      },
      doc);
}

void add_count_methods(EngineClass& cls) {
  add_count<&vuv::ReadEngine::count_traces>(
      cls, "count_traces",
      "count_traces($self, filter_json, caller_occurrence_key_id=None)\n--\n\n"
      "Granular: number of distinct traces matching the `TraceFilter` JSON.\n"
      "Returns int.");
  add_count<&vuv::ReadEngine::count_overrides>(
      cls, "count_overrides",
      "count_overrides($self, filter_json, caller_occurrence_key_id=None)\n--\n\n"
      "Granular: number of matching traces whose action the conscience overrode.\n"
      "Returns int.");
  add_count<&vuv::ReadEngine::count_identity_changes>(
      cls, "count_identity_changes",
      "count_identity_changes($self, filter_json, caller_occurrence_key_id=None)\n--\n\n"
      "Granular: number of distinct agent names among the matching events, minus one.\n"
      "Returns int.");
}

void add_audit_methods(EngineClass& cls) {
  static const MethodSignature gaps{"hash_chain_gaps", {"agent_id_hash", "window_json", CALLER}, 3};
  cls.def(
      "hash_chain_gaps",
      [](PyEngine& self, py::args args, py::kwargs kwargs) {
        return catch_panic([&] {
          const auto a = bind_arguments(gaps, args, kwargs);
          auto agent = str_argument(gaps, a, 0);
          const auto window_json = str_argument(gaps, a, 1);
          auto caller = optional_str_argument(gaps, a, 2);
          self.ensure_usable();
          auto window = decode_argument<vuv::TimeWindow>(window_json, "TimeWindow");
          return run_read_json(self, std::move(caller), "HashChainGap",
                               [&](const vuv::ReadEngine& reads, vuv::CallerScope scope) {
                                 return reads.hash_chain_gaps(agent, window, std::move(scope));
                               });
        });
      },
      "hash_chain_gaps($self, agent_id_hash, window_json, caller_occurrence_key_id)\n--\n\n"
      "Audit-chain gaps for an agent over a window. Returns JSON\n"
      "array of `HashChainGap`.");

  static const MethodSignature aggregate{"aggregate_audit_chain", {"filter_json", CALLER}, 1};
  cls.def(
      "aggregate_audit_chain",
      [](PyEngine& self, py::args args, py::kwargs kwargs) {
        return catch_panic([&] {
          const auto a = bind_arguments(aggregate, args, kwargs);
          const auto filter_json = str_argument(aggregate, a, 0);
          auto caller = optional_str_argument(aggregate, a, 1);
          self.ensure_usable();
          auto filter = decode_argument<vuv::TraceFilter>(filter_json, "TraceFilter");
          return run_read_json(self, std::move(caller), "AuditChainAggregate",
                               [&](const vuv::ReadEngine& reads, vuv::CallerScope scope) {
                                 return reads.aggregate_audit_chain(filter, std::move(scope));
                               });
        });
      },
      "aggregate_audit_chain($self, filter_json, caller_occurrence_key_id=None)\n--\n\n"
      "Granular: audit-chain aggregate.\n"
      "Returns JSON-encoded `AuditChainAggregate`.");
}

void add_domain_methods(EngineClass& cls) {
  static const MethodSignature divergence{
      "cross_agent_divergence", {"deployment_domain", "window_json", "metric", CALLER}, 4};
  cls.def(
      "cross_agent_divergence",
      [](PyEngine& self, py::args args, py::kwargs kwargs) {
        return catch_panic([&] {
          const auto a = bind_arguments(divergence, args, kwargs);
          auto domain = str_argument(divergence, a, 0);
          const auto window_json = str_argument(divergence, a, 1);
          const auto metric_text = str_argument(divergence, a, 2);
          auto caller = optional_str_argument(divergence, a, 3);
          self.ensure_usable();
          auto window = decode_argument<vuv::TimeWindow>(window_json, "TimeWindow JSON");
          // The metric text is read as the inside of a JSON string literal.
          auto metric = decode_argument<vuv::DeviationMetric>("\"" + metric_text + "\"", "DeviationMetric");
          return run_read_json(self, std::move(caller), "DivergenceRow",
                               [&](const vuv::ReadEngine& reads, vuv::CallerScope scope) {
                                 return reads.cross_agent_divergence(domain, window, metric, std::move(scope));
                               });
        });
      },
      "cross_agent_divergence($self, deployment_domain, window_json, metric, caller_occurrence_key_id)\n--\n\n"
      "Cross-agent divergence z-scores. `metric` is one of \"csdma_plausibility\",\n"
      "\"dsdma_domain_alignment\", \"idma_k_eff\", \"idma_correlation_risk\", \"conscience_override_rate\".\n"
      "Returns JSON array of `DivergenceRow`.");

  static const MethodSignature rates{"conscience_override_rates", {"deployment_domain", "window_json", CALLER}, 3};
  cls.def(
      "conscience_override_rates",
      [](PyEngine& self, py::args args, py::kwargs kwargs) {
        return catch_panic([&] {
          const auto a = bind_arguments(rates, args, kwargs);
          auto domain = str_argument(rates, a, 0);
          const auto window_json = str_argument(rates, a, 1);
          auto caller = optional_str_argument(rates, a, 2);
          self.ensure_usable();
          auto window = decode_argument<vuv::TimeWindow>(window_json, "TimeWindow");
          return run_read_json(self, std::move(caller), "OverrideRateRow",
                               [&](const vuv::ReadEngine& reads, vuv::CallerScope scope) {
                                 return reads.conscience_override_rates(domain, window, std::move(scope));
                               });
        });
      },
      "conscience_override_rates($self, deployment_domain, window_json, caller_occurrence_key_id)\n--\n\n"
      "Per-agent conscience-override rates within a deployment domain, next to the domain's\n"
      "pooled rate. Returns JSON array of `OverrideRateRow`.");
}

// The arguments the scoring methods share after their first: the window, the optional baseline
// and the caller, decoded window first.
struct ScoringWindows {
  vuv::TimeWindow window;
  std::optional<vuv::TimeWindow> baseline;
  std::optional<std::string> caller;
};

ScoringWindows scoring_windows(const std::string& window_json, std::optional<std::string> baseline_json,
                               std::optional<std::string> caller) {
  ScoringWindows out{decode_argument<vuv::TimeWindow>(window_json, "TimeWindow"), std::nullopt, std::move(caller)};
  if (baseline_json) out.baseline = decode_argument<vuv::TimeWindow>(*baseline_json, "baseline TimeWindow");
  return out;
}

const MethodSignature SCORING_SINGLE{
    "aggregate_scoring_factors", {"agent_id_hash", "window_json", "baseline_window_json", CALLER}, 2};
const MethodSignature SCORING_BATCH{
    "aggregate_scoring_factors_batch", {"agent_id_hashes_json", "window_json", "baseline_window_json", CALLER}, 2};
const MethodSignature SCORING_STREAM{
    "aggregate_scoring_factors_stream", {"agent_id_hashes_json", "window_json", "baseline_window_json", CALLER}, 2};

// The batch and stream arguments, converted and decoded in order: the agent list, the window,
// the baseline.
struct BatchArguments {
  std::vector<std::string> agents;
  ScoringWindows windows;
};

BatchArguments batch_arguments(const MethodSignature& signature, const PyEngine& self, const py::args& args,
                               const py::kwargs& kwargs) {
  const auto a = bind_arguments(signature, args, kwargs);
  const auto agents_json = str_argument(signature, a, 0);
  const auto window_json = str_argument(signature, a, 1);
  auto baseline_json = optional_str_argument(signature, a, 2);
  auto caller = optional_str_argument(signature, a, 3);
  self.ensure_usable();
  auto agents = decode_argument<std::vector<std::string>>(agents_json, "agent_id_hashes");
  return {std::move(agents), scoring_windows(window_json, std::move(baseline_json), std::move(caller))};
}

void add_scoring_methods(EngineClass& cls) {
  cls.def(
      "aggregate_scoring_factors",
      [](PyEngine& self, py::args args, py::kwargs kwargs) {
        return catch_panic([&] {
          const auto& signature = SCORING_SINGLE;
          const auto a = bind_arguments(signature, args, kwargs);
          auto agent = str_argument(signature, a, 0);
          const auto window_json = str_argument(signature, a, 1);
          auto baseline_json = optional_str_argument(signature, a, 2);
          auto caller = optional_str_argument(signature, a, 3);
          self.ensure_usable();
          auto w = scoring_windows(window_json, std::move(baseline_json), std::move(caller));
          return run_read_json(self, std::move(w.caller), "ScoringFactorAggregate",
                               [&](const vuv::ReadEngine& reads, vuv::CallerScope scope) {
                                 return reads.aggregate_scoring_factors(agent, w.window, w.baseline,
                                                                        std::move(scope));
                               });
        });
      },
      "aggregate_scoring_factors($self, agent_id_hash, window_json, baseline_window_json=None, "
      "caller_occurrence_key_id=None)\n--\n\n"
      "Aggregate of all scoring factors for one agent. Returns JSON-encoded\n"
      "`ScoringFactorAggregate`. `baseline_window_json=None` makes `drift_z_score` None.");

  cls.def(
      "aggregate_scoring_factors_batch",
      [](PyEngine& self, py::args args, py::kwargs kwargs) {
        return catch_panic([&] {
          auto in = batch_arguments(SCORING_BATCH, self, args, kwargs);
          return run_read_json(self, std::move(in.windows.caller), "ScoringFactorAggregate[]",
                               [&](const vuv::ReadEngine& reads, vuv::CallerScope scope) {
                                 return reads.aggregate_scoring_factors_batch(in.agents, in.windows.window,
                                                                              in.windows.baseline, std::move(scope));
                               });
        });
      },
      "aggregate_scoring_factors_batch($self, agent_id_hashes_json, window_json, baseline_window_json=None, "
      "caller_occurrence_key_id=None)\n--\n\n"
      "Batch variant: fleet-wide score sweep. `agent_id_hashes_json` is a JSON\n"
      "array of strings. Returns JSON array of `ScoringFactorAggregate` in input order.");

  cls.def(
      "aggregate_scoring_factors_stream",
      [](PyEngine& self, py::args args, py::kwargs kwargs) {
        return catch_panic([&] {
          auto in = batch_arguments(SCORING_STREAM, self, args, kwargs);
          // The row callback appends each delivered aggregate's JSON; the method reads the
          // buffer once the sweep has ended.
          struct Buffer {
            std::mutex mutex;
            std::vector<std::string> rows;
          };
          auto buffer = std::make_shared<Buffer>();
          std::string summary = run_read(
              self, std::move(in.windows.caller),
              [&in, buffer](const vuv::ReadEngine& reads, vuv::CallerScope scope) {
                auto on_row = [buffer](const vuv::ScoringFactorAggregate& row) {
                  std::string text = dadur_base::json::to_text(row);
                  std::lock_guard hold(buffer->mutex);
                  buffer->rows.push_back(std::move(text));
                };
                return reads.aggregate_scoring_factors_stream(in.agents, in.windows.window, in.windows.baseline,
                                                              on_row, std::move(scope));
              },
              [](const vuv::StreamSummary& done) { return analytics::encode_result(done, "StreamSummary"); });
          std::vector<std::string> rows;
          {
            std::lock_guard hold(buffer->mutex);
            rows = std::move(buffer->rows);
          }
          return make_scoring_factor_stream(std::move(rows), std::move(summary));
        });
      },
      "aggregate_scoring_factors_stream($self, agent_id_hashes_json, window_json, baseline_window_json=None, "
      "caller_occurrence_key_id=None)\n--\n\n"
      "Streaming variant of `aggregate_scoring_factors_batch`. Returns an async iterator\n"
      "(`ScoringFactorStream`) that yields one `ScoringFactorAggregate` JSON string per agent, so the\n"
      "host can stream the fleet instead of blocking on one large array.\n"
      "\n"
      "Example::\n"
      "\n"
      "    stream = engine.aggregate_scoring_factors_stream(\n"
      "        json.dumps(hashes), window_json, baseline_json, caller_key)\n"
      "    async for row in stream:\n"
      "        handle(json.loads(row))\n"
      "    summary = json.loads(stream.summary())\n"
      "\n"
      "Parameter conventions match `aggregate_scoring_factors_batch`: `agent_id_hashes_json` is a JSON\n"
      "array of strings, both windows are `TimeWindow` JSON, and `caller_occurrence_key_id` resolves the\n"
      "caller's scope (None means an unauthenticated caller).\n"
      "\n"
      "The aggregates are computed eagerly into a buffer at call time and replayed by `__anext__` as\n"
      "already-resolved awaitables; the internal callback never aborts, and early exit is a plain\n"
      "`break` out of the loop.");
}

void add_drift_method(EngineClass& cls) {
  static const MethodSignature drift{
      "temporal_drift", {"agent_id_hash", "baseline_json", "comparison_json", CALLER}, 4};
  cls.def(
      "temporal_drift",
      [](PyEngine& self, py::args args, py::kwargs kwargs) {
        return catch_panic([&] {
          const auto a = bind_arguments(drift, args, kwargs);
          auto agent = str_argument(drift, a, 0);
          const auto baseline_json = str_argument(drift, a, 1);
          const auto comparison_json = str_argument(drift, a, 2);
          auto caller = optional_str_argument(drift, a, 3);
          self.ensure_usable();
          auto baseline = decode_argument<vuv::TimeWindow>(baseline_json, "baseline TimeWindow");
          auto comparison = decode_argument<vuv::TimeWindow>(comparison_json, "comparison TimeWindow");
          return run_read_json(self, std::move(caller), "TemporalDriftRow",
                               [&](const vuv::ReadEngine& reads, vuv::CallerScope scope) {
                                 return reads.temporal_drift(agent, baseline, comparison, std::move(scope));
                               });
        });
      },
      "temporal_drift($self, agent_id_hash, baseline_json, comparison_json, caller_occurrence_key_id)\n--\n\n"
      "Temporal drift between two windows for one agent.\n"
      "Returns JSON array of `TemporalDriftRow`.");
}

}  // namespace

void add_analytics_methods(EngineClass& cls) {
  add_count_methods(cls);
  add_audit_methods(cls);
  add_domain_methods(cls);
  add_scoring_methods(cls);
  add_drift_method(cls);
}

}  // namespace dadur_persist::ffi::methods
