#include "persist/graph/sqlite.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include "base/src/debug_quote.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/rfc3339.hpp"
#include "base/src/utf8.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/columns.hpp"

namespace dadur_persist::graph::sqlite {

namespace rfc3339 = dadur_base::rfc3339;
using store::sqlite::Connection;
using store::sqlite::Storage;

namespace {

constexpr std::string_view UPSERT_NODE_SQL =
    "INSERT INTO kavrigraph_nodes (node_id, scope, node_type, attributes, version, updated_by, updated_at, "
    "created_at, signature, signing_key_id, signature_verified, persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
    "?8, ?9, ?10, ?11, ?12) ON CONFLICT (node_id, scope) DO UPDATE SET node_type = excluded.node_type, attributes = "
    "excluded.attributes, version = kavrigraph_nodes.version + 1, updated_by = excluded.updated_by, updated_at = "
    "excluded.updated_at, signature = excluded.signature, signing_key_id = excluded.signing_key_id, "
    "signature_verified = excluded.signature_verified, persist_row_hash = excluded.persist_row_hash WHERE "
    "kavrigraph_nodes.version = ?13 AND kavrigraph_nodes.version < 2147483647";
constexpr std::string_view UPSERT_POST_CHECK_SQL =
    "SELECT version FROM kavrigraph_nodes WHERE node_id = ?1 AND scope = ?2";
constexpr std::string_view DELETE_EDGES_SQL =
    "DELETE FROM kavrigraph_edges WHERE (source_node_id = ?1 OR target_node_id = ?1) AND scope = ?2";
constexpr std::string_view DELETE_NODE_SQL = "DELETE FROM kavrigraph_nodes WHERE node_id = ?1 AND scope = ?2";
constexpr std::string_view SOFT_DELETE_SQL =
    "UPDATE kavrigraph_nodes SET attributes = json_set(attributes, '$._deleted', json('true')), version = version + "
    "1, updated_at = ?1 WHERE node_id = ?2 AND scope = ?3 AND version < 2147483647 AND json_type(attributes) = "
    "'object'";
constexpr std::string_view SOFT_DELETE_CHECK_SQL =
    "SELECT version, json_type(attributes) FROM kavrigraph_nodes WHERE node_id = ?1 AND scope = ?2";
constexpr std::string_view UPSERT_EDGE_SQL =
    "INSERT INTO kavrigraph_edges (edge_id, source_node_id, target_node_id, scope, relationship, weight, attributes, "
    "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (edge_id) DO NOTHING";

constexpr std::int64_t MAX_VERSION = std::numeric_limits<std::int32_t>::max();

Error backend(std::string_view label, std::string_view message) {
  return Error::backend(fmt::format("{}: {}", label, message));
}

// Binds `values` to ?1.. (a count that differs from the statement's own is refused first).
Result<void> bind_values(Statement& stmt, const std::vector<SqlValue>& values, std::string_view label) {
  if (auto bound = store::sqlite::bind_all(stmt, values); !bound) {
    return std::unexpected(map_sqlite_error(std::move(bound.error()), label));
  }
  return {};
}

Result<Statement> prepare(Connection& conn, std::string_view sql, std::string_view label) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(map_sqlite_error(std::move(stmt.error()), label));
  return std::move(*stmt);
}

Result<bool> step(Statement& stmt, std::string_view label) {
  auto row = stmt.step();
  if (!row) return std::unexpected(map_sqlite_error(std::move(row.error()), label));
  return *row;
}

// Prepares, binds and runs a statement without rows; the number of rows it changed.
Result<std::int64_t> execute(Connection& conn, std::string_view sql, const std::vector<SqlValue>& values,
                             std::string_view label) {
  Statement stmt = DADUR_TRY(prepare(conn, sql, label));
  DADUR_TRY_VOID(bind_values(stmt, values, label));
  DADUR_TRY(step(stmt, label));
  return conn.changes();
}

// Column reads whose failures are the client library's own (the back-end kind, whatever the
// code the library gave them).
Result<std::int64_t> integer_column(const Statement& row, int index, std::string_view label) {
  if (row.column_storage(index) != Storage::Integer) {
    return std::unexpected(backend(label, store::sqlite::invalid_column_type(index, row.column_name(index),
                                                                            to_string(row.column_storage(index)))
                                              .message));
  }
  return row.column_int64(index);
}

Result<std::string> text_column(const Statement& row, int index, std::string_view label) {
  const Storage s = row.column_storage(index);
  const std::string_view text = s == Storage::Text ? row.column_text_view(index) : std::string_view();
  if (s != Storage::Text || !dadur_base::utf8::is_valid(text)) {
    return std::unexpected(backend(
        label, store::sqlite::invalid_column_type(index, row.column_name(index), to_string(s)).message));
  }
  return std::string(text);
}

std::uint64_t unsigned_count(std::int64_t n) { return n < 0 ? 0 : static_cast<std::uint64_t>(n); }

// ---- row reading by column name -----------------------------------------------------------

// The node and edge decoders' column reads (their failures as the client library reports them).
class RowReader : public store::sqlite::ColumnReader {
 public:
  using ColumnReader::ColumnReader;

