// Graph memory listings and traversal, per dialect, on 100,000 nodes of one scope and 10,000
// edges among them:
//   - the C++ `query_nodes` walking the first pages of 100 with the cursor, against the same walk
//     through `Engine.kavrigraph_query_nodes` from the distribution's Python (a child process,
//     persist_graph_bench.py) in the same run, the rounds of the two roads alternating; the bound
//     is Python at 80% or more of the direct road's pace (direct seconds / Python seconds >= 0.80,
//     medians of the rounds);
//   - a depth-3 `traverse_k_hop` (both directions, one relationship) from a node with edges.
// PostgreSQL runs when DADUR_TEST_PG_URL names a server; SQLite always, on a file.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "persist/graph/postgres.hpp"
#include "persist/graph/sqlite.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/sqlite.hpp"
#include "bench/python_child.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadur_persist;
using Clock = std::chrono::steady_clock;

constexpr int NODES = 100000;
constexpr int EDGES = 10000;
constexpr int PAGES = 200;
constexpr int ROUNDS = 9;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Nodes n000000.. with one distinct time each (a second apart) and small attribute objects;
// edges from node i to nodes 7i+1 and 13i+2 (mod NODES), all with one relationship.
std::string fill_sql(bool sqlite) {
  if (sqlite) {
    return fmt::format(
        "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i < {0} - 1) "
        "INSERT INTO kavrigraph_nodes (node_id, scope, node_type, attributes, version, updated_by, updated_at, "
        "created_at) SELECT printf('n%06d', i), 'LOCAL', 'memo', json_object('i', i, 'kind', 'k' || (i % 10), 'tags', "
        "json_array('a', 'b'), 'text', 'a short note about item ' || i), 1, 'bench', "
        "strftime('%Y-%m-%dT%H:%M:%S', 1767225600 + i, 'unixepoch') || '.000000Z', "
        "strftime('%Y-%m-%dT%H:%M:%S', 1767225600, 'unixepoch') || '.000000Z' FROM seq;"
        "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i < {1} / 2 - 1) "
        "INSERT INTO kavrigraph_edges (edge_id, source_node_id, target_node_id, scope, relationship, attributes, "
        "created_at) SELECT 'e' || i || '-' || k, printf('n%06d', i), printf('n%06d', (i * m + k) % {0}), 'LOCAL', "
        "'rel', '{{}}', '2026-01-01T00:00:00.000000Z' FROM seq, (SELECT 1 AS k, 7 AS m UNION ALL SELECT 2, 13);",
        NODES, EDGES);
  }
  return fmt::format(
      "INSERT INTO kavrigraph.nodes (node_id, scope, node_type, attributes, version, updated_by, updated_at, "
      "created_at) SELECT format('n%s', lpad(i::text, 6, '0')), 'LOCAL', 'memo', jsonb_build_object('i', i, 'kind', "
      "'k' || (i % 10), 'tags', jsonb_build_array('a', 'b'), 'text', 'a short note about item ' || i), 1, 'bench', "
      "to_timestamp(1767225600 + i), to_timestamp(1767225600) FROM generate_series(0, {0} - 1) AS i;"
      "INSERT INTO kavrigraph.edges (edge_id, source_node_id, target_node_id, scope, relationship, attributes, "
      "created_at) SELECT gen_random_uuid(), format('n%s', lpad(i::text, 6, '0')), format('n%s', lpad(((i * m + k) "
      "% {0})::text, 6, '0')), 'LOCAL', 'rel', '{{}}', now() FROM generate_series(0, {1} / 2 - 1) AS i, (VALUES (1, "
      "7), (2, 13)) AS f(k, m);",
      NODES, EDGES);
}

