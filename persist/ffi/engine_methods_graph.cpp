// Graph memory from Python: the ten `kavrigraph_*` methods. Each checks that the engine is
// usable, reads its scope text and JSON arguments (ValueError on the first bad one, before the
// store is touched), runs one graph operation on the engine's back end with the interpreter lock
// released, and returns JSON text, an int, a bool or None; a graph error is raised as the class
// its kind code selects, with its display text.
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "persist/ffi/engine_methods_common.hpp"
#include "persist/ffi/errors.hpp"
#include "persist/graph/postgres.hpp"
#include "persist/graph/sqlite.hpp"

namespace dadur_persist::ffi::methods {

namespace {

namespace json = dadur_base::json;
using graph::GraphScope;

// The graph service over the engine's back end.
std::shared_ptr<const graph::GraphService> graph_service(const engine::BackendDispatch& backend) {
  return std::visit(
      [](const auto& b) -> std::shared_ptr<const graph::GraphService> {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, engine::BackendDispatch::Sqlite>) {
          return std::make_shared<graph::SqliteGraphBackend>(b.backend);
        } else {
          return std::make_shared<graph::PostgresGraphBackend>(b.backend);
        }
      },
      backend.value);
}

// A scope text, matched exactly; `message` names the refusal ("unknown GraphScope: {}").
GraphScope scope_arg(const std::string& text, const char* message_prefix) {
  auto scope = graph::parse_scope(text);
  if (!scope) throw py::value_error(message_prefix + text);
  return *scope;
}
GraphScope graph_scope_arg(const std::string& text) { return scope_arg(text, "unknown GraphScope: "); }

template <class T>
T decode(std::string_view text, const char* name) {
  auto value = json::from_text<T>(text);
  if (!value) throw py::value_error(std::string(name) + " decode: " + value.error().to_string());
  return std::move(*value);
}

// A Python int converted to a signed 32-bit value; OverflowError outside the range.
std::int32_t int32_arg(const py::int_& value) {
  const long long v = PyLong_AsLongLong(value.ptr());
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
    throw py::error_already_set();
  }
  return static_cast<std::int32_t>(v);
}

std::int64_t int64_arg(const py::int_& value) {
  const long long v = PyLong_AsLongLong(value.ptr());
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// The compact JSON text of a result, written into a buffer sized for `items` records up front.
template <class T>
std::string encode(const T& value, std::size_t items) {
  std::string out;
  out.reserve(256 + items * 384);
  json::Codec<T>::write(out, value);
  return out;
}

// Runs one graph operation with the interpreter lock released and gives its value, or raises
// its error through the kind table.
template <class F>
auto run(const PyEngine& self, F&& op) {
  auto service = graph_service(self.backend);
  auto result = self.allow_threads([&] { return op(*service); });
  if (!result) translate_error_kind(result.error().code(), result.error().to_string()).raise();
  if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
    return;
  } else {
    return std::move(*result);
  }
}

}  // namespace