  // TEXT holding valid UTF-8.
  std::expected<std::string, SqliteError> text(std::string_view name) const {
    const int i = DADUR_TRY(expect(name, {Storage::Text}, false));
    const std::string_view t = row_.column_text_view(i);
    if (auto bad = dadur_base::utf8::first_invalid(t)) {
      return std::unexpected(store::sqlite::conversion_failure(
          i, Storage::Text, fmt::format("invalid utf-8 sequence at byte {}", *bad)));
    }
    return std::string(t);
  }
  std::expected<std::optional<std::string>, SqliteError> opt_text(std::string_view name) const {
    const int i = DADUR_TRY(expect(name, {Storage::Text}, true));
    if (row_.column_is_null(i)) return std::nullopt;
    return text(name);
  }
  std::expected<std::int32_t, SqliteError> int32(std::string_view name) const {
    const std::int64_t v = DADUR_TRY(integer(name));
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(store::sqlite::integer_out_of_range(*index(name), v));
    }
    return static_cast<std::int32_t>(v);
  }
  std::expected<std::optional<double>, SqliteError> opt_real(std::string_view name) const {
    const int i = DADUR_TRY(expect(name, {Storage::Real, Storage::Integer}, true));
    if (row_.column_is_null(i)) return std::nullopt;
    return row_.column_double(i);
  }
};

template <class T>
Result<T> column(std::expected<T, SqliteError> read, std::string_view what) {
  if (!read) return std::unexpected(Error::backend(fmt::format("{}: {}", what, read.error().message)));
  return std::move(*read);
}

Result<GraphScope> scope_of(const RowReader& r, std::string_view decode_label, std::string_view unknown_label) {
  const std::string text = DADUR_TRY(column(r.text("scope"), decode_label));
  auto scope = parse_scope(text);
  if (!scope) return std::unexpected(Error::backend(fmt::format("{}: {}", unknown_label, text)));
  return *scope;
}

// The attribute text of a node row: TEXT, else the BLOB's bytes when they are UTF-8.
Result<std::string> node_attribute_text(const RowReader& r, std::string_view node_id) {
  auto as_text = r.text("attributes");
  if (as_text) return std::move(*as_text);
  auto i = r.expect("attributes", {Storage::Text, Storage::Blob}, false);
  if (!i) {
    return std::unexpected(
        Error::backend(fmt::format("decode attributes: node_id={}: raw read failed: {}", node_id, i.error().message)));
  }
  const Statement& row = r.row();
  const auto* data = static_cast<const char*>(sqlite3_column_blob(row.handle(), *i));
  const std::string_view bytes(data == nullptr ? "" : data, static_cast<std::size_t>(sqlite3_column_bytes(row.handle(), *i)));
  if (dadur_base::utf8::is_valid(bytes)) return std::string(bytes);
  return std::unexpected(Error::backend(utf8_diagnostic(node_id, bytes)));
}

