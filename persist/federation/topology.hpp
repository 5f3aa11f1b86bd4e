// The trust graph around a key, as audit views: the weighted score graph (trust topology) and
// the delegations below a key (delegation graph). Both read the directory with its unfiltered
// listings: expiry, key revocations and the current-key read play no part here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"
#include "persist/federation/directory.hpp"

namespace dadur_persist::federation::topology {

namespace json = dadur_base::json;
using Instant = dadur_base::rfc3339::Instant;

// ---- trust topology ----

struct FederationDirectoryFilter {
  std::optional<std::string> granter_key;
  std::optional<std::string> grantee_key;
  std::optional<std::string> purpose;
  bool include_revoked = false;
};
inline auto json_record(json::Tag<FederationDirectoryFilter>) {
  using json::field;
  using R = FederationDirectoryFilter;
  return json::record<R>("FederationDirectoryFilter", field("granter_key", &R::granter_key),
                         field("grantee_key", &R::grantee_key), field("purpose", &R::purpose),
                         field("include_revoked", &R::include_revoked).or_default());
}

enum class EdgeType : std::uint8_t { Direct, Delegated, Adversarial };
// "direct", "delegated", "adversarial".
struct EdgeTypeCodec {
  static std::expected<EdgeType, json::Error> read(json::Reader& r);
  static void write(std::string& out, const EdgeType& v);
  static json::Value to_value(const EdgeType& v);
};

struct TrustNode {
  std::string key_id;
  std::string identity_type;  // empty when the key has no record
  std::optional<std::string> identity_ref;
  bool operator==(const TrustNode&) const = default;
};
inline auto json_record(json::Tag<TrustNode>) {
  using json::field;
  using R = TrustNode;
  return json::record<R>("TrustNode", field("key_id", &R::key_id), field("identity_type", &R::identity_type),
                         field("identity_ref", &R::identity_ref));
}

// One edge per scorer, scored key and dimension: from the scored key to the scorer.
struct TrustEdge {
  std::string from_key;
  std::string to_key;
  std::string purpose;
  std::string scope;
  double weight = 0;
  EdgeType edge_type = EdgeType::Direct;
  Instant granted_at;
  std::optional<Instant> revoked_at;
  bool operator==(const TrustEdge&) const = default;
};
inline auto json_record(json::Tag<TrustEdge>) {
  using json::field;
  using R = TrustEdge;
  return json::record<R>("TrustEdge", field("from_key", &R::from_key), field("to_key", &R::to_key),
                         field("purpose", &R::purpose), field("scope", &R::scope), field("weight", &R::weight),
                         field("edge_type", &R::edge_type).with<EdgeTypeCodec>(), field("granted_at", &R::granted_at),
                         field("revoked_at", &R::revoked_at));
}

struct TrustTopology {
  std::vector<TrustNode> nodes;
  std::vector<TrustEdge> edges;
};
inline auto json_record(json::Tag<TrustTopology>) {
  using json::field;
  using R = TrustTopology;
  return json::record<R>("TrustTopology", field("nodes", &R::nodes), field("edges", &R::edges));
}

// The "scores" around the filter's key as a graph: scores grouped by (scorer, scored key,
// dimension) with their weights summed (a missing weight counts 1.0) and their earliest time;
// a pair the scorer withdrew or recanted is left out, or typed adversarial with
// include_revoked; a scorer named as delegate by any "delegates_to" gives delegated edges.
// Nodes and edges sorted. InvalidArgument without either key.
Result<TrustTopology> build_trust_topology(const FederationDirectory& directory, const FederationDirectoryFilter& filter);

// ---- delegation graph ----

struct WithdrawalEntry {
  std::string key_id;
  Instant withdrawn_at;
  std::string kind;
  bool operator==(const WithdrawalEntry&) const = default;
};
inline auto json_record(json::Tag<WithdrawalEntry>) {
  using json::field;
  using R = WithdrawalEntry;
  return json::record<R>("WithdrawalEntry", field("key_id", &R::key_id), field("withdrawn_at", &R::withdrawn_at),
                         field("kind", &R::kind));
}

struct DelegationEdge {
  std::string from_key;
  std::string to_key;
  std::string scope;
  Instant granted_at;
  std::vector<std::string> evidence_refs;
  std::optional<WithdrawalEntry> withdrawn_by;
  std::uint64_t depth = 0;
  bool operator==(const DelegationEdge&) const = default;
};
inline auto json_record(json::Tag<DelegationEdge>) {
  using json::field;
  using R = DelegationEdge;
  return json::record<R>("DelegationEdge", field("from_key", &R::from_key), field("to_key", &R::to_key),
                         field("scope", &R::scope), field("granted_at", &R::granted_at),
                         field("evidence_refs", &R::evidence_refs), field("withdrawn_by", &R::withdrawn_by),
                         field("depth", &R::depth));
}

struct DelegationGraph {
  std::string root_key;
  std::uint64_t max_depth = 0;
  std::vector<DelegationEdge> edges;
};
inline auto json_record(json::Tag<DelegationGraph>) {
  using json::field;
  using R = DelegationGraph;
  return json::record<R>("DelegationGraph", field("root_key", &R::root_key), field("max_depth", &R::max_depth),
                         field("edges", &R::edges));
}

// The envelope member as text: a string as it is; an array's string elements joined with ","
// (none: nothing); anything else nothing.
std::optional<std::string> envelope_field_str_or_set(const json::Value& envelope, std::string_view member);

// Every "delegates_to" issued by the start key, then by each key it reached, down to
// min(max_depth, 16) levels; a withdrawn delegation stays, with its issuer's newest withdrawal.
// Edges sorted by (depth, from_key, to_key), stable. InvalidArgument for an empty start key.
Result<DelegationGraph> build_delegation_graph(const FederationDirectory& directory, std::string_view from_key,
                                               std::size_t max_depth);

// Compact JSON, members in declaration order, absent optionals left out.
std::string to_json(const TrustTopology& topology);
std::string to_json(const DelegationGraph& graph);

}  // namespace dadur_persist::federation::topology
