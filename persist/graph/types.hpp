// Graph memory's records: typed nodes and directed, typed edges in four scopes, the filters,
// cursors and traversal settings that select them, their JSON forms, and the graph error.
//
// JSON forms (compact, members in declaration order, absent optionals left out):
//   GraphNode     {"node_id","scope","node_type","attributes","version","updated_by","updated_at",
//                  "created_at","signature"?,"signing_key_id"?,"signature_verified"}
//   GraphEdge     {"edge_id","source_node_id","target_node_id","scope","relationship","weight"?,
//                  "attributes","created_at"}
//   ListCursor    {"version","last_ts","last_id"};  NodeListPage {"items","next_cursor"?}
//   KhopEntry     {"node","depth"}
// A free JSON value (the attributes) is written with its object members in ascending byte order
// of their keys, integers within 64 bits in plain decimal ("-0" as "0") and every other number
// as the text it was read with. Date-times are written in UTC with "Z" and a fraction of 3, 6 or
// 9 digits when it is not zero.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"
#include "base/src/json/value.hpp"
#include "base/src/rfc3339.hpp"

namespace dadur_persist::graph {

namespace json = dadur_base::json;
using Instant = dadur_base::rfc3339::Instant;

// ---- the graph error ----------------------------------------------------------------------

class Error {
 public:
  enum class Kind {
    InvalidArgument,
    AttributesTooLarge,
    NotAuthorized,
    Conflict,
    NotFound,
    Backend,
    NotImplemented,
    Internal,
  };

  static Error invalid_argument(std::string message) { return Error(Kind::InvalidArgument, std::move(message)); }
  static Error attributes_too_large(std::uint64_t size, std::uint64_t cap) {
    Error e(Kind::AttributesTooLarge, {});
    e.size_ = size;
    e.cap_ = cap;
    return e;
  }
  static Error not_authorized(std::string message) { return Error(Kind::NotAuthorized, std::move(message)); }
  static Error conflict(std::string message) { return Error(Kind::Conflict, std::move(message)); }
  static Error not_found(std::string message) { return Error(Kind::NotFound, std::move(message)); }
  static Error backend(std::string message) { return Error(Kind::Backend, std::move(message)); }
  static Error not_implemented(std::string_view fixed) { return Error(Kind::NotImplemented, std::string(fixed)); }
  static Error internal(std::string message) { return Error(Kind::Internal, std::move(message)); }