// The length of the invalid sequence at `v` by the maximal-prefix rule, and whether the text
// ends inside an otherwise valid sequence (which counts as 1).
std::pair<std::size_t, bool> invalid_sequence(std::string_view bytes, std::size_t v) {
  const auto b0 = static_cast<unsigned char>(bytes[v]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
  else if (b0 == 0xE0) need = 2, lo = 0xA0;
  else if (b0 >= 0xE1 && b0 <= 0xEC) need = 2;
  else if (b0 == 0xED) need = 2, hi = 0x9F;
  else if (b0 >= 0xEE && b0 <= 0xEF) need = 2;
  else if (b0 == 0xF0) need = 3, lo = 0x90;
  else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
  else if (b0 == 0xF4) need = 3, hi = 0x8F;
  else return {1, false};
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (v + len >= bytes.size()) return {1, true};
    const auto b = static_cast<unsigned char>(bytes[v + len]);
    if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) break;
    ++len;
  }
  return {len, false};
}

}  // namespace

// ---- stored forms -------------------------------------------------------------------------

std::string fmt_datetime(const Instant& instant) {
  return rfc3339::format(instant, rfc3339::Fraction::Micros, rfc3339::Zone::Z);
}

Result<Instant> parse_datetime(std::string_view raw) {
  std::string text(raw);
  if (text.find('T') == std::string::npos) {
    if (auto space = text.find(' '); space != std::string::npos) text[space] = 'T';
    text += "+00:00";
  }
  auto parsed = rfc3339::parse_strict(text);
  if (!parsed) {
    return std::unexpected(
        Error::backend(fmt::format("datetime parse: {} (raw={})", rfc3339::to_string(parsed.error()), raw)));
  }
  return parsed->instant;
}

Result<std::string> encode_attributes(const json::Value& value, bool bulk_import) {
  std::string text = DADUR_TRY(service::checked_attribute_text(value, bulk_import));
  if (!dadur_base::utf8::is_valid(text)) {
    return std::unexpected(Error::internal(fmt::format(
        "invariant violated: {} produced non-UTF-8 String (length={})", "encode_attributes JSON-to-text", text.size())));
  }
  return text;
}

Result<json::Value> decode_attributes(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(Error::backend("attributes JSON decode: " + value.error().to_string()));
  return std::move(*value);
}

std::string utf8_diagnostic(std::string_view node_id, std::string_view bytes) {
  const std::size_t n = bytes.size();
  const std::size_t v = dadur_base::utf8::first_invalid(bytes).value_or(n);
  const auto [len, incomplete] = v < n ? invalid_sequence(bytes, v) : std::pair<std::size_t, bool>{1, true};
  const std::size_t from = v > 32 ? v - 32 : 0;
  const std::size_t to = std::min(n, v + len + 32);
  std::string hex;
  std::string ascii;
  for (std::size_t i = from; i < to; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (i == v) hex += '[';
    hex += fmt::format("{:02x}", b);
    hex += i == v + len - 1 ? ']' : ' ';
    if (b >= 0x20 && b <= 0x7E) ascii += static_cast<char>(b);
    else ascii += "\u2022";
  }
  const std::string original = incomplete ? fmt::format("incomplete utf-8 byte sequence from index {}", v)
                                          : fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, v);
  return fmt::format(
      "decode attributes: node_id={}: invalid UTF-8 at byte {} (sequence length {}); attributes column is {} bytes "
      "total. hex (\u00b132 around failure, [] = invalid bytes): {}. ascii context (\u2022 = non-printable): {}. "
      "original error: {}",
      node_id, v, len, n, hex, dadur_base::debug_quote(ascii), original);
}

Result<GraphNode> decode_node_row(const Statement& row) {
  const RowReader r(row);
  GraphNode node;
  node.scope = DADUR_TRY(scope_of(r, "decode scope", "unknown scope"));
  node.node_id = DADUR_TRY(column(r.text("node_id"), "decode node_id"));
  const std::string attributes = DADUR_TRY(node_attribute_text(r, node.node_id));
  const std::string updated_at = DADUR_TRY(column(r.text("updated_at"), "decode updated_at"));
  const std::string created_at = DADUR_TRY(column(r.text("created_at"), "decode created_at"));
  node.node_type = DADUR_TRY(column(r.text("node_type"), "decode node_type"));
  node.attributes = DADUR_TRY(decode_attributes(attributes));
  node.version = DADUR_TRY(column(r.int32("version"), "decode version"));
  node.updated_by = DADUR_TRY(column(r.text("updated_by"), "decode updated_by"));
  node.updated_at = DADUR_TRY(parse_datetime(updated_at));
  node.created_at = DADUR_TRY(parse_datetime(created_at));
  node.signature = DADUR_TRY(column(r.opt_text("signature"), "decode signature"));
  node.signing_key_id = DADUR_TRY(column(r.opt_text("signing_key_id"), "decode signing_key_id"));
  node.signature_verified = DADUR_TRY(column(r.integer("signature_verified"), "decode signature_verified")) != 0;
  return node;
}

