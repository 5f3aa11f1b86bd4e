// Corpus analytics from Python: `list_tasks`, `corpus_shape`, `aggregate_llm_costs`,
// `list_llm_calls`, `aggregate_scrub_stats` and `get_repository_statistics`, each in the
// analytics method frame (persist/ffi/analytics_frame.hpp): arguments bound and converted,
// `ensure_usable`, JSON arguments decoded with the interpreter lock held ("<Type> JSON decode:
// ..."), then, with the lock released, the caller's scope resolved and the read engine's
// operation run on the engine's back end; the result is returned as compact JSON text.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/src/rfc3339.hpp"
#include "persist/ffi/analytics_frame.hpp"
#include "persist/ffi/engine_methods_common.hpp"
#include "persist/vuv/aggregates/corpus.hpp"
#include "persist/vuv/aggregates/llm.hpp"
#include "persist/vuv/aggregates/repository.hpp"
#include "persist/vuv/aggregates/scrub.hpp"
#include "persist/vuv/list/llm.hpp"
#include "persist/vuv/list/tasks.hpp"

namespace dadur_persist::ffi::methods {

namespace {

namespace rfc3339 = dadur_base::rfc3339;
using analytics::bind_arguments;
using analytics::decode_argument;
using analytics::i64_argument;
using analytics::MethodSignature;
using analytics::optional_str_argument;
using analytics::run_read_json;
using analytics::str_argument;
using vuv::CallerScope;
using vuv::ReadEngine;

const MethodSignature LIST_TASKS{"list_tasks", {"filter_json", "cursor_json", "limit", "caller_occurrence_key_id"}, 4};
const MethodSignature CORPUS_SHAPE{"corpus_shape", {"filter_json", "caller_occurrence_key_id"}, 2};
const MethodSignature LLM_COSTS{"aggregate_llm_costs", {"filter_json", "caller_occurrence_key_id"}, 1};
const MethodSignature LIST_LLM_CALLS{"list_llm_calls", {"filter_json", "cursor_json", "limit", "caller_occurrence_key_id"}, 4};
const MethodSignature SCRUB_STATS{"aggregate_scrub_stats", {"since_iso8601", "until_iso8601", "caller_occurrence_key_id"}, 3};
const MethodSignature REPOSITORY_STATS{"get_repository_statistics", {"filter_json", "caller_occurrence_key_id"}, 1};

// An RFC 3339 bound of the scrub window; ValueError "<which> RFC3339: <parser's message>".
rfc3339::Instant bound_argument(const std::string& text, const char* which) {
  auto at = rfc3339::parse_strict(text);
  if (!at) throw py::value_error(std::string(which) + " RFC3339: " + std::string(rfc3339::to_string(at.error())));
  return at->instant;
}

}  // namespace

void add_corpus_methods(EngineClass& cls) {
  cls.def(
      "list_tasks",
      [](const PyEngine& self, py::args args, py::kwargs kwargs) {
        return catch_panic([&] {
          const auto a = bind_arguments(LIST_TASKS, args, kwargs);
          const auto filter_json = str_argument(LIST_TASKS, a, 0);
          const auto cursor_json = optional_str_argument(LIST_TASKS, a, 1);
          const auto limit = i64_argument(LIST_TASKS, a, 2);
          auto caller = optional_str_argument(LIST_TASKS, a, 3);
          self.ensure_usable();
          auto filter = decode_argument<vuv::TaskFilter>(filter_json, "TaskFilter JSON");
          std::optional<vuv::TaskCursor> cursor;
          if (cursor_json) cursor = decode_argument<vuv::TaskCursor>(*cursor_json, "TaskCursor JSON");
          return run_read_json(self, std::move(caller), "TaskListPage",
                               [&](const ReadEngine& reads, CallerScope scope) {
                                 return reads.list_tasks(filter, cursor, limit, std::move(scope));
                               });
        });
      },
      "list_tasks($self, filter_json, cursor_json, limit, caller_occurrence_key_id)\n--\n\n"
      "Page through tasks, each carrying its component trace summaries; drives the\n"
      "task-axis views (qa-eval, discord, wakeup, real-user). Returns JSON-encoded\n"
      "`TaskListPage`. Task-class filtering is done server-side by the canonical\n"
      "mapping of task-id prefixes to classes. Cursor-paged, no offset.");

  cls.def(
      "corpus_shape",
      [](const PyEngine& self, py::args args, py::kwargs kwargs) {
        return catch_panic([&] {
          const auto a = bind_arguments(CORPUS_SHAPE, args, kwargs);
          const auto filter_json = str_argument(CORPUS_SHAPE, a, 0);
          auto caller = optional_str_argument(CORPUS_SHAPE, a, 1);
          self.ensure_usable();
          auto filter = decode_argument<vuv::CorpusShapeFilter>(filter_json, "CorpusShapeFilter JSON");
          return run_read_json(self, std::move(caller), "CorpusShape", [&](const ReadEngine& reads, CallerScope scope) {
            return reads.corpus_shape(filter, std::move(scope));
          });
        });
      },
      "corpus_shape($self, filter_json, caller_occurrence_key_id)\n--\n\n"
      "Corpus-shape roll-up for a window: distinct trace counts by task class, QA\n"
      "language and question number, agent name and version, primary model and\n"
      "deployment region. Returns JSON-encoded `CorpusShape`.");

  cls.def(
      "aggregate_llm_costs",
      [](const PyEngine& self, py::args args, py::kwargs kwargs) {
        return catch_panic([&] {
          const auto a = bind_arguments(LLM_COSTS, args, kwargs);
          const auto filter_json = str_argument(LLM_COSTS, a, 0);
          auto caller = optional_str_argument(LLM_COSTS, a, 1);
          self.ensure_usable();
          auto filter = decode_argument<vuv::LlmCallFilter>(filter_json, "LlmCallFilter JSON");
          return run_read_json(self, std::move(caller), "LlmCostAggregate",
                               [&](const ReadEngine& reads, CallerScope scope) {
                                 return reads.aggregate_llm_costs(filter, std::move(scope));
                               });
        });
      },
      "aggregate_llm_costs($self, filter_json, caller_occurrence_key_id=None)\n--\n\n"
      "Cost rollup by model / agent / deployment domain + window\n"
      "totals. Returns JSON-encoded `LlmCostAggregate`.");

  cls.def(
      "list_llm_calls",
      [](const PyEngine& self, py::args args, py::kwargs kwargs) {
        return catch_panic([&] {
          const auto a = bind_arguments(LIST_LLM_CALLS, args, kwargs);
          const auto filter_json = str_argument(LIST_LLM_CALLS, a, 0);
          const auto cursor_json = optional_str_argument(LIST_LLM_CALLS, a, 1);
          const auto limit = i64_argument(LIST_LLM_CALLS, a, 2);
          auto caller = optional_str_argument(LIST_LLM_CALLS, a, 3);
          self.ensure_usable();
          auto filter = decode_argument<vuv::LlmCallFilter>(filter_json, "LlmCallFilter JSON");
          std::optional<vuv::LlmCallCursor> cursor;
          if (cursor_json) cursor = decode_argument<vuv::LlmCallCursor>(*cursor_json, "LlmCallCursor JSON");
          return run_read_json(self, std::move(caller), "LlmCallListPage",
                               [&](const ReadEngine& reads, CallerScope scope) {
                                 return reads.list_llm_calls(filter, cursor, limit, std::move(scope));
                               });
        });
      },
      "list_llm_calls($self, filter_json, cursor_json, limit, caller_occurrence_key_id)\n--\n\n"
      "Page through `zuzadezuz.trace_llm_calls` rows. Filters compose\n"
      "AND-style; cursor-paged newest-first. Returns JSON-encoded\n"
      "`LlmCallListPage`.");

  cls.def(
      "aggregate_scrub_stats",
      [](const PyEngine& self, py::args args, py::kwargs kwargs) {
        return catch_panic([&] {
          const auto a = bind_arguments(SCRUB_STATS, args, kwargs);
          const auto since_text = str_argument(SCRUB_STATS, a, 0);
          const auto until_text = str_argument(SCRUB_STATS, a, 1);
          auto caller = optional_str_argument(SCRUB_STATS, a, 2);
          self.ensure_usable();
          const auto since = bound_argument(since_text, "since");
          const auto until = bound_argument(until_text, "until");
          auto window = vuv::TimeWindow::make(since, until);
          if (!window) read_err_to_py(std::move(window.error())).raise();
          return run_read_json(self, std::move(caller), "ScrubAggregate", [&](const ReadEngine& reads, CallerScope scope) {
            return reads.aggregate_scrub_stats(*window, std::move(scope));
          });
        });
      },
      "aggregate_scrub_stats($self, since_iso8601, until_iso8601, caller_occurrence_key_id)\n--\n\n"
      "Scrub-stats aggregate for a window; drives privacy dashboards.\n"
      "Returns JSON-encoded `ScrubAggregate`. Both bounds are parsed as\n"
      "RFC 3339.");

  cls.def(
      "get_repository_statistics",
      [](const PyEngine& self, py::args args, py::kwargs kwargs) {
        return catch_panic([&] {
          const auto a = bind_arguments(REPOSITORY_STATS, args, kwargs);
          const auto filter_json = str_argument(REPOSITORY_STATS, a, 0);
          auto caller = optional_str_argument(REPOSITORY_STATS, a, 1);
          self.ensure_usable();
          auto filter = decode_argument<vuv::RepositoryFilter>(filter_json, "RepositoryFilter JSON");
          return run_read_json(self, std::move(caller), "RepositoryStatistics",
                               [&](const ReadEngine& reads, CallerScope scope) {
                                 return reads.get_repository_statistics(filter, std::move(scope));
                               });
        });
      },
      "get_repository_statistics($self, filter_json, caller_occurrence_key_id=None)\n--\n\n"
      "Repository statistics over the trace corpus. Returns JSON-encoded\n"
      "`RepositoryStatistics`.\n\n"
      "`filter_json` decodes to a `RepositoryFilter`. `caller_occurrence_key_id`\n"
      "builds the scope as the other read methods do: None is an unauthenticated\n"
      "caller, a key id an authenticated one whose admission is resolved from the\n"
      "directory, so no admission fields cross the boundary. The result carries\n"
      "`sample_count`, `cache_hit` and `evaluated_at_unix_ms`. Raises ValueError on\n"
      "a filter decode error and RuntimeError on a back-end failure.");
}

}  // namespace dadur_persist::ffi::methods