void add_graph_methods(EngineClass& cls) {
  cls.def(
      "kavrigraph_upsert_node",
      [](PyEngine& self, std::string node_json, py::int_ expected_version, bool bulk_import) {
        const std::int32_t expected = int32_arg(expected_version);
        self.ensure_usable();
        catch_panic([&] {
          auto node = decode<graph::GraphNode>(node_json, "GraphNode");
          run(self, [&](const graph::GraphService& g) { return g.upsert_node(node, expected, bulk_import); });
        });
      },
      py::arg("node_json"), py::arg("expected_version"), py::arg("bulk_import") = false,
      "kavrigraph_upsert_node($self, node_json, expected_version, bulk_import=False)\n--\n\n"
      "Creates the node, or replaces it when its stored version equals expected_version (0 for a new node). "
      "bulk_import lifts the attribute size cap.");

  cls.def(
      "kavrigraph_upsert_edge",
      [](PyEngine& self, std::string edge_json, bool bulk_import) {
        self.ensure_usable();
        catch_panic([&] {
          auto edge = decode<graph::GraphEdge>(edge_json, "GraphEdge");
          run(self, [&](const graph::GraphService& g) { return g.upsert_edge(edge, bulk_import); });
        });
      },
      py::arg("edge_json"), py::arg("bulk_import") = false,
      "kavrigraph_upsert_edge($self, edge_json, bulk_import=False)\n--\n\n"
      "Writes the edge once; an edge_id already stored keeps its row. bulk_import lifts the attribute size cap.");

  cls.def(
      "kavrigraph_delete_node",
      [](PyEngine& self, std::string node_id, std::string scope, bool hard) -> bool {
        self.ensure_usable();
        return catch_panic([&] {
          const GraphScope s = graph_scope_arg(scope);
          return run(self, [&](const graph::GraphService& g) { return g.delete_node(node_id, s, hard); });
        });
      },
      py::arg("node_id"), py::arg("scope"), py::arg("hard"),
      "kavrigraph_delete_node($self, node_id, scope, hard)\n--\n\n"
      "Marks the node deleted (hard=False) or removes it with its edges of the scope (hard=True); "
      "True when a node row was affected.");

  cls.def(
      "kavrigraph_get_node",
      [](PyEngine& self, std::string node_id, std::string scope) -> py::object {
        self.ensure_usable();
        return catch_panic([&]() -> py::object {
          const GraphScope s = graph_scope_arg(scope);
          auto node = run(self, [&](const graph::GraphService& g) { return g.get_node(node_id, s); });
          if (!node) return py::none();
          return py::str(json::to_text(*node));
        });
      },
      py::arg("node_id"), py::arg("scope"),
      "kavrigraph_get_node($self, node_id, scope)\n--\n\n"
      "The node as JSON text, or None when the scope holds no node of that id.");

  cls.def(
      "kavrigraph_get_edges_for_node",
      [](PyEngine& self, std::string node_id, std::string scope, std::string direction,
         py::object relationship_filter_json) -> std::string {
        self.ensure_usable();
        return catch_panic([&] {
          const GraphScope s = graph_scope_arg(scope);
          const auto dir = decode<graph::EdgeDirection>("\"" + direction + "\"", "EdgeDirection");
          std::optional<std::vector<std::string>> filter;
          if (auto text = optional_str(relationship_filter_json, "relationship_filter_json")) {
            filter = decode<std::vector<std::string>>(*text, "relationship_filter");
          }
          auto edges =
              run(self, [&](const graph::GraphService& g) { return g.get_edges_for_node(node_id, s, dir, filter); });
          return encode(edges, edges.size());
        });
      },
      py::arg("node_id"), py::arg("scope"), py::arg("direction"), py::arg("relationship_filter_json"),
      "kavrigraph_get_edges_for_node($self, node_id, scope, direction, relationship_filter_json)\n--\n\n"
      "The node's edges of the scope in the direction (\"outgoing\", \"incoming\" or \"both\"), newest first, as a "
      "JSON array; relationship_filter_json (a JSON array of names, or None) keeps only those relationships.");

  cls.def(
      "kavrigraph_traverse_k_hop",
      [](PyEngine& self, std::string start_node_id, std::string scope, std::string config_json) -> std::string {
        self.ensure_usable();
        return catch_panic([&] {
          const GraphScope s = graph_scope_arg(scope);
          auto config = decode<graph::TraversalConfig>(config_json, "TraversalConfig");
          auto entries =
              run(self, [&](const graph::GraphService& g) { return g.traverse_k_hop(start_node_id, s, config); });
          return encode(entries, entries.size());
        });
      },
      py::arg("start_node_id"), py::arg("scope"), py::arg("config_json"),
      "kavrigraph_traverse_k_hop($self, start_node_id, scope, config_json)\n--\n\n"
      "The nodes reached from the start node within max_depth hops, each once at its smallest depth, as a JSON "
      "array of {node, depth}.");

  cls.def(
      "kavrigraph_query_nodes",
      [](PyEngine& self, std::string filter_json, py::object cursor_json, py::int_ limit) -> std::string {
        const std::int64_t page_limit = int64_arg(limit);
        self.ensure_usable();
        return catch_panic([&] {
          auto filter = decode<graph::NodeFilter>(filter_json, "NodeFilter");
          std::optional<graph::ListCursor> cursor;
          if (auto text = optional_str(cursor_json, "cursor_json")) {
            cursor = decode<graph::ListCursor>(*text, "ListCursor");
          }
          auto page =
              run(self, [&](const graph::GraphService& g) { return g.query_nodes(filter, cursor, page_limit); });
          return encode(page, page.items.size());
        });
      },
      py::arg("filter_json"), py::arg("cursor_json"), py::arg("limit"),
      "kavrigraph_query_nodes($self, filter_json, cursor_json, limit)\n--\n\n"
      "One page of the nodes that pass the filter, newest first, as JSON {items, next_cursor}; pass next_cursor "
      "back as cursor_json (None for the first page).");

  cls.def(
      "kavrigraph_count_nodes",
      [](PyEngine& self, std::string filter_json) -> std::uint64_t {
        self.ensure_usable();
        return catch_panic([&] {
          auto filter = decode<graph::NodeFilter>(filter_json, "NodeFilter");
          return run(self, [&](const graph::GraphService& g) { return g.count_nodes(filter); });
        });
      },
      py::arg("filter_json"),
      "kavrigraph_count_nodes($self, filter_json)\n--\n\nThe number of nodes that pass the filter.");

  cls.def(
      "kavrigraph_count_edges",
      [](PyEngine& self, std::string scope) -> std::uint64_t {
        self.ensure_usable();
        return catch_panic([&] {
          const GraphScope s = scope_arg(scope, "unknown scope: ");
          return run(self, [&](const graph::GraphService& g) { return g.count_edges(s); });
        });
      },
      py::arg("scope"), "kavrigraph_count_edges($self, scope)\n--\n\nThe number of edges stored in the scope.");

  cls.def(
      "kavrigraph_count_nodes_by_type",
      [](PyEngine& self, std::string scope) -> std::string {
        self.ensure_usable();
        return catch_panic([&] {
          const GraphScope s = scope_arg(scope, "unknown scope: ");
          auto counts = run(self, [&](const graph::GraphService& g) { return g.count_nodes_by_type(s); });
          return json::to_text(std::map<std::string, std::uint64_t>(counts.begin(), counts.end()));
        });
      },
      py::arg("scope"),
      "kavrigraph_count_nodes_by_type($self, scope)\n--\n\n"
      "The number of nodes of each node type in the scope, as a JSON object.");
}

}  // namespace dadur_persist::ffi::methods