Result<GraphEdge> decode_edge_row(const Statement& row) {
  const RowReader r(row);
  GraphEdge edge;
  edge.scope = DADUR_TRY(scope_of(r, "decode edge scope", "unknown edge scope"));
  const std::string attributes = DADUR_TRY(column(r.text("attributes"), "decode edge attributes"));
  const std::string created_at = DADUR_TRY(column(r.text("created_at"), "decode edge created_at"));
  edge.edge_id = DADUR_TRY(column(r.text("edge_id"), "decode edge_id"));
  edge.source_node_id = DADUR_TRY(column(r.text("source_node_id"), "decode source"));
  edge.target_node_id = DADUR_TRY(column(r.text("target_node_id"), "decode target"));
  edge.relationship = DADUR_TRY(column(r.text("relationship"), "decode relationship"));
  edge.weight = DADUR_TRY(column(r.opt_real("weight"), "decode weight"));
  edge.attributes = DADUR_TRY(decode_attributes(attributes));
  edge.created_at = DADUR_TRY(parse_datetime(created_at));
  return edge;
}

// ---- statement building -------------------------------------------------------------------

Result<void> push_attribute_match_clause(const AttributeMatch& match, std::vector<std::string>& clauses,
                                         std::vector<SqlValue>& values) {
  if (match.path.empty()) return std::unexpected(Error::invalid_argument("AttributeMatch.path must be non-empty"));
  const bool plain = std::all_of(match.path.begin(), match.path.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!plain) {
    return std::unexpected(Error::invalid_argument(fmt::format(
        "AttributeMatch.path must be alphanumeric/underscore (got {})", dadur_base::debug_quote(match.path))));
  }
  const std::string path = "$." + match.path;
  auto placeholders = [&](const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
      values.emplace_back(item);
      if (!out.empty()) out += ", ";
      out += fmt::format("?{}", values.size());
    }
    return out;
  };
  std::vector<std::string> fragments;
  if (match.equals_any && !match.equals_any->empty()) {
    fragments.push_back(fmt::format("json_extract(attributes, '{}') IN ({})", path, placeholders(*match.equals_any)));
  }
  if (match.array_contains_any && !match.array_contains_any->empty()) {
    fragments.push_back(fmt::format(
        "(json_type(attributes, '{}') = 'array' AND EXISTS (SELECT 1 FROM json_each(json_extract(attributes, '{}')) "
        "WHERE value IN ({})))",
        path, path, placeholders(*match.array_contains_any)));
  }
  service::push_either(clauses, std::move(fragments));
  return {};
}

Result<void> push_filter_clauses(const NodeFilter& filter, std::vector<std::string>& clauses,
                                 std::vector<SqlValue>& values) {
  const GraphScope scope = DADUR_TRY(service::required_scope(filter));
  clauses.emplace_back("scope = ?");
  values.emplace_back(std::string(scope_name(scope)));
  if (filter.node_type) {
    clauses.emplace_back("node_type = ?");
    values.emplace_back(*filter.node_type);
  }
  if (filter.attributes_contains) {
    const json::Object* members = filter.attributes_contains->as_object();
    if (members == nullptr) {
      return std::unexpected(Error::invalid_argument("attributes_contains must be a JSON object"));
    }
    // Each member compares the stored member's minified JSON text with the given one, as
    // SQLite's json() minifies it (numbers keep their text, so 1 and 1.0 and true differ).
    for (const auto& m : *members) {
      values.emplace_back("$." + m.key);
      values.emplace_back(attributes_text(m.value));
      clauses.push_back(fmt::format("(attributes -> ?{}) = json(?{})", values.size() - 1, values.size()));
    }
  }
  if (filter.updated_after) {
    clauses.emplace_back("updated_at >= ?");
    values.emplace_back(fmt_datetime(*filter.updated_after));
  }
  if (filter.updated_before) {
    clauses.emplace_back("updated_at <= ?");
    values.emplace_back(fmt_datetime(*filter.updated_before));
  }
  if (filter.exclude) {
    clauses.emplace_back("NOT (node_type = ? AND node_id LIKE ?)");
    values.emplace_back(filter.exclude->node_type);
    values.emplace_back(filter.exclude->node_id_pattern);
  }
  if (filter.attribute_match) DADUR_TRY_VOID(push_attribute_match_clause(*filter.attribute_match, clauses, values));
  return {};
}