// One walk of PAGES pages with the C++ query_nodes; its seconds.
double direct_walk(const graph::GraphService& service) {
  graph::NodeFilter filter;
  filter.scope = graph::GraphScope::Local;
  std::optional<graph::ListCursor> cursor;
  std::size_t items = 0;
  const auto t0 = Clock::now();
  for (int p = 0; p < PAGES; ++p) {
    auto page = service.query_nodes(filter, cursor, 100);
    if (!page) {
      std::fprintf(stderr, "query_nodes: %s\n", page.error().to_string().c_str());
      std::exit(1);
    }
    items += page->items.size();
    cursor = page->next_cursor;
  }
  if (items != static_cast<std::size_t>(PAGES) * 100) std::exit(1);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Seconds to write one page of 100 nodes as JSON text (what the Python road adds to a page).
double encode_seconds(const graph::GraphService& service) {
  graph::NodeFilter filter;
  filter.scope = graph::GraphScope::Local;
  auto page = service.query_nodes(filter, std::nullopt, 100);
  if (!page) std::exit(1);
  std::size_t bytes = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < 1000; ++i) bytes += dadur_base::json::to_text(*page).size();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count() / 1000;
  std::printf("           one page as JSON: %zu bytes in %.3f ms\n", bytes / 1000, s * 1e3);
  return s;
}

void report(const char* dialect, const graph::GraphService& service, const std::string& dsn) {
  encode_seconds(service);
  // The Python road walks once per line it reads and answers with the seconds of that walk.
  dadur_bench::PythonChild python_road(std::string(DADUR_SOURCE_DIR) + "/bench/persist_graph_bench.py",
                                       {dsn, std::to_string(PAGES)});
  direct_walk(service);  // warm-up (the child warms up on its own)
  std::vector<double> direct_rounds;
  std::vector<double> python_rounds;
  for (int r = 0; r < ROUNDS; ++r) {
    direct_rounds.push_back(direct_walk(service));
    python_rounds.push_back(python_road.seconds("walk"));
  }
  const double direct = median(direct_rounds);
  const double python = median(python_rounds);
  const double ratio = direct / python;
  std::printf("%-10s query_nodes %d pages of 100 over %d nodes: direct %.1f ms, Python %.1f ms; "
              "direct/Python %.2f (bound >= 0.80: %s)\n",
              dialect, PAGES, NODES, direct * 1e3, python * 1e3, ratio, ratio >= 0.80 ? "met" : "NOT met");
  graph::TraversalConfig config{3, {"rel"}, graph::EdgeDirection::Both, 1024};
  std::vector<double> hops;
  std::size_t reached = 0;
  for (int r = 0; r < ROUNDS + 1; ++r) {
    const auto t0 = Clock::now();
    auto entries = service.traverse_k_hop("n000001", graph::GraphScope::Local, config);
    if (!entries) {
      std::fprintf(stderr, "traverse_k_hop: %s\n", entries.error().to_string().c_str());
      std::exit(1);
    }
    if (r > 0) hops.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    reached = entries->size();
  }
  std::printf("%-10s traverse_k_hop depth 3 over %d edges: %.2f ms (%zu nodes reached)\n", dialect, EDGES,
              median(hops) * 1e3, reached);
}

}  // namespace

int main() {
  {
    dadur_testing::TempDir dir;
    const std::string path = (dir / "graph.db").string();
    auto store = store::SqliteBackend::open(path);
    if (!store || !(*store)->run_migrations()) return 1;
    (*store)->with_connection([](store::sqlite::Connection& c) { return c.execute_batch(fill_sql(true)); });
    graph::SqliteGraphBackend service(*store);
    report("SQLite", service, "sqlite:///" + path);
  }
  if (dadur_testing::pg_server_url()) {
    dadur_testing::PgDatabase db;
    auto store = store::PostgresBackend::connect(db.url());
    if (!store || !(*store)->run_migrations()) return 1;
    {
      auto client = (*store)->checkout();
      if (!client || !(*client)->batch_execute(fill_sql(false)) || !(*client)->batch_execute("ANALYZE")) return 1;
    }
    graph::PostgresGraphBackend service(*store);
    report("PostgreSQL", service, db.url());
  } else {
    std::printf("PostgreSQL skipped (DADUR_TEST_PG_URL unset)\n");
  }
  return 0;
}
