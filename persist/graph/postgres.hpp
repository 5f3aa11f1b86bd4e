// Graph memory on the PostgreSQL store: the tables kavrigraph.nodes and kavrigraph.edges, each
// operation on one connection taken from the store's pool in a single attempt (no retry; a
// failure is the back-end kind "pool: {}"), given back on every path.
//
// Attributes are bound and read as JSONB values, date-times as timestamps with time zone
// (bounds and cursors at microsecond precision), edge identifiers as UUIDs (read back in
// lower-case hyphenated form).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persist/graph/service.hpp"
#include "persist/store/postgres/client.hpp"

namespace dadur_persist::store::postgres {
class PostgresBackend;
}

namespace dadur_persist::graph::postgres {

using store::postgres::Param;
using store::postgres::PgError;
using store::postgres::Row;

// A copy of the attribute value to bind as JSONB, after the cap check on its text.
Result<json::Value> encode_attributes(const json::Value& value, bool bulk_import);

// Rows by column name; every failure is the back-end kind.
Result<GraphNode> decode_node_row(const Row& row);
Result<GraphEdge> decode_edge_row(const Row& row);

// Appends at most one WHERE fragment ($N placeholders) and its values (the path as text, the
// list as a text array).
Result<void> push_attribute_match_clause(const AttributeMatch& match, std::vector<std::string>& clauses,
                                         std::vector<Param>& values);
// The fragments and values of a node filter, the scope first as $1 (it must be set).
Result<void> push_filter_clauses(const NodeFilter& filter, std::vector<std::string>& clauses,
                                 std::vector<Param>& values);

// By SQLSTATE: 23503 invalid argument "{} FK: {}", 23505 conflict "{}: {}", 23514 invalid
// argument "{} CHECK: {}", anything else the back-end kind "{}: {}"; the message is the server's
// primary message, or the client's text when the server sent none.
Error map_pg_error(PgError error, std::string_view label);

class PostgresGraphBackend final : public GraphService {
 public:
  explicit PostgresGraphBackend(std::shared_ptr<const store::postgres::PostgresBackend> store);

  Result<void> upsert_node(const GraphNode& node, std::int32_t expected_version, bool bulk_import) const override;
  Result<bool> delete_node(std::string_view node_id, GraphScope scope, bool hard) const override;
  Result<std::optional<GraphNode>> get_node(std::string_view node_id, GraphScope scope) const override;
  Result<void> upsert_edge(const GraphEdge& edge, bool bulk_import) const override;
  Result<std::vector<GraphEdge>> get_edges_for_node(
      std::string_view node_id, GraphScope scope, EdgeDirection direction,
      const std::optional<std::vector<std::string>>& relationship_filter) const override;
  Result<std::uint64_t> count_edges(GraphScope scope) const override;
  Result<std::vector<KhopEntry>> traverse_k_hop(std::string_view start_node_id, GraphScope scope,
                                                const TraversalConfig& config) const override;
  Result<NodeListPage> query_nodes(const NodeFilter& filter, const std::optional<ListCursor>& cursor,
                                   std::int64_t limit) const override;
  Result<std::uint64_t> count_nodes(const NodeFilter& filter) const override;
  Result<std::unordered_map<std::string, std::uint64_t>> count_nodes_by_type(GraphScope scope) const override;

 private:
  std::shared_ptr<const store::postgres::PostgresBackend> store_;
};

}  // namespace dadur_persist::graph::postgres

namespace dadur_persist::graph {
using postgres::PostgresGraphBackend;
}