Error map_sqlite_error(SqliteError error, std::string_view label) {
  std::string message = fmt::format("{}: {}", label, error.message);
  switch (error.code & 0xff) {
    case SQLITE_CONSTRAINT: return Error::conflict(std::move(message));
    case SQLITE_MISMATCH: return Error::invalid_argument(std::move(message));
    default: return Error::backend(std::move(message));
  }
}

// ---- the back end -------------------------------------------------------------------------

SqliteGraphBackend::SqliteGraphBackend(std::shared_ptr<const store::sqlite::SqliteBackend> store)
    : store_(std::move(store)) {}

Result<void> SqliteGraphBackend::upsert_node(const GraphNode& node, std::int32_t expected_version,
                                             bool bulk_import) const {
  DADUR_TRY_VOID(service::check_upsert(node, expected_version));
  std::string attributes = DADUR_TRY(encode_attributes(node.attributes, bulk_import));
  const std::string scope(scope_name(node.scope));
  std::vector<SqlValue> values{node.node_id,
                               scope,
                               node.node_type,
                               std::move(attributes),
                               std::int64_t{node.version},
                               node.updated_by,
                               fmt_datetime(node.updated_at),
                               fmt_datetime(node.created_at),
                               store::sqlite::opt_text(node.signature),
                               store::sqlite::opt_text(node.signing_key_id),
                               std::int64_t{node.signature_verified ? 1 : 0},
                               store::sqlite::opt_text(node.signature),
                               std::int64_t{expected_version}};
  return store_->with_connection([&](Connection& conn) -> Result<void> {
    const std::int64_t changed = DADUR_TRY(execute(conn, UPSERT_NODE_SQL, values, "upsert_node"));
    if (changed != 0) return {};
    // Nothing changed: the row exists with another version, or sits at the largest version.
    constexpr std::string_view label = "upsert_node post-check";
    Statement check = DADUR_TRY(prepare(conn, UPSERT_POST_CHECK_SQL, label));
    DADUR_TRY_VOID(bind_values(check, {node.node_id, scope}, label));
    if (!DADUR_TRY(step(check, label))) return {};
    const std::int64_t stored = DADUR_TRY(integer_column(check, 0, label));
    if (stored == expected_version && stored >= MAX_VERSION) {
      return std::unexpected(backend("upsert_node", "integer out of range (version 2147483647 is the largest)"));
    }
    return std::unexpected(Error::conflict(fmt::format(
        "version mismatch: expected_version={} did not match current row for ({}, {})", expected_version,
        node.node_id, scope)));
  });
}

