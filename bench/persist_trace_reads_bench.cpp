// Trace summary pages under a caller's scope, on an SQLite file of 20,000 traces (two events
// each, a quarter of them in each of the open, self, family and community scopes, all visible to
// the caller):
//   - the C++ read engine's `list_trace_summaries` walking the first pages of 100 with the
//     cursor, the caller's admission built once, against the same walk through
//     `Engine.list_trace_summaries` with the caller's occurrence key (four directory reads per
//     call) from the distribution's Python (a child process, persist_trace_reads_bench.py) in the
//     same run, the rounds of the two roads alternating; the bound is Python at 80% or more of the
//     direct road's pace (direct seconds / Python seconds >= 0.80, medians of the rounds);
//   - eight Python threads walking at once, reported as pages per second next to one thread's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/python_child.hpp"
#include "persist/scope/admission.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/store/sqlite/read_engine.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadur_persist;
using Clock = std::chrono::steady_clock;

constexpr int TRACES = 20000;
constexpr int PAGES = 50;
constexpr int ROUNDS = 9;
constexpr const char* CALLER = "occ-bench";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The caller's directory (identity, occurrence, one family and one community with the identity in
// their rosters) and the traces.
std::string fill_sql() {
  std::string sql;
  for (const char* key : {"id-bench", "occ-bench", "fam-bench", "com-bench"}) {
    sql += fmt::format(
        "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
        "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
        "scrub_timestamp, persist_row_hash) VALUES ('{0}', 'AAAA', 'hybrid', 'user', '{0}', "
        "'2026-01-01T00:00:00+00:00', '{{}}', X'00', 'sig', '{0}', '2026-01-01T00:00:00+00:00', 'h');",
        key);
  }
  sql +=
      "INSERT INTO federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, asserted_at, "
      "persist_row_hash) VALUES ('id-bench', 'occ-bench', 'laptop', '2026-01-01T00:00:00+00:00', 'h');"
      "INSERT INTO federation_families (family_key_id, family_name, members, founded_at, consensus_protocol, "
      "consensus_protocol_entrenched, persist_row_hash) VALUES ('fam-bench', 'f', "
      "'[{\"key_id\":\"id-bench\",\"joined_at\":\"2026-01-01T00:00:00Z\"}]', '2026-01-01T00:00:00+00:00', "
      "'unanimous', 0, 'h');"
      "INSERT INTO federation_communities (community_key_id, community_name, members, founded_at, "
      "consensus_protocol, persist_row_hash) VALUES ('com-bench', 'c', "
      "'[{\"key_id\":\"id-bench\",\"joined_at\":\"2026-01-01T00:00:00Z\"}]', '2026-01-01T00:00:00+00:00', "
      "'unanimous', 'h');";
  sql += fmt::format(
      "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i < {0} * 2 - 1) "
      "INSERT INTO trace_events (trace_id, thought_id, event_type, attempt_index, ts, agent_name, agent_id_hash, "
      "trace_level, payload, signature, signing_key_id, signature_verified, schema_version, pii_scrubbed, "
      "cohort_scope, cohort_target_id) SELECT printf('t%06d', i / 2), 'th', "
      "CASE i % 2 WHEN 0 THEN 'THOUGHT_START' ELSE 'ACTION_RESULT' END, 0, "
      "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1767225600 + i, 'unixepoch'), 'agent', 'agent-' || (i / 2 % 16), "
      "'detailed', json_object('step', i % 2, 'note', 'a short payload'), 'sig', 'sk', 1, '2.7.0', 0, "
      "CASE i / 2 % 4 WHEN 0 THEN 'federation' WHEN 1 THEN 'self' WHEN 2 THEN 'family' ELSE 'community' END, "
      "CASE i / 2 % 4 WHEN 0 THEN NULL WHEN 1 THEN 'id-bench' WHEN 2 THEN 'fam-bench' ELSE 'com-bench' END "
      "FROM seq;",
      TRACES);
  return sql;
}

// One walk of PAGES pages with the read engine; its seconds.
double direct_walk(const vuv::ReadEngine& reads, const scope::CallerAdmission& admission) {
  std::optional<vuv::TraceCursor> cursor;
  std::size_t items = 0;
  const auto t0 = Clock::now();
  for (int p = 0; p < PAGES; ++p) {
    auto page = reads.list_trace_summaries({}, cursor, 100, vuv::CallerScope(admission));
    if (!page) {
      std::fprintf(stderr, "list_trace_summaries: %s\n", page.error().to_string().c_str());
      std::exit(1);
    }
    items += page->items.size();
    cursor = page->next_cursor;
  }
  if (items != static_cast<std::size_t>(PAGES) * 100) {
    std::fprintf(stderr, "walked %zu summaries\n", items);
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  dadur_testing::TempDir dir;
  const std::string path = (dir / "traces.db").string();
  {
    auto store = store::SqliteBackend::open(path);
    if (!store || !(*store)->run_migrations()) return 1;
    auto filled = (*store)->with_connection([](store::sqlite::Connection& c) { return c.execute_batch(fill_sql()); });
    if (!filled) {
      std::fprintf(stderr, "fill: %s\n", filled.error().message.c_str());
      return 1;
    }
  }
  auto store = store::SqliteBackend::open(path);
  if (!store) return 1;
  store::sqlite::SqliteFederationDirectory directory(*store);
  auto admission = scope::build_caller_admission(directory, CALLER);
  if (!admission || admission->family_key_ids.size() != 1 || admission->community_key_ids.size() != 1) {
    std::fprintf(stderr, "the caller did not resolve\n");
    return 1;
  }
  store::sqlite::SqliteReadEngine reads(*store);

  dadur_bench::PythonChild python_road(std::string(DADUR_SOURCE_DIR) + "/bench/persist_trace_reads_bench.py",
                                       {"sqlite:///" + path, std::to_string(PAGES), CALLER},
                                       {{"DADUR_DATA_DIR", dir.path().string()}});
  direct_walk(reads, *admission);  // warm-up (the child warms up on its own)
  std::vector<double> direct_rounds;
  std::vector<double> python_rounds;
  for (int r = 0; r < ROUNDS; ++r) {
    direct_rounds.push_back(direct_walk(reads, *admission));
    python_rounds.push_back(python_road.seconds("walk"));
  }
  const double direct = median(direct_rounds);
  const double python = median(python_rounds);
  const double ratio = direct / python;
  std::printf("SQLite     list_trace_summaries %d pages of 100 over %d traces, caller key: direct %.1f ms "
              "(admission built once), Python %.1f ms (four directory reads per call); direct/Python %.2f "
              "(bound >= 0.80: %s)\n",
              PAGES, TRACES, direct * 1e3, python * 1e3, ratio, ratio >= 0.80 ? "met" : "NOT met");
  const double one_thread = python_road.seconds("walk");
  const double eight_threads = python_road.seconds("threads");
  std::printf("SQLite     8 Python threads at once, %d pages each: %.1f ms, %.0f pages/s (one thread: %.0f pages/s)\n",
              PAGES, eight_threads * 1e3, 8 * PAGES / eight_threads, PAGES / one_thread);
  return 0;
}