  Kind kind() const { return kind_; }
  // The carried text (empty for attributes-too-large, which carries size and cap).
  const std::string& message() const { return message_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t cap() const { return cap_; }

  // "invalid argument: {}", "attributes too large: {} bytes exceeds cap of {}", ...
  std::string to_string() const;
  // The stable kind code: "kavrigraph_invalid_argument", ... "kavrigraph_internal".
  std::string_view code() const;

 private:
  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
  std::uint64_t size_ = 0;
  std::uint64_t cap_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

// ---- enumerations -------------------------------------------------------------------------

enum class GraphScope { Local, Identity, Environment, Community };
inline auto json_enum(json::Tag<GraphScope>) {
  return json::enumeration<GraphScope>({{GraphScope::Local, "LOCAL"},
                                        {GraphScope::Identity, "IDENTITY"},
                                        {GraphScope::Environment, "ENVIRONMENT"},
                                        {GraphScope::Community, "COMMUNITY"}});
}
// "LOCAL", "IDENTITY", "ENVIRONMENT", "COMMUNITY": the JSON form and the SQL value.
std::string_view scope_name(GraphScope scope);
// The scope whose name is exactly `text` (letter case counts), or nothing.
std::optional<GraphScope> parse_scope(std::string_view text);

enum class EdgeDirection { Outgoing, Incoming, Both };
inline auto json_enum(json::Tag<EdgeDirection>) {
  return json::enumeration<EdgeDirection>(
      {{EdgeDirection::Outgoing, "outgoing"}, {EdgeDirection::Incoming, "incoming"}, {EdgeDirection::Both, "both"}});
}

// A free JSON value written with integers in plain decimal and other numbers as read.
struct AttributesCodec {
  static std::expected<json::Value, json::Error> read(json::Reader& r) { return r.read_value(); }
  static void write(std::string& out, const json::Value& v);
  static json::Value to_value(const json::Value& v) { return v; }
};

// The compact text of a free JSON value (members by key, plain integers).
std::string attributes_text(const json::Value& value);

// ---- records ------------------------------------------------------------------------------

struct GraphNode {
  std::string node_id;
  GraphScope scope = GraphScope::Local;
  std::string node_type;
  json::Value attributes;
  std::int32_t version = 1;
  std::string updated_by;
  Instant updated_at;
  Instant created_at;
  std::optional<std::string> signature;
  std::optional<std::string> signing_key_id;
  bool signature_verified = false;
};
inline auto json_record(json::Tag<GraphNode>) {
  using json::field;
  using R = GraphNode;
  return json::record<R>("GraphNode", field("node_id", &R::node_id), field("scope", &R::scope),
                         field("node_type", &R::node_type),
                         field("attributes", &R::attributes).with<AttributesCodec>(), field("version", &R::version),
                         field("updated_by", &R::updated_by), field("updated_at", &R::updated_at),
                         field("created_at", &R::created_at), field("signature", &R::signature),
                         field("signing_key_id", &R::signing_key_id),
                         field("signature_verified", &R::signature_verified).or_default(false));
}

struct GraphEdge {
  std::string edge_id;
  std::string source_node_id;
  std::string target_node_id;
  GraphScope scope = GraphScope::Local;
  std::string relationship;
  std::optional<double> weight;
  json::Value attributes;
  Instant created_at;
};
inline auto json_record(json::Tag<GraphEdge>) {
  using json::field;
  using R = GraphEdge;
  return json::record<R>("GraphEdge", field("edge_id", &R::edge_id), field("source_node_id", &R::source_node_id),
                         field("target_node_id", &R::target_node_id), field("scope", &R::scope),
                         field("relationship", &R::relationship), field("weight", &R::weight),
                         field("attributes", &R::attributes).with<AttributesCodec>().or_default(),
                         field("created_at", &R::created_at));
}

// The keyset position of a node listing.
struct ListCursor {
  std::string version;
  Instant last_ts;
  std::string last_id;
};
inline auto json_record(json::Tag<ListCursor>) {
  using json::field;
  using R = ListCursor;
  return json::record<R>("ListCursor", field("version", &R::version), field("last_ts", &R::last_ts),
                         field("last_id", &R::last_id));
}

// The only cursor version in use.
inline constexpr std::string_view CURSOR_VERSION = "v1";

struct NodeListPage {
  std::vector<GraphNode> items;
  std::optional<ListCursor> next_cursor;
};
inline auto json_record(json::Tag<NodeListPage>) {
  using json::field;
  using R = NodeListPage;
  return json::record<R>("NodeListPage", field("items", &R::items), field("next_cursor", &R::next_cursor));
}

struct KhopEntry {
  GraphNode node;
  std::uint64_t depth = 0;
};
inline auto json_record(json::Tag<KhopEntry>) {
  using json::field;
  using R = KhopEntry;
  return json::record<R>("KhopEntry", field("node", &R::node), field("depth", &R::depth));
}

struct NodeExcludeRule {
  std::string node_type;
  std::string node_id_pattern;  // an SQL LIKE pattern over node_id
};
inline auto json_record(json::Tag<NodeExcludeRule>) {
  using json::field;
  using R = NodeExcludeRule;
  return json::record<R>("NodeExcludeRule", field("node_type", &R::node_type),
                         field("node_id_pattern", &R::node_id_pattern));
}

struct AttributeMatch {
  std::string path;
  std::optional<std::vector<std::string>> equals_any;
  std::optional<std::vector<std::string>> array_contains_any;
};
inline auto json_record(json::Tag<AttributeMatch>) {
  using json::field;
  using R = AttributeMatch;
  return json::record<R>("AttributeMatch", field("path", &R::path), field("equals_any", &R::equals_any),
                         field("array_contains_any", &R::array_contains_any));
}

struct NodeFilter {
  std::optional<GraphScope> scope;
  std::optional<std::string> node_type;
  std::optional<json::Value> attributes_contains;
  std::optional<Instant> updated_after;
  std::optional<Instant> updated_before;
  std::optional<NodeExcludeRule> exclude;
  std::optional<AttributeMatch> attribute_match;
};
inline auto json_record(json::Tag<NodeFilter>) {
  using json::field;
  using R = NodeFilter;
  return json::record<R>("NodeFilter", field("scope", &R::scope).positional_required(),
                         field("node_type", &R::node_type),
                         field("attributes_contains", &R::attributes_contains).with<AttributesCodec>(),
                         field("updated_after", &R::updated_after), field("updated_before", &R::updated_before),
                         field("exclude", &R::exclude), field("attribute_match", &R::attribute_match));
}

// The deepest traversal accepted.
inline constexpr std::uint64_t MAX_KHOP_DEPTH = 16;
// per_level_limit when the JSON form leaves it out.
inline constexpr std::uint64_t DEFAULT_PER_LEVEL_LIMIT = 1024;

struct TraversalConfig {
  std::uint64_t max_depth = 0;
  std::vector<std::string> edge_relationships;
  EdgeDirection direction = EdgeDirection::Outgoing;
  std::uint64_t per_level_limit = DEFAULT_PER_LEVEL_LIMIT;
};
inline auto json_record(json::Tag<TraversalConfig>) {
  using json::field;
  using R = TraversalConfig;
  return json::record<R>("TraversalConfig", field("max_depth", &R::max_depth),
                         field("edge_relationships", &R::edge_relationships), field("direction", &R::direction),
                         field("per_level_limit", &R::per_level_limit).or_default(DEFAULT_PER_LEVEL_LIMIT));
}

}  // namespace dadur_persist::graph