Result<bool> SqliteGraphBackend::delete_node(std::string_view node_id, GraphScope scope, bool hard) const {
  const std::string scope_text(scope_name(scope));
  if (hard) {
    const std::vector<SqlValue> values{std::string(node_id), scope_text};
    return store_->with_connection([&](Connection& conn) -> Result<bool> {
      // Both statements in one transaction: a refused node delete keeps its edges.
      return store::sqlite::run_transaction(
          conn,
          [&]() -> Result<bool> {
            DADUR_TRY(execute(conn, DELETE_EDGES_SQL, values, "delete_node (edges)"));
            return DADUR_TRY(execute(conn, DELETE_NODE_SQL, values, "delete_node")) > 0;
          },
          [](SqliteError e) { return map_sqlite_error(std::move(e), "delete_node"); });
    });
  }
  const std::vector<SqlValue> values{fmt_datetime(Instant::now()), std::string(node_id), scope_text};
  return store_->with_connection([&](Connection& conn) -> Result<bool> {
    constexpr std::string_view label = "soft delete_node";
    if (DADUR_TRY(execute(conn, SOFT_DELETE_SQL, values, label)) > 0) return true;
    // Nothing changed: no such node, or one whose attributes cannot take the marker or whose
    // version cannot grow; the last two are refused with the row unchanged.
    Statement check = DADUR_TRY(prepare(conn, SOFT_DELETE_CHECK_SQL, label));
    DADUR_TRY_VOID(bind_values(check, {std::string(node_id), scope_text}, label));
    if (!DADUR_TRY(step(check, label))) return false;
    const std::string type = DADUR_TRY(text_column(check, 1, label));
    if (type != "object") {
      return std::unexpected(backend(label, fmt::format("cannot set _deleted: attributes are a JSON {}", type)));
    }
    return std::unexpected(backend(label, "integer out of range (version 2147483647 is the largest)"));
  });
}

Result<std::optional<GraphNode>> SqliteGraphBackend::get_node(std::string_view node_id, GraphScope scope) const {
  const std::string sql = fmt::format("SELECT {} FROM kavrigraph_nodes WHERE node_id = ?1 AND scope = ?2", service::NODE_COLUMNS);
  const std::vector<SqlValue> values{std::string(node_id), std::string(scope_name(scope))};
  return store_->with_connection([&](Connection& conn) -> Result<std::optional<GraphNode>> {
    Statement stmt = DADUR_TRY(prepare(conn, sql, "get_node prepare"));
    DADUR_TRY_VOID(bind_values(stmt, values, "get_node"));
    if (!DADUR_TRY(step(stmt, "get_node"))) return std::nullopt;
    return DADUR_TRY(decode_node_row(stmt));
  });
}

Result<void> SqliteGraphBackend::upsert_edge(const GraphEdge& edge, bool bulk_import) const {
  std::string attributes = DADUR_TRY(encode_attributes(edge.attributes, bulk_import));
  std::vector<SqlValue> values{edge.edge_id,
                               edge.source_node_id,
                               edge.target_node_id,
                               std::string(scope_name(edge.scope)),
                               edge.relationship,
                               edge.weight ? SqlValue(*edge.weight) : SqlValue(),
                               std::move(attributes),
                               fmt_datetime(edge.created_at)};
  return store_->with_connection([&](Connection& conn) -> Result<void> {
    DADUR_TRY(execute(conn, UPSERT_EDGE_SQL, values, "upsert_edge"));
    return {};
  });
}

Result<std::vector<GraphEdge>> SqliteGraphBackend::get_edges_for_node(
    std::string_view node_id, GraphScope scope, EdgeDirection direction,
    const std::optional<std::vector<std::string>>& relationship_filter) const {
  std::string_view condition;
  switch (direction) {
    case EdgeDirection::Outgoing: condition = "source_node_id = ?1 AND scope = ?2"; break;
    case EdgeDirection::Incoming: condition = "target_node_id = ?1 AND scope = ?2"; break;
    case EdgeDirection::Both: condition = "(source_node_id = ?1 OR target_node_id = ?1) AND scope = ?2"; break;
  }
  const bool filtered = relationship_filter && !relationship_filter->empty();
  std::string sql = fmt::format("SELECT {} FROM kavrigraph_edges WHERE {}", service::EDGE_COLUMNS, condition);
  std::vector<SqlValue> values{std::string(node_id), std::string(scope_name(scope))};
  if (filtered) {
    sql += " AND relationship IN (SELECT value FROM json_each(?3)) ORDER BY created_at DESC";
    values.emplace_back(json::to_text(*relationship_filter));
  } else {
    sql += " ORDER BY created_at DESC";
  }
  return store_->with_connection([&](Connection& conn) -> Result<std::vector<GraphEdge>> {
    Statement stmt = DADUR_TRY(prepare(conn, sql, "get_edges_for_node prepare"));
    DADUR_TRY_VOID(bind_values(stmt, values, "get_edges_for_node query"));
    std::vector<GraphEdge> edges;
    while (DADUR_TRY(step(stmt, "get_edges_for_node row"))) edges.push_back(DADUR_TRY(decode_edge_row(stmt)));
    return edges;
  });
}

