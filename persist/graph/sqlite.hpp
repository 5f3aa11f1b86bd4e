// Graph memory on the SQLite store: the tables kavrigraph_nodes and kavrigraph_edges on the
// store's one connection, taken under its mutex for each operation's statements (a listing or a
// traversal holds it until its last row).
//
// Stored forms: scopes as their names, date-times as fmt_datetime text (RFC 3339 in UTC with
// six fractional digits and "Z", so text order is time order), attributes as the compact JSON
// text of the attribute writer, signature_verified as 0 or 1. Readers also take SQLite's own
// "YYYY-MM-DD HH:MM:SS.SSS" (UTC) and an attribute BLOB holding UTF-8.
//
// Versions are 32-bit: a write that would raise a version past 2147483647 is refused with the
// back-end kind and the row stays as it was. A soft delete needs an attribute object (the
// marker is one of its members); other attributes are refused the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persist/graph/service.hpp"
#include "persist/store/sqlite/connection.hpp"

namespace dadur_persist::store::sqlite {
class SqliteBackend;
}

namespace dadur_persist::graph::sqlite {

using SqlValue = store::sqlite::Value;
using store::sqlite::SqliteError;
using store::sqlite::Statement;

// RFC 3339 in UTC with exactly six fractional digits and "Z" (finer digits dropped).
std::string fmt_datetime(const Instant& instant);
// A stored date-time: a text without an upper-case "T" has its first blank replaced by "T" and
// "+00:00" appended; then RFC 3339 with an offset. Failure: backend "datetime parse: {} (raw={})".
Result<Instant> parse_datetime(std::string_view raw);

// The attribute text to store (see service::checked_attribute_text).
Result<std::string> encode_attributes(const json::Value& value, bool bulk_import);
// Failure: backend "attributes JSON decode: {}".
Result<json::Value> decode_attributes(std::string_view text);

// Rows by column name; every failure is the back-end kind.
Result<GraphNode> decode_node_row(const Statement& row);
Result<GraphEdge> decode_edge_row(const Statement& row);

// The message of an attribute column that is not UTF-8: the offset and length of the bad
// sequence, the column's length, hex and printable windows of 32 bytes either side.
std::string utf8_diagnostic(std::string_view node_id, std::string_view bytes);

// Appends at most one WHERE fragment (numbered ?N placeholders) and its text values.
Result<void> push_attribute_match_clause(const AttributeMatch& match, std::vector<std::string>& clauses,
                                         std::vector<SqlValue>& values);
// The fragments and values of a node filter, the scope first (it must be set); a bare "?" takes
// the number after the highest one to its left, which is always its value's position.
Result<void> push_filter_clauses(const NodeFilter& filter, std::vector<std::string>& clauses,
                                 std::vector<SqlValue>& values);

// "{label}: {SQLite text}": a constraint failure is a conflict, a data-type mismatch an invalid
// argument, anything else the back-end kind.
Error map_sqlite_error(SqliteError error, std::string_view label);

class SqliteGraphBackend final : public GraphService {
 public:
  explicit SqliteGraphBackend(std::shared_ptr<const store::sqlite::SqliteBackend> store);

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
  std::shared_ptr<const store::sqlite::SqliteBackend> store_;
};

}  // namespace dadur_persist::graph::sqlite

namespace dadur_persist::graph {
using sqlite::SqliteGraphBackend;
}
