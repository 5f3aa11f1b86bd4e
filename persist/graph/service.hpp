// The graph memory interface and the rules both back ends share: argument checks that run before
// the store is touched, the attribute size cap, and the trailing-row cursor of a full page.
//
// Every operation blocks its thread (SQLite under the store's connection mutex, libpq on one
// pooled connection taken in a single attempt); callers run them off the runtime's threads.
// Soft-deleted nodes (attribute "_deleted" true) are ordinary rows to every read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/src/result.hpp"
#include "persist/graph/types.hpp"

namespace dadur_persist::graph::service {

// The variable that caps a node's or edge's attribute text, in bytes.
inline constexpr const char* MAX_ATTRIBUTES_ENV = "DADUR_PERSIST_GRAPH_MAX_ATTRIBUTES_BYTES";
inline constexpr std::uint64_t DEFAULT_MAX_ATTRIBUTES_BYTES = 1048576;
// The largest page of a node listing.
inline constexpr std::int64_t MAX_QUERY_LIMIT = 10000;

class GraphService {
 public:
  virtual ~GraphService() = default;

  // Creates the node at its own version, or replaces it when the stored version equals
  // `expected_version` (the stored version then grows by one and created_at is kept).
  virtual Result<void> upsert_node(const GraphNode& node, std::int32_t expected_version, bool bulk_import) const = 0;
  // Soft: sets the top-level attribute "_deleted" to true and raises the version. Hard: removes
  // the node's edges of that scope and the node, together or not at all. True when the node row
  // was changed or removed.
  virtual Result<bool> delete_node(std::string_view node_id, GraphScope scope, bool hard) const = 0;
  virtual Result<std::optional<GraphNode>> get_node(std::string_view node_id, GraphScope scope) const = 0;

  // Writes the edge once: an edge_id already stored leaves that row as it was.
  virtual Result<void> upsert_edge(const GraphEdge& edge, bool bulk_import) const = 0;
  // The node's edges of the scope in the direction, newest created_at first; an absent or empty
  // filter means every relationship.
  virtual Result<std::vector<GraphEdge>> get_edges_for_node(
      std::string_view node_id, GraphScope scope, EdgeDirection direction,
      const std::optional<std::vector<std::string>>& relationship_filter) const = 0;
  virtual Result<std::uint64_t> count_edges(GraphScope scope) const = 0;

  // Nodes reached from the start node within max_depth hops, each once at its smallest depth,
  // by depth then node_id.
  virtual Result<std::vector<KhopEntry>> traverse_k_hop(std::string_view start_node_id, GraphScope scope,
                                                        const TraversalConfig& config) const = 0;

  // One page of matching nodes, newest updated_at first (node_id descending on ties).
  virtual Result<NodeListPage> query_nodes(const NodeFilter& filter, const std::optional<ListCursor>& cursor,
                                           std::int64_t limit) const = 0;
  virtual Result<std::uint64_t> count_nodes(const NodeFilter& filter) const = 0;
  virtual Result<std::unordered_map<std::string, std::uint64_t>> count_nodes_by_type(GraphScope scope) const = 0;
};

// ---- shared rules -------------------------------------------------------------------------

// The columns every node and edge statement selects, in both dialects.
inline constexpr std::string_view NODE_COLUMNS =
    "node_id, scope, node_type, attributes, version, updated_by, updated_at, created_at, signature, "
    "signing_key_id, signature_verified";
inline constexpr std::string_view EDGE_COLUMNS =
    "edge_id, source_node_id, target_node_id, scope, relationship, weight, attributes, created_at";

// The traversal's expression for the node an edge leads to from frontier row f (both dialects).
std::string_view khop_next_node(EdgeDirection direction);

// Appends the attribute-match fragments as one clause: none, the one unchanged, or both joined
// with " OR " in parentheses.
void push_either(std::vector<std::string>& clauses, std::vector<std::string> fragments);

// The cap a variable value gives: ASCII digits with at most one leading "+", within 64 bits;
// anything else (absent, empty, a sign alone, "-", blanks, separators, too large) is the default.
std::uint64_t attributes_cap_from(const char* value);
// The cap read from the environment now (no caching: a change applies to the next write).
std::uint64_t attributes_cap();

// The attribute text of a write and the cap check: attributes-too-large when the text is longer
// than the cap, unless `bulk_import`.
Result<std::string> checked_attribute_text(const json::Value& attributes, bool bulk_import);

// "expected_version must be >= 0", then "node.version must be >= 1".
Result<void> check_upsert(const GraphNode& node, std::int32_t expected_version);
// The four traversal checks in their order.
Result<void> check_traversal(const TraversalConfig& config);
// The scope a filter must name ("NodeFilter.scope is required (AV-47)").
Result<GraphScope> required_scope(const NodeFilter& filter);
// "limit must be in [1, 10000], got {}".
Result<void> check_limit(std::int64_t limit);
// "ListCursor version {} unsupported (expected v1)".
Result<void> check_cursor(const std::optional<ListCursor>& cursor);
// max_depth x per_level_limit in signed 64 bits, saturating at the largest value.
std::int64_t khop_row_cap(const TraversalConfig& config);
// per_level_limit as a signed 64-bit value, saturating at the largest value.
std::int64_t saturating_i64(std::uint64_t value);

// The page of `items` read with `limit`: a cursor at the last node when the page is full.
NodeListPage make_page(std::vector<GraphNode> items, std::int64_t limit);

// The instant with its sub-microsecond digits dropped (listing bounds and cursors compare at
// microsecond precision, the precision of the stored times).
Instant truncate_to_micros(const Instant& instant);

}  // namespace dadur_persist::graph::service

namespace dadur_persist::graph {
using service::GraphService;
}