Result<std::uint64_t> SqliteGraphBackend::count_edges(GraphScope scope) const {
  const std::vector<SqlValue> values{std::string(scope_name(scope))};
  return store_->with_connection([&](Connection& conn) -> Result<std::uint64_t> {
    constexpr std::string_view label = "count_edges";
    Statement stmt = DADUR_TRY(prepare(conn, "SELECT COUNT(*) FROM kavrigraph_edges WHERE scope = ?1", label));
    DADUR_TRY_VOID(bind_values(stmt, values, label));
    if (!DADUR_TRY(step(stmt, label))) {
      return std::unexpected(map_sqlite_error(store::sqlite::no_rows(), label));
    }
    return unsigned_count(DADUR_TRY(integer_column(stmt, 0, label)));
  });
}

Result<std::vector<KhopEntry>> SqliteGraphBackend::traverse_k_hop(std::string_view start_node_id, GraphScope scope,
                                                                  const TraversalConfig& config) const {
  DADUR_TRY_VOID(service::check_traversal(config));
  const std::string_view next_node = service::khop_next_node(config.direction);
  std::string_view join;
  switch (config.direction) {
    case EdgeDirection::Outgoing:
      join =
          "JOIN kavrigraph_edges e ON e.source_node_id = f.node_id AND e.scope = ?2 AND e.relationship IN (SELECT "
          "value FROM json_each(?3))";
      break;
    case EdgeDirection::Incoming:
      join =
          "JOIN kavrigraph_edges e ON e.target_node_id = f.node_id AND e.scope = ?2 AND e.relationship IN (SELECT "
          "value FROM json_each(?3))";
      break;
    case EdgeDirection::Both:
      join =
          "JOIN kavrigraph_edges e ON (e.source_node_id = f.node_id OR e.target_node_id = f.node_id) AND e.scope = "
          "?2 AND e.relationship IN (SELECT value FROM json_each(?3))";
      break;
  }
  const std::string sql = fmt::format(
      "WITH RECURSIVE frontier(node_id, scope, depth) AS (SELECT node_id, scope, 0 FROM kavrigraph_nodes WHERE "
      "node_id = ?1 AND scope = ?2 UNION SELECT {}, ?2, f.depth + 1 FROM frontier f {} WHERE f.depth < ?4) SELECT "
      "n.node_id, n.scope, n.node_type, n.attributes, n.version, n.updated_by, n.updated_at, n.created_at, "
      "n.signature, n.signing_key_id, n.signature_verified, MIN(f.depth) AS depth FROM frontier f JOIN "
      "kavrigraph_nodes n ON n.node_id = f.node_id AND n.scope = f.scope GROUP BY n.node_id, n.scope, n.node_type, "
      "n.attributes, n.version, n.updated_by, n.updated_at, n.created_at, n.signature, n.signing_key_id, "
      "n.signature_verified ORDER BY depth ASC, n.node_id ASC LIMIT ?5",
      next_node, join);
  const std::vector<SqlValue> values{std::string(start_node_id), std::string(scope_name(scope)),
                                     json::to_text(config.edge_relationships),
                                     static_cast<std::int64_t>(config.max_depth), service::khop_row_cap(config)};
  return store_->with_connection([&](Connection& conn) -> Result<std::vector<KhopEntry>> {
    Statement stmt = DADUR_TRY(prepare(conn, sql, "traverse_k_hop prepare"));
    DADUR_TRY_VOID(bind_values(stmt, values, "traverse_k_hop query"));
    std::vector<KhopEntry> entries;
    std::optional<int> depth_column;
    while (DADUR_TRY(step(stmt, "khop row"))) {
      if (!depth_column) {
        depth_column = stmt.column_index("depth");
        if (!depth_column) return std::unexpected(backend("khop row", store::sqlite::invalid_column_name("depth").message));
      }
      const std::int64_t depth = DADUR_TRY(integer_column(stmt, *depth_column, "khop row"));
      entries.push_back(KhopEntry{DADUR_TRY(decode_node_row(stmt)), unsigned_count(depth)});
    }
    return entries;
  });
}

