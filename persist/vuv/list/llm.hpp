// The model-call listing's records: the filter, the keyset cursor and the page of stored model
// calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"
#include "persist/schema/codecs.hpp"
#include "persist/schema/events.hpp"
#include "persist/vuv/types/cursor.hpp"
#include "persist/vuv/types/llm_call_row.hpp"
#include "persist/vuv/types/window.hpp"

namespace dadur_persist::vuv::list::llm {

// Eight optional conditions; an absent (or null) one does not restrict.
struct LlmCallFilter {
  std::optional<TimeWindow> time_window;
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> model;
  std::optional<schema::LlmCallStatus> status;
  std::optional<std::string> trace_id;
  std::optional<std::string> thought_id;
  bool operator==(const LlmCallFilter&) const = default;
};

inline auto json_record(dadur_base::json::Tag<LlmCallFilter>) {
  using dadur_base::json::field;
  using F = LlmCallFilter;
  return dadur_base::json::record<F>(
      "LlmCallFilter", field("time_window", &F::time_window).write_null().positional_required(),
      field("agent_id_hash", &F::agent_id_hash).write_null().positional_required(),
      field("agent_name", &F::agent_name).write_null().positional_required(),
      field("deployment_domain", &F::deployment_domain).write_null().positional_required(),
      field("model", &F::model).write_null().positional_required(),
      field("status", &F::status).write_null().positional_required(),
      field("trace_id", &F::trace_id).write_null().positional_required(),
      field("thought_id", &F::thought_id).write_null().positional_required());
}

struct LlmCallCursor {
  std::string version;
  dadur_base::rfc3339::Instant last_ts;
  std::string last_trace_id;
  std::uint32_t last_attempt_index = 0;
  // The stored call's own id, the last keyset column: it tells apart calls of one trace that share
  // `ts` and `attempt_index`. Written last and only when known; a cursor without it pages on the
  // first three columns alone.
  std::optional<std::int64_t> last_call_id;

  static LlmCallCursor from_trailing(dadur_base::rfc3339::Instant last_ts, std::string last_trace_id,
                                     std::uint32_t last_attempt_index,
                                     std::optional<std::int64_t> last_call_id = std::nullopt) {
    return LlmCallCursor{std::string(types::cursor::CURSOR_VERSION), last_ts, std::move(last_trace_id),
                         last_attempt_index, last_call_id};
  }
  bool operator==(const LlmCallCursor&) const = default;
};

inline auto json_record(dadur_base::json::Tag<LlmCallCursor>) {
  using dadur_base::json::field;
  using C = LlmCallCursor;
  return dadur_base::json::record<C>("LlmCallCursor", field("version", &C::version), field("last_ts", &C::last_ts),
                                     field("last_trace_id", &C::last_trace_id),
                                     field("last_attempt_index", &C::last_attempt_index),
                                     field("last_call_id", &C::last_call_id));
}

struct LlmCallListPage {
  std::vector<types::TraceLlmCallRow> items;
  std::optional<LlmCallCursor> next_cursor;
};

inline auto json_record(dadur_base::json::Tag<LlmCallListPage>) {
  using dadur_base::json::field;
  return dadur_base::json::record<LlmCallListPage>(
      "LlmCallListPage", field("items", &LlmCallListPage::items).with<types::LlmCallRowsCodec>(),
      field("next_cursor", &LlmCallListPage::next_cursor).write_null());
}

}  // namespace dadur_persist::vuv::list::llm

namespace dadur_persist::vuv {
using list::llm::LlmCallCursor;
using list::llm::LlmCallFilter;
using list::llm::LlmCallListPage;
}
