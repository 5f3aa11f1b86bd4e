#include "edge/inbound/delegation.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/src/json/parse.hpp"
#include "persist/federation/directory.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/client.hpp"
#include "persist/store/postgres/federation_directory.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/store/sqlite/federation_directory.hpp"

namespace dadur_edge::inbound {

namespace types = dadur_persist::federation::types;
namespace json = dadur_base::json;

std::string_view to_string(ReachVerdict verdict) {
  switch (verdict) {
    case ReachVerdict::Reachable: return "reachable";
    case ReachVerdict::RetractedAtRoot: return "retracted_at_root";
    case ReachVerdict::MissingScope: return "missing_scope";
    case ReachVerdict::SignerUnreached: return "signer_unreached";
    case ReachVerdict::SubstrateUnavailable: return "substrate_unavailable";
    case ReachVerdict::NoTrustRoots: return "no_trust_roots";
  }
  return "signer_unreached";
}

namespace {

constexpr std::string_view kListSql =
    "SELECT attested_key_id, attestation_type, {} FROM {} WHERE attesting_key_id = {} AND tier = 'federation' "
    "ORDER BY asserted_at DESC";

std::expected<types::Attestation, std::string> listed_row(std::string_view issuer, std::string attested,
                                                          std::string type, std::string_view envelope_text) {
  types::Attestation a;
  a.attesting_key_id = std::string(issuer);
  a.attested_key_id = std::move(attested);
  a.attestation_type = std::move(type);
  auto envelope = json::parse(envelope_text);
  if (!envelope) return std::unexpected("attestation_envelope: " + envelope.error().to_string());
  a.attestation_envelope = std::move(*envelope);
  return a;
}

std::expected<std::vector<types::Attestation>, std::string> list_sqlite(
    const dadur_persist::store::sqlite::SqliteBackend& backend, std::string_view issuer) {
  namespace sq = dadur_persist::store::sqlite;
  return backend.with_connection([&](sq::Connection& conn) -> std::expected<std::vector<types::Attestation>, std::string> {
    auto fail = [](const sq::SqliteError& e) { return std::unexpected("list_attestations_by: " + e.message); };
    auto stmt = conn.prepare(fmt::format(kListSql, "attestation_envelope", "federation_attestations", "?1"));
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind(1, issuer); !b) return fail(b.error());
    std::vector<types::Attestation> out;
    for (;;) {
      auto r = stmt->step();
      if (!r) return fail(r.error());
      if (!*r) break;
      auto a = listed_row(issuer, stmt->column_text(0), stmt->column_text(1), stmt->column_text(2));
      if (!a) return std::unexpected(a.error());
      out.push_back(std::move(*a));
    }
    return out;
  });
}

std::expected<std::vector<types::Attestation>, std::string> list_postgres(
    const dadur_persist::store::postgres::PostgresBackend& backend, std::string_view issuer) {
  namespace pg = dadur_persist::store::postgres;
  auto client = backend.get_client();
  if (!client) return std::unexpected(client.error().to_string());
  auto rows = (*client)->query(
      fmt::format(kListSql, "attestation_envelope::text", "zuzadezuz.federation_attestations", "$1"),
      {pg::Param::text(issuer)});
  if (!rows) return std::unexpected("list_attestations_by: " + rows.error().message);
  std::vector<types::Attestation> out;
  for (int i = 0; i < rows->size(); ++i) {
    if (rows->is_null(i, 0) || rows->is_null(i, 1) || rows->is_null(i, 2)) {
      return std::unexpected(std::string("list_attestations_by: null column"));
    }
    auto a = listed_row(issuer, std::string(rows->value(i, 0)), std::string(rows->value(i, 1)), rows->value(i, 2));
    if (!a) return std::unexpected(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

}  // namespace

AttestationLister attestation_lister_for(std::shared_ptr<const dadur_persist::federation::FederationDirectory> directory) {
  if (dynamic_cast<const dadur_persist::store::sqlite::SqliteFederationDirectory*>(directory.get()) != nullptr) {
    return [directory](std::string_view key_id) {
      const auto& d = static_cast<const dadur_persist::store::sqlite::SqliteFederationDirectory&>(*directory);
      return list_sqlite(d.backend(), key_id);
    };
  }
  if (dynamic_cast<const dadur_persist::store::postgres::PostgresFederationDirectory*>(directory.get()) != nullptr) {
    return [directory](std::string_view key_id) {
      const auto& d = static_cast<const dadur_persist::store::postgres::PostgresFederationDirectory&>(*directory);
      return list_postgres(d.backend(), key_id);
    };
  }
  return [](std::string_view) -> std::expected<std::vector<types::Attestation>, std::string> {
    return std::unexpected(std::string("attestations not readable from this directory"));
  };
}

namespace {

// The scope member of a delegation: one text or an array of texts; none when it is neither.
std::optional<std::set<std::string>> scope_set(const json::Value& envelope) {
  const auto* scope = envelope.find("scope");
  if (scope == nullptr) return std::nullopt;
  std::set<std::string> out;
  if (auto s = scope->as_string()) {
    out.emplace(*s);
    return out;
  }
  if (const auto* a = scope->as_array()) {
    for (const auto& m : *a) {
      if (auto s = m.as_string()) out.emplace(*s);
    }
    return out;
  }
  return std::nullopt;
}

bool sub_delegation_of(const json::Value& envelope) {
  const auto* v = envelope.find("sub_delegation");
  return v != nullptr && v->as_bool() == true;
}

}  // namespace

ReachVerdict reachable_under_scope_with_reasons(const AttestationLister& list, std::string_view issuer_key_id,
                                                std::string_view target_key_id, std::string_view scope,
                                                std::uint64_t max_depth) {
  const std::uint64_t bound = std::min<std::uint64_t>(max_depth, 16);
  if (bound == 0) return ReachVerdict::SignerUnreached;
  struct Node {
    std::string key;
    std::uint64_t depth;
    std::set<std::string> scopes;
    bool sub_delegation;
  };
  std::deque<Node> queue{{std::string(issuer_key_id), 0, {}, false}};
  std::set<std::string, std::less<>> visited{std::string(issuer_key_id)};
  bool issuer_has_delegations = false;
  bool retraction = false;
  bool missing_scope = false;
  while (!queue.empty()) {
    Node node = std::move(queue.front());
    queue.pop_front();
    const bool is_issuer = node.depth == 0;
    if (node.depth >= bound || !(is_issuer || node.sub_delegation)) continue;
    auto listed = list(node.key);
    if (!listed) return ReachVerdict::SubstrateUnavailable;
    std::set<std::string> retracted;
    for (const auto& a : *listed) {
      if (a.attestation_type == "recants" || a.attestation_type == "withdraws") retracted.insert(a.attested_key_id);
    }
    for (const auto& a : *listed) {
      if (a.attestation_type != "delegates_to") continue;
      if (is_issuer) issuer_has_delegations = true;
      const bool names_target = a.attested_key_id == target_key_id;
      auto scopes = scope_set(a.attestation_envelope);
      if (!scopes || !scopes->contains(std::string(scope))) {
        if (names_target) missing_scope = true;
        continue;
      }
      if (retracted.contains(a.attested_key_id)) {
        if (names_target) retraction = true;
        continue;
      }
      if (!is_issuer && !std::includes(node.scopes.begin(), node.scopes.end(), scopes->begin(), scopes->end())) continue;
      if (names_target) return ReachVerdict::Reachable;
      if (visited.contains(a.attested_key_id) || node.depth + 1 >= bound) continue;
      visited.insert(a.attested_key_id);
      queue.push_back(Node{a.attested_key_id, node.depth + 1, std::move(*scopes), sub_delegation_of(a.attestation_envelope)});
    }
  }
  if (retraction) return ReachVerdict::RetractedAtRoot;
  if (missing_scope) return ReachVerdict::MissingScope;
  if (!issuer_has_delegations) return ReachVerdict::NoTrustRoots;
  return ReachVerdict::SignerUnreached;
}

std::optional<messages::DelegationRefusalSubReason> delegation_decision(
    const AttestationLister& list, const std::vector<std::string>& roots, std::string_view signer_key_id,
    std::uint64_t max_depth, const std::function<void(const std::string& root)>& on_substrate_fault) {
  namespace sr = messages::sub_reason;
  if (roots.empty()) return sr::NoTrustRoots{};
  bool retraction = false, missing = false, fault = false;
  for (const auto& root : roots) {
    switch (reachable_under_scope_with_reasons(list, root, signer_key_id, "message_io", max_depth)) {
      case ReachVerdict::Reachable: return std::nullopt;
      case ReachVerdict::RetractedAtRoot: retraction = true; break;
      case ReachVerdict::MissingScope: missing = true; break;
      case ReachVerdict::SubstrateUnavailable:
        if (on_substrate_fault) on_substrate_fault(root);
        fault = true;
        break;
      case ReachVerdict::SignerUnreached:
      case ReachVerdict::NoTrustRoots: break;
    }
  }
  if (missing) return sr::MissingScope{};
  if (retraction) return sr::RetractedAtRoot{};
  if (fault) return sr::SubstrateUnavailable{};
  return sr::SignerUnreached{};
}

std::string_view sub_reason_name(const messages::DelegationRefusalSubReason& reason) {
  static constexpr std::string_view names[] = {"NoTrustRoots", "SignerUnreached", "RetractedAtRoot", "MissingScope",
                                               "SubstrateUnavailable"};
  return names[reason.index()];
}

}  // namespace dadur_edge::inbound