Result<NodeListPage> SqliteGraphBackend::query_nodes(const NodeFilter& filter, const std::optional<ListCursor>& cursor,
                                                     std::int64_t limit) const {
  DADUR_TRY(service::required_scope(filter));
  DADUR_TRY_VOID(service::check_limit(limit));
  std::vector<std::string> clauses;
  std::vector<SqlValue> values;
  DADUR_TRY_VOID(push_filter_clauses(filter, clauses, values));
  DADUR_TRY_VOID(service::check_cursor(cursor));
  if (cursor) {
    clauses.emplace_back("(updated_at, node_id) < (?, ?)");
    values.emplace_back(fmt_datetime(cursor->last_ts));
    values.emplace_back(cursor->last_id);
  }
  values.emplace_back(limit);
  const std::string sql =
      fmt::format("SELECT {} FROM kavrigraph_nodes WHERE {} ORDER BY updated_at DESC, node_id DESC LIMIT ?",
                  service::NODE_COLUMNS, fmt::join(clauses, " AND "));
  auto items = store_->with_connection([&](Connection& conn) -> Result<std::vector<GraphNode>> {
    Statement stmt = DADUR_TRY(prepare(conn, sql, "query_nodes prepare"));
    DADUR_TRY_VOID(bind_values(stmt, values, "query_nodes query"));
    std::vector<GraphNode> nodes;
    nodes.reserve(static_cast<std::size_t>(std::min<std::int64_t>(limit, 1024)));
    while (DADUR_TRY(step(stmt, "query_nodes row"))) nodes.push_back(DADUR_TRY(decode_node_row(stmt)));
    return nodes;
  });
  if (!items) return std::unexpected(std::move(items.error()));
  return service::make_page(std::move(*items), limit);
}

Result<std::uint64_t> SqliteGraphBackend::count_nodes(const NodeFilter& filter) const {
  DADUR_TRY(service::required_scope(filter));
  std::vector<std::string> clauses;
  std::vector<SqlValue> values;
  DADUR_TRY_VOID(push_filter_clauses(filter, clauses, values));
  const std::string sql = fmt::format("SELECT COUNT(*) FROM kavrigraph_nodes WHERE {}", fmt::join(clauses, " AND "));
  return store_->with_connection([&](Connection& conn) -> Result<std::uint64_t> {
    constexpr std::string_view label = "count_nodes";
    Statement stmt = DADUR_TRY(prepare(conn, sql, label));
    DADUR_TRY_VOID(bind_values(stmt, values, label));
    if (!DADUR_TRY(step(stmt, label))) return std::unexpected(map_sqlite_error(store::sqlite::no_rows(), label));
    return unsigned_count(DADUR_TRY(integer_column(stmt, 0, label)));
  });
}

Result<std::unordered_map<std::string, std::uint64_t>> SqliteGraphBackend::count_nodes_by_type(GraphScope scope) const {
  const std::vector<SqlValue> values{std::string(scope_name(scope))};
  return store_->with_connection([&](Connection& conn) -> Result<std::unordered_map<std::string, std::uint64_t>> {
    Statement stmt = DADUR_TRY(prepare(
        conn, "SELECT node_type, COUNT(*) FROM kavrigraph_nodes WHERE scope = ?1 GROUP BY node_type",
        "count_nodes_by_type prepare"));
    DADUR_TRY_VOID(bind_values(stmt, values, "count_nodes_by_type query"));
    std::unordered_map<std::string, std::uint64_t> counts;
    constexpr std::string_view label = "count_nodes_by_type row";
    while (DADUR_TRY(step(stmt, label))) {
      std::string type = DADUR_TRY(text_column(stmt, 0, label));
      counts[std::move(type)] = unsigned_count(DADUR_TRY(integer_column(stmt, 1, label)));
    }
    return counts;
  });
}

}  // namespace dadur_persist::graph::sqlite
