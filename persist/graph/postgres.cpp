#include "persist/graph/postgres.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/uuid/uuid_io.hpp>

#include "base/src/hex.hpp"
#include "persist/federation/goal.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/store/postgres/transaction.hpp"

namespace dadur_persist::graph::postgres {

using store::postgres::Client;
using store::postgres::Column;
using store::postgres::PooledClient;
using store::postgres::Rows;
using store::postgres::read_column;
namespace oid = store::postgres::oid;

namespace {

constexpr std::string_view UPSERT_NODE_SQL =
    "INSERT INTO kavrigraph.nodes (node_id, scope, node_type, attributes, version, updated_by, updated_at, "
    "created_at, signature, signing_key_id, signature_verified, persist_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, "
    "$8, $9, $10, $11, $12) ON CONFLICT (node_id, scope) DO UPDATE SET node_type = EXCLUDED.node_type, attributes = "
    "EXCLUDED.attributes, version = kavrigraph.nodes.version + 1, updated_by = EXCLUDED.updated_by, updated_at = "
    "EXCLUDED.updated_at, signature = EXCLUDED.signature, signing_key_id = EXCLUDED.signing_key_id, "
    "signature_verified = EXCLUDED.signature_verified, persist_row_hash = EXCLUDED.persist_row_hash WHERE "
    "kavrigraph.nodes.version = $13";
constexpr std::string_view UPSERT_EDGE_SQL =
    "INSERT INTO kavrigraph.edges (edge_id, source_node_id, target_node_id, scope, relationship, weight, attributes, "
    "created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (edge_id) DO NOTHING";

template <class T>
Result<T> column(const Row& row, const Column& col, std::string_view what) {
  auto value = read_column<T>(row, col);
  if (!value) return std::unexpected(Error::backend(fmt::format("{}: {}", what, value.error())));
  return std::move(*value);
}

Result<PooledClient> checkout(const store::postgres::PostgresBackend& store) {
  auto client = store.checkout();
  if (!client) return std::unexpected(Error::backend("pool: " + client.error().message));
  return std::move(*client);
}

Result<Rows> query(Client& client, std::string_view sql, const std::vector<Param>& params, std::string_view label) {
  auto rows = client.query(sql, params);
  if (!rows) return std::unexpected(map_pg_error(std::move(rows.error()), label));
  return std::move(*rows);
}

Result<GraphScope> scope_of(const Row& row, std::string_view decode_label, std::string_view unknown_label) {
  const std::string text = DADUR_TRY(column<std::string>(row, "scope", decode_label));
  auto scope = parse_scope(text);
  if (!scope) return std::unexpected(Error::backend(fmt::format("{}: {}", unknown_label, text)));
  return *scope;
}

std::string uuid_text(const store::postgres::Uuid& id) {
  const std::string h = dadur_base::hex::encode(dadur_base::ByteView(id.bytes.data(), id.bytes.size()));
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

Param timestamp(const Instant& instant) { return Param::timestamptz(service::truncate_to_micros(instant)); }

std::uint64_t unsigned_count(std::int64_t n) { return n < 0 ? 0 : static_cast<std::uint64_t>(n); }

Result<std::uint64_t> single_count(const Rows& rows) {
  if (rows.empty()) return std::unexpected(Error::backend("decode count: query returned no rows"));
  return unsigned_count(DADUR_TRY(column<std::int64_t>(rows.row(0), 0, "decode count")));
}

}  // namespace

Result<json::Value> encode_attributes(const json::Value& value, bool bulk_import) {
  DADUR_TRY(service::checked_attribute_text(value, bulk_import));
  return value;
}

Result<GraphNode> decode_node_row(const Row& row) {
  GraphNode node;
  node.scope = DADUR_TRY(scope_of(row, "decode scope", "unknown scope"));
  node.node_id = DADUR_TRY(column<std::string>(row, "node_id", "decode node_id"));
  node.node_type = DADUR_TRY(column<std::string>(row, "node_type", "decode node_type"));
  node.attributes = DADUR_TRY(column<json::Value>(row, "attributes", "decode attributes"));
  node.version = DADUR_TRY(column<std::int32_t>(row, "version", "decode version"));
  node.updated_by = DADUR_TRY(column<std::string>(row, "updated_by", "decode updated_by"));
  node.updated_at = DADUR_TRY(column<Instant>(row, "updated_at", "decode updated_at"));
  node.created_at = DADUR_TRY(column<Instant>(row, "created_at", "decode created_at"));
  node.signature = DADUR_TRY(column<std::optional<std::string>>(row, "signature", "decode signature"));
  node.signing_key_id = DADUR_TRY(column<std::optional<std::string>>(row, "signing_key_id", "decode signing_key_id"));
  node.signature_verified = DADUR_TRY(column<bool>(row, "signature_verified", "decode signature_verified"));
  return node;
}

Result<GraphEdge> decode_edge_row(const Row& row) {
  GraphEdge edge;
  edge.scope = DADUR_TRY(scope_of(row, "decode edge scope", "unknown edge scope"));
  edge.edge_id = uuid_text(DADUR_TRY(column<store::postgres::Uuid>(row, "edge_id", "decode edge_id")));
  edge.source_node_id = DADUR_TRY(column<std::string>(row, "source_node_id", "decode source"));
  edge.target_node_id = DADUR_TRY(column<std::string>(row, "target_node_id", "decode target"));
  edge.relationship = DADUR_TRY(column<std::string>(row, "relationship", "decode relationship"));
  edge.weight = DADUR_TRY(column<std::optional<double>>(row, "weight", "decode weight"));
  edge.attributes = DADUR_TRY(column<json::Value>(row, "attributes", "decode edge attributes"));
  edge.created_at = DADUR_TRY(column<Instant>(row, "created_at", "decode edge created_at"));
  return edge;
}

Result<void> push_attribute_match_clause(const AttributeMatch& match, std::vector<std::string>& clauses,
                                         std::vector<Param>& values) {
  if (match.path.empty()) return std::unexpected(Error::invalid_argument("AttributeMatch.path must be non-empty"));
  std::vector<std::string> fragments;
  if (match.equals_any && !match.equals_any->empty()) {
    values.push_back(Param::text(match.path));
    values.push_back(Param::text_array(*match.equals_any));
    fragments.push_back(fmt::format("(attributes->>${}) = ANY(${}::text[])", values.size() - 1, values.size()));
  }
  if (match.array_contains_any && !match.array_contains_any->empty()) {
    values.push_back(Param::text(match.path));
    values.push_back(Param::text_array(*match.array_contains_any));
    fragments.push_back(fmt::format("(attributes->${}) ?| ${}::text[]", values.size() - 1, values.size()));
  }
  service::push_either(clauses, std::move(fragments));
  return {};
}

Result<void> push_filter_clauses(const NodeFilter& filter, std::vector<std::string>& clauses,
                                 std::vector<Param>& values) {
  const GraphScope scope = DADUR_TRY(service::required_scope(filter));
  clauses.emplace_back("scope = $1");
  values.push_back(Param::text(scope_name(scope)));
  auto next = [&](Param p) {
    values.push_back(std::move(p));
    return values.size();
  };
  if (filter.node_type) clauses.push_back(fmt::format("node_type = ${}", next(Param::text(*filter.node_type))));
  if (filter.attributes_contains) {
    clauses.push_back(
        fmt::format("attributes @> ${}", next(Param::jsonb(attributes_text(*filter.attributes_contains)))));
  }
  if (filter.updated_after) clauses.push_back(fmt::format("updated_at >= ${}", next(timestamp(*filter.updated_after))));
  if (filter.updated_before) {
    clauses.push_back(fmt::format("updated_at <= ${}", next(timestamp(*filter.updated_before))));
  }
  if (filter.exclude) {
    const auto type = next(Param::text(filter.exclude->node_type));
    const auto pattern = next(Param::text(filter.exclude->node_id_pattern));
    clauses.push_back(fmt::format("NOT (node_type = ${} AND node_id LIKE ${})", type, pattern));
  }
  if (filter.attribute_match) DADUR_TRY_VOID(push_attribute_match_clause(*filter.attribute_match, clauses, values));
  return {};
}

Error map_pg_error(PgError error, std::string_view label) {
  std::string message = std::move(error.message);
  if (error.sqlstate) {
    // The server's primary message, without the severity the client puts in front.
    if (auto colon = message.find(": "); colon != std::string::npos) message.erase(0, colon + 2);
    if (*error.sqlstate == "23503") return Error::invalid_argument(fmt::format("{} FK: {}", label, message));
    if (*error.sqlstate == "23505") return Error::conflict(fmt::format("{}: {}", label, message));
    if (*error.sqlstate == "23514") return Error::invalid_argument(fmt::format("{} CHECK: {}", label, message));
  }
  return Error::backend(fmt::format("{}: {}", label, message));
}

// ---- the back end -------------------------------------------------------------------------

PostgresGraphBackend::PostgresGraphBackend(std::shared_ptr<const store::postgres::PostgresBackend> store)
    : store_(std::move(store)) {}

Result<void> PostgresGraphBackend::upsert_node(const GraphNode& node, std::int32_t expected_version,
                                               bool bulk_import) const {
  DADUR_TRY_VOID(service::check_upsert(node, expected_version));
  const std::string attributes = DADUR_TRY(service::checked_attribute_text(node.attributes, bulk_import));
  const std::vector<Param> params{Param::text(node.node_id),
                                  Param::text(scope_name(node.scope)),
                                  Param::text(node.node_type),
                                  Param::jsonb(attributes),
                                  Param::int4(node.version),
                                  Param::text(node.updated_by),
                                  timestamp(node.updated_at),
                                  timestamp(node.created_at),
                                  Param::opt_text(node.signature),
                                  Param::opt_text(node.signing_key_id),
                                  Param::boolean(node.signature_verified),
                                  Param::opt_text(node.signature),
                                  Param::int4(expected_version)};
  PooledClient client = DADUR_TRY(checkout(*store_));
  auto changed = client->execute(UPSERT_NODE_SQL, params);
  if (!changed) return std::unexpected(map_pg_error(std::move(changed.error()), "upsert_node"));
  if (*changed == 0) {
    return std::unexpected(Error::conflict(fmt::format(
        "version mismatch: expected_version={} did not match current row (or insert raced with concurrent writer)",
        expected_version)));
  }
  return {};
}

Result<bool> PostgresGraphBackend::delete_node(std::string_view node_id, GraphScope scope, bool hard) const {
  const std::vector<Param> params{Param::text(node_id), Param::text(scope_name(scope))};
  PooledClient client = DADUR_TRY(checkout(*store_));
  if (!hard) {
    auto changed = client->execute(
        "UPDATE kavrigraph.nodes SET attributes = jsonb_set(attributes, '{_deleted}', 'true'::jsonb), version = "
        "version + 1, updated_at = NOW() WHERE node_id = $1 AND scope = $2",
        params);
    if (!changed) return std::unexpected(map_pg_error(std::move(changed.error()), "soft delete_node"));
    return *changed > 0;
  }
  // Both statements in one transaction: a refused node delete (the continuity record's key is
  // checked at commit) keeps the node's edges.
  auto tx = store::postgres::Transaction::begin(*client);
  if (!tx) return std::unexpected(map_pg_error(std::move(tx.error()), "delete_node"));
  auto edges = client->execute(
      "DELETE FROM kavrigraph.edges WHERE (source_node_id = $1 OR target_node_id = $1) AND scope = $2", params);
  if (!edges) return std::unexpected(map_pg_error(std::move(edges.error()), "delete_node (edges)"));
  auto removed = client->execute("DELETE FROM kavrigraph.nodes WHERE node_id = $1 AND scope = $2", params);
  if (!removed) return std::unexpected(map_pg_error(std::move(removed.error()), "delete_node"));
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(map_pg_error(std::move(committed.error()), "delete_node"));
  }
  return *removed > 0;
}

Result<std::optional<GraphNode>> PostgresGraphBackend::get_node(std::string_view node_id, GraphScope scope) const {
  PooledClient client = DADUR_TRY(checkout(*store_));
  const Rows rows = DADUR_TRY(
      query(*client, fmt::format("SELECT {} FROM kavrigraph.nodes WHERE node_id = $1 AND scope = $2", service::NODE_COLUMNS),
            {Param::text(node_id), Param::text(scope_name(scope))}, "get_node"));
  if (rows.empty()) return std::nullopt;
  return DADUR_TRY(decode_node_row(rows.row(0)));
}

Result<void> PostgresGraphBackend::upsert_edge(const GraphEdge& edge, bool bulk_import) const {
  auto id = federation::goal::parse_uuid(edge.edge_id);
  if (!id) return std::unexpected(Error::invalid_argument("edge_id parse: " + id.error()));
  const std::string attributes = DADUR_TRY(service::checked_attribute_text(edge.attributes, bulk_import));
  const std::vector<Param> params{Param{oid::UUID, boost::uuids::to_string(*id), false},
                                  Param::text(edge.source_node_id),
                                  Param::text(edge.target_node_id),
                                  Param::text(scope_name(edge.scope)),
                                  Param::text(edge.relationship),
                                  edge.weight ? Param::float8(*edge.weight) : Param::null(oid::FLOAT8),
                                  Param::jsonb(attributes),
                                  timestamp(edge.created_at)};
  PooledClient client = DADUR_TRY(checkout(*store_));
  if (auto done = client->execute(UPSERT_EDGE_SQL, params); !done) {
    return std::unexpected(map_pg_error(std::move(done.error()), "upsert_edge"));
  }
  return {};
}

Result<std::vector<GraphEdge>> PostgresGraphBackend::get_edges_for_node(
    std::string_view node_id, GraphScope scope, EdgeDirection direction,
    const std::optional<std::vector<std::string>>& relationship_filter) const {
  PooledClient client = DADUR_TRY(checkout(*store_));
  std::string_view condition;
  switch (direction) {
    case EdgeDirection::Outgoing: condition = "source_node_id = $1 AND scope = $2"; break;
    case EdgeDirection::Incoming: condition = "target_node_id = $1 AND scope = $2"; break;
    case EdgeDirection::Both: condition = "(source_node_id = $1 OR target_node_id = $1) AND scope = $2"; break;
  }
  const bool filtered = relationship_filter && !relationship_filter->empty();
  std::string sql = fmt::format("SELECT {} FROM kavrigraph.edges WHERE {}", service::EDGE_COLUMNS, condition);
  std::vector<Param> params{Param::text(node_id), Param::text(scope_name(scope))};
  if (filtered) {
    sql += " AND relationship = ANY($3::text[]) ORDER BY created_at DESC";
    params.push_back(Param::text_array(*relationship_filter));
  } else {
    sql += " ORDER BY created_at DESC";
  }
  const Rows rows =
      DADUR_TRY(query(*client, sql, params, filtered ? "get_edges_for_node (filtered)" : "get_edges_for_node"));
  std::vector<GraphEdge> edges;
  edges.reserve(static_cast<std::size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) edges.push_back(DADUR_TRY(decode_edge_row(rows.row(i))));
  return edges;
}

Result<std::uint64_t> PostgresGraphBackend::count_edges(GraphScope scope) const {
  PooledClient client = DADUR_TRY(checkout(*store_));
  const Rows rows = DADUR_TRY(query(*client, "SELECT COUNT(*)::BIGINT FROM kavrigraph.edges WHERE scope = $1",
                                    {Param::text(scope_name(scope))}, "count_edges"));
  return single_count(rows);
}

Result<std::vector<KhopEntry>> PostgresGraphBackend::traverse_k_hop(std::string_view start_node_id, GraphScope scope,
                                                                    const TraversalConfig& config) const {
  DADUR_TRY_VOID(service::check_traversal(config));
  const std::string_view next_node = service::khop_next_node(config.direction);
  std::string_view join;
  switch (config.direction) {
    case EdgeDirection::Outgoing:
      join = "e.source_node_id = f.node_id AND e.scope = $2 AND e.relationship = ANY($3::text[])";
      break;
    case EdgeDirection::Incoming:
      join = "e.target_node_id = f.node_id AND e.scope = $2 AND e.relationship = ANY($3::text[])";
      break;
    case EdgeDirection::Both:
      join =
          "(e.source_node_id = f.node_id OR e.target_node_id = f.node_id) AND e.scope = $2 AND e.relationship = "
          "ANY($3::text[])";
      break;
  }
  const std::string sql = fmt::format(
      "WITH RECURSIVE frontier AS (SELECT node_id, scope, 0 AS depth FROM kavrigraph.nodes WHERE node_id = $1 AND "
      "scope = $2 UNION SELECT next_node_id, $2 AS scope, depth + 1 AS depth FROM (SELECT {} AS next_node_id, "
      "f.depth FROM frontier f JOIN kavrigraph.edges e ON {} WHERE f.depth < $4 LIMIT $5) AS step) SELECT n.node_id, "
      "n.scope, n.node_type, n.attributes, n.version, n.updated_by, n.updated_at, n.created_at, n.signature, "
      "n.signing_key_id, n.signature_verified, MIN(f.depth) AS depth FROM frontier f JOIN kavrigraph.nodes n ON "
      "n.node_id = f.node_id AND n.scope = f.scope GROUP BY n.node_id, n.scope, n.node_type, n.attributes, "
      "n.version, n.updated_by, n.updated_at, n.created_at, n.signature, n.signing_key_id, n.signature_verified "
      "ORDER BY depth ASC, n.node_id ASC",
      next_node, join);
  const std::vector<Param> params{Param::text(start_node_id), Param::text(scope_name(scope)),
                                  Param::text_array(config.edge_relationships),
                                  Param::int4(static_cast<std::int32_t>(config.max_depth)),
                                  Param::int8(service::saturating_i64(config.per_level_limit))};
  PooledClient client = DADUR_TRY(checkout(*store_));
  const Rows rows = DADUR_TRY(query(*client, sql, params, "traverse_k_hop"));
  std::vector<KhopEntry> entries;
  entries.reserve(static_cast<std::size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    const std::int32_t depth = DADUR_TRY(column<std::int32_t>(rows.row(i), "depth", "decode khop depth"));
    entries.push_back(KhopEntry{DADUR_TRY(decode_node_row(rows.row(i))), static_cast<std::uint64_t>(depth)});
  }
  return entries;
}

Result<NodeListPage> PostgresGraphBackend::query_nodes(const NodeFilter& filter,
                                                       const std::optional<ListCursor>& cursor,
                                                       std::int64_t limit) const {
  DADUR_TRY(service::required_scope(filter));
  DADUR_TRY_VOID(service::check_limit(limit));
  std::vector<std::string> clauses;
  std::vector<Param> params;
  DADUR_TRY_VOID(push_filter_clauses(filter, clauses, params));
  DADUR_TRY_VOID(service::check_cursor(cursor));
  if (cursor) {
    params.push_back(timestamp(cursor->last_ts));
    params.push_back(Param::text(cursor->last_id));
    clauses.push_back(fmt::format("(updated_at, node_id) < (${}, ${})", params.size() - 1, params.size()));
  }
  params.push_back(Param::int8(limit));
  const std::string sql =
      fmt::format("SELECT {} FROM kavrigraph.nodes WHERE {} ORDER BY updated_at DESC, node_id DESC LIMIT ${}",
                  service::NODE_COLUMNS, fmt::join(clauses, " AND "), params.size());
  PooledClient client = DADUR_TRY(checkout(*store_));
  const Rows rows = DADUR_TRY(query(*client, sql, params, "query_nodes"));
  std::vector<GraphNode> items;
  items.reserve(static_cast<std::size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) items.push_back(DADUR_TRY(decode_node_row(rows.row(i))));
  return service::make_page(std::move(items), limit);
}

Result<std::uint64_t> PostgresGraphBackend::count_nodes(const NodeFilter& filter) const {
  DADUR_TRY(service::required_scope(filter));
  std::vector<std::string> clauses;
  std::vector<Param> params;
  DADUR_TRY_VOID(push_filter_clauses(filter, clauses, params));
  PooledClient client = DADUR_TRY(checkout(*store_));
  const Rows rows = DADUR_TRY(query(
      *client, fmt::format("SELECT COUNT(*)::BIGINT FROM kavrigraph.nodes WHERE {}", fmt::join(clauses, " AND ")),
      params, "count_nodes"));
  return single_count(rows);
}

Result<std::unordered_map<std::string, std::uint64_t>> PostgresGraphBackend::count_nodes_by_type(
    GraphScope scope) const {
  PooledClient client = DADUR_TRY(checkout(*store_));
  const Rows rows = DADUR_TRY(
      query(*client, "SELECT node_type, COUNT(*)::BIGINT FROM kavrigraph.nodes WHERE scope = $1 GROUP BY node_type",
            {Param::text(scope_name(scope))}, "count_nodes_by_type"));
  std::unordered_map<std::string, std::uint64_t> counts;
  for (int i = 0; i < rows.size(); ++i) {
    std::string type = DADUR_TRY(column<std::string>(rows.row(i), 0, "decode node_type"));
    counts[std::move(type)] = unsigned_count(DADUR_TRY(column<std::int64_t>(rows.row(i), 1, "decode count")));
  }
  return counts;
}

}  // namespace dadur_persist::graph::postgres
