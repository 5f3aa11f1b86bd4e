#include "persist/federation/topology.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/src/json/write.hpp"
#include "persist/federation/attestation_admission.hpp"

namespace dadur_persist::federation::topology {

namespace {

constexpr std::string_view kEdgeTypes[] = {"direct", "delegated", "adversarial"};

bool is_retraction(const Attestation& a) { return a.attestation_type == "withdraws" || a.attestation_type == "recants"; }

std::string dimension_of(const json::Value& envelope) {
  const auto* d = envelope.find("dimension");
  auto text = d ? d->as_string() : std::nullopt;
  return text ? std::string(*text) : std::string();
}

}  // namespace

std::expected<EdgeType, json::Error> EdgeTypeCodec::read(json::Reader& r) {
  auto s = r.read_string("an edge type");
  if (!s) return std::unexpected(s.error());
  for (std::size_t i = 0; i < std::size(kEdgeTypes); ++i) {
    if (*s == kEdgeTypes[i]) return static_cast<EdgeType>(i);
  }
  return std::unexpected(r.fix(json::Error::custom("unknown edge type: " + std::string(*s))));
}

void EdgeTypeCodec::write(std::string& out, const EdgeType& v) {
  json::write_string(out, kEdgeTypes[static_cast<std::size_t>(v)]);
}

json::Value EdgeTypeCodec::to_value(const EdgeType& v) {
  return json::Value(std::string(kEdgeTypes[static_cast<std::size_t>(v)]));
}

Result<TrustTopology> build_trust_topology(const FederationDirectory& directory, const FederationDirectoryFilter& filter) {
  Result<std::vector<Attestation>> selected;
  if (filter.granter_key) {
    selected = directory.list_attestations_by(*filter.granter_key);
    if (selected && filter.grantee_key) {
      std::erase_if(*selected, [&](const Attestation& a) { return a.attested_key_id != *filter.grantee_key; });
    }
  } else if (filter.grantee_key) {
    selected = directory.list_attestations_for(*filter.grantee_key);
  } else {
    return std::unexpected(
        Error::invalid_argument("FederationDirectoryFilter must set at least one of granter_key or grantee_key"));
  }
  if (!selected) return std::unexpected(std::move(selected.error()));
  if (filter.purpose) {
    std::erase_if(*selected, [&](const Attestation& a) {
      const auto* d = a.attestation_envelope.find("dimension");
      return d == nullptr || d->as_string() != std::optional<std::string_view>(*filter.purpose);
    });
  }

  using Pair = std::pair<std::string, std::string>;
  std::vector<const Attestation*> scores;
  std::map<Pair, Instant> revoked;
  std::unordered_set<std::string> delegated;
  for (const auto& a : *selected) {
    if (a.attestation_type == "scores") {
      scores.push_back(&a);
    } else if (is_retraction(a)) {
      revoked.try_emplace(Pair{a.attesting_key_id, a.attested_key_id}, a.asserted_at);
    } else if (a.attestation_type == "delegates_to") {
      delegated.insert(a.attested_key_id);
    }
  }
  std::vector<std::string> scorers;
  for (const auto* a : scores) {
    if (std::find(scorers.begin(), scorers.end(), a->attesting_key_id) == scorers.end()) {
      scorers.push_back(a->attesting_key_id);
    }
  }
  for (const auto& scorer : scorers) {
    auto about = directory.list_attestations_for(scorer);
    if (!about) return std::unexpected(std::move(about.error()));
    for (const auto& a : *about) {
      if (a.attestation_type == "delegates_to") delegated.insert(a.attested_key_id);
    }
  }

  struct Group {
    double weight = 0;
    Instant earliest;
  };
  // (scorer, scored key, dimension), in first-seen order.
  std::vector<std::tuple<std::string, std::string, std::string>> order;
  std::map<std::tuple<std::string, std::string, std::string>, Group> groups;
  for (const auto* a : scores) {
    auto key = std::make_tuple(a->attesting_key_id, a->attested_key_id, dimension_of(a->attestation_envelope));
    auto [it, added] = groups.try_emplace(key, Group{0, a->asserted_at});
    if (added) order.push_back(key);
    it->second.weight += a->weight.value_or(1.0);
    it->second.earliest = std::min(it->second.earliest, a->asserted_at);
  }

  TrustTopology out;
  std::vector<std::string> node_keys;
  const auto note_node = [&](const std::string& key) {
    if (std::find(node_keys.begin(), node_keys.end(), key) == node_keys.end()) node_keys.push_back(key);
  };
  for (const auto& key : order) {
    const auto& [scorer, scored, dimension] = key;
    const Group& g = groups.at(key);
    TrustEdge edge{scored, scorer, dimension, dimension, g.weight, EdgeType::Direct, g.earliest, std::nullopt};
    if (auto r = revoked.find(Pair{scorer, scored}); r != revoked.end()) {
      if (!filter.include_revoked) continue;
      edge.edge_type = EdgeType::Adversarial;
      edge.revoked_at = r->second;
    } else if (delegated.contains(scorer)) {
      edge.edge_type = EdgeType::Delegated;
    }
    note_node(edge.from_key);
    note_node(edge.to_key);
    out.edges.push_back(std::move(edge));
  }
  for (const auto& key : node_keys) {
    auto record = directory.lookup_public_key(key);
    if (!record) return std::unexpected(std::move(record.error()));
    if (*record) {
      out.nodes.push_back(TrustNode{(*record)->key_id, (*record)->identity_type, (*record)->identity_ref});
    } else {
      out.nodes.push_back(TrustNode{key, "", std::nullopt});
    }
  }
  std::stable_sort(out.nodes.begin(), out.nodes.end(),
                   [](const TrustNode& a, const TrustNode& b) { return a.key_id < b.key_id; });
  std::stable_sort(out.edges.begin(), out.edges.end(), [](const TrustEdge& a, const TrustEdge& b) {
    return std::tie(a.from_key, a.to_key, a.purpose) < std::tie(b.from_key, b.to_key, b.purpose);
  });
  return out;
}

std::optional<std::string> envelope_field_str_or_set(const json::Value& envelope, std::string_view member) {
  const auto* v = envelope.find(member);
  if (v == nullptr) return std::nullopt;
  if (auto s = v->as_string()) return std::string(*s);
  const auto* a = v->as_array();
  if (a == nullptr) return std::nullopt;
  std::optional<std::string> out;
  for (const auto& e : *a) {
    auto s = e.as_string();
    if (!s) continue;
    if (out) {
      *out += ',';
      *out += *s;
    } else {
      out = std::string(*s);
    }
  }
  return out;
}

Result<DelegationGraph> build_delegation_graph(const FederationDirectory& directory, std::string_view from_key,
                                               std::size_t max_depth) {
  if (from_key.empty()) return std::unexpected(Error::invalid_argument("from_key must be non-empty"));
  const std::size_t limit = std::min(max_depth, admission::MAX_DELEGATION_DEPTH);
  DelegationGraph out{std::string(from_key), limit, {}};
  std::deque<std::pair<std::string, std::size_t>> queue{{std::string(from_key), 0}};
  std::unordered_set<std::string> visited{std::string(from_key)};
  while (!queue.empty()) {
    auto [key, depth] = std::move(queue.front());
    queue.pop_front();
    if (depth >= limit) continue;
    auto listed = directory.list_attestations_by(key);
    if (!listed) return std::unexpected(std::move(listed.error()));
    std::unordered_map<std::string, WithdrawalEntry> withdrawals;
    for (const auto& a : *listed) {
      if (is_retraction(a)) {
        withdrawals.try_emplace(a.attested_key_id, WithdrawalEntry{a.attesting_key_id, a.asserted_at, a.attestation_type});
      }
    }
    for (const auto& a : *listed) {
      if (a.attestation_type != "delegates_to") continue;
      DelegationEdge edge;
      edge.from_key = a.attesting_key_id;
      edge.to_key = a.attested_key_id;
      auto scope = envelope_field_str_or_set(a.attestation_envelope, "scope");
      edge.scope = scope && !scope->empty() ? *scope : dimension_of(a.attestation_envelope);
      edge.granted_at = a.asserted_at;
      if (const auto* refs = a.attestation_envelope.find("evidence_refs"); refs && refs->as_array()) {
        for (const auto& r : *refs->as_array()) {
          if (auto s = r.as_string()) edge.evidence_refs.emplace_back(*s);
        }
      }
      if (auto w = withdrawals.find(a.attested_key_id); w != withdrawals.end()) edge.withdrawn_by = w->second;
      edge.depth = depth + 1;
      if (depth + 1 < limit && visited.insert(a.attested_key_id).second) queue.emplace_back(a.attested_key_id, depth + 1);
      out.edges.push_back(std::move(edge));
    }
  }
  std::stable_sort(out.edges.begin(), out.edges.end(), [](const DelegationEdge& a, const DelegationEdge& b) {
    return std::tie(a.depth, a.from_key, a.to_key) < std::tie(b.depth, b.from_key, b.to_key);
  });
  return out;
}

std::string to_json(const TrustTopology& topology) {
  std::string out;
  json::Codec<TrustTopology>::write(out, topology);
  return out;
}

std::string to_json(const DelegationGraph& graph) {
  std::string out;
  json::Codec<DelegationGraph>::write(out, graph);
  return out;
}

}  // namespace dadur_persist::federation::topology
