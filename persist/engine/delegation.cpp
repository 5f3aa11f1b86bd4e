#include <algorithm>
#include <deque>
#include <set>

#include <fmt/format.h>

#include "persist/engine/attestation_store.hpp"
#include "persist/engine/engine.hpp"
#include "persist/store/async.hpp"
#include "persist/store/postgres/federation_directory.hpp"
#include "persist/store/sqlite/federation_directory.hpp"

namespace dadur_persist::engine {

using federation::Error;
using federation::types::Attestation;
using federation::types::EmitAttestationInput;
namespace json = dadur_base::json;

namespace {

// {"kind":"delegates_to","dimension":"self:delegates_to:v1","delegate_key_id",...,"scope":[...],"sub_delegation":b}
json::Value delegates_to_envelope(std::string_view delegate_key_id, const std::vector<std::string>& scopes,
                                  bool sub_delegation) {
  json::Array scope;
  for (const auto& s : scopes) scope.emplace_back(s);
  return json::Object{{"kind", "delegates_to"},
                      {"dimension", "self:delegates_to:v1"},
                      {"delegate_key_id", delegate_key_id},
                      {"scope", std::move(scope)},
                      {"sub_delegation", sub_delegation}};
}

std::set<std::string> scope_set(const json::Value& envelope) {
  std::set<std::string> out;
  const auto* scope = envelope.find("scope");
  if (scope == nullptr) return out;
  if (auto s = scope->as_string()) {
    out.emplace(*s);
  } else if (const auto* a = scope->as_array()) {
    for (const auto& m : *a) {
      if (auto s = m.as_string()) out.emplace(*s);
    }
  }
  return out;
}

bool sub_delegation_of(const json::Value& envelope) {
  const auto* v = envelope.find("sub_delegation");
  return v != nullptr && v->as_bool() == true;
}

bool is_user(const federation::KeyRecord& record) {
  std::string_view list = record.identity_type;
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (list.substr(0, comma) == "user") return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::unique_ptr<federation::FederationDirectory> directory_of(const BackendDispatch& backend) {
  if (const auto* s = std::get_if<BackendDispatch::Sqlite>(&backend.value)) {
    return std::make_unique<store::sqlite::SqliteFederationDirectory>(s->backend);
  }
  return std::make_unique<store::postgres::PostgresFederationDirectory>(
      std::get<BackendDispatch::Postgres>(backend.value).backend);
}

}  // namespace

Task<std::expected<std::string, Error>> Engine::grant_delegation(const signing::LocalSigner& signer,
                                                                 std::string delegate_key_id,
                                                                 std::vector<std::string> scopes,
                                                                 bool sub_delegation) const {
  auto input = EmitAttestationInput::with_envelope("delegates_to",
                                                   delegates_to_envelope(delegate_key_id, scopes, sub_delegation));
  input.attested_key_id = delegate_key_id;
  co_return co_await emit_attestation(signer, std::move(input));
}

Task<std::expected<std::string, Error>> Engine::revoke_delegation(const signing::LocalSigner& signer,
                                                                  std::string target_attestation_id,
                                                                  std::string delegate_key_id) const {
  auto input = EmitAttestationInput::with_envelope(
      "withdraws", federation::replication::withdraws_attestation_envelope(target_attestation_id, "delegates_to"));
  input.attested_key_id = delegate_key_id;
  co_return co_await emit_attestation(signer, std::move(input));
}

Task<std::expected<std::string, Error>> Engine::owner_bind(const signing::LocalSigner& signer,
                                                           std::string node_or_agent_key_id,
                                                           std::vector<std::string> infra_scopes) const {
  co_return co_await grant_delegation(signer, std::move(node_or_agent_key_id), std::move(infra_scopes), false);
}

Task<std::expected<std::string, Error>> Engine::add_moderator(const signing::LocalSigner& signer,
                                                              std::string /*community_id*/,
                                                              std::string moderator_key_id, std::string duty) const {
  std::vector<std::string> scopes;
  scopes.push_back(std::move(duty));
  co_return co_await grant_delegation(signer, std::move(moderator_key_id), std::move(scopes), true);
}

Task<std::expected<std::string, Error>> Engine::remove_moderator(const signing::LocalSigner& signer,
                                                                 std::string /*community_id*/,
                                                                 std::string target_attestation_id,
                                                                 std::string moderator_key_id,
                                                                 std::string /*duty*/) const {
  co_return co_await revoke_delegation(signer, std::move(target_attestation_id), std::move(moderator_key_id));
}

Task<std::expected<std::string, Error>> Engine::file_moderation(const signing::LocalSigner& signer,
                                                                std::string content_sha256, std::string community_id,
                                                                std::string /*duty*/,
                                                                std::string allegation_type) const {
  json::Value envelope = json::Object{{"kind", "scores"},
                                      {"dimension", "moderation:" + allegation_type + ":v1"},
                                      {"score", json::Value::from_f64(1.0)},
                                      {"confidence", json::Value::from_f64(0.9)},
                                      {"content_sha256", content_sha256},
                                      {"community_id", community_id}};
  co_return co_await emit_attestation(signer, EmitAttestationInput::with_envelope("scores", std::move(envelope)));
}

Task<std::expected<std::vector<std::string>, Error>> Engine::owner_bindings_of(std::string key_id) const {
  const BackendDispatch backend = backend_;
  co_return co_await store::run_blocking(blocking_pool(), [&]() -> std::expected<std::vector<std::string>, Error> {
    auto directory = directory_of(backend);
    std::set<std::string> bound;
    auto own = directory->lookup_public_key(key_id);
    if (!own) return std::unexpected(std::move(own.error()));
    if (*own && is_user(**own)) bound.insert(key_id);
    auto occurrence = directory->lookup_identity_for_occurrence(key_id);
    if (!occurrence) return std::unexpected(std::move(occurrence.error()));
    if (*occurrence) {
      auto identity = directory->lookup_public_key((*occurrence)->identity_key_id);
      if (!identity) return std::unexpected(std::move(identity.error()));
      if (*identity && is_user(**identity)) bound.insert((*occurrence)->identity_key_id);
    }
    const auto now = dadur_base::rfc3339::Instant::now();
    auto about = attestation_store::list_attestations_for(backend, key_id);
    if (!about) return std::unexpected(std::move(about.error()));
    for (const auto& a : *about) {
      if (a.attestation_type != "delegates_to") continue;
      if (a.expires_at && !(*a.expires_at > now)) continue;
      auto granter = directory->lookup_public_key(a.attesting_key_id);
      if (!granter) return std::unexpected(std::move(granter.error()));
      if (!*granter || !is_user(**granter)) continue;
      auto issued = attestation_store::list_attestations_by(backend, a.attesting_key_id);
      if (!issued) return std::unexpected(std::move(issued.error()));
      const bool retracted = std::any_of(issued->begin(), issued->end(), [&](const Attestation& w) {
        return (w.attestation_type == "withdraws" || w.attestation_type == "recants") && w.attested_key_id == key_id;
      });
      if (!retracted) bound.insert(a.attesting_key_id);
    }
    return std::vector<std::string>(bound.begin(), bound.end());
  });
}

Task<std::expected<bool, Error>> Engine::reachable_under_scope(std::string issuer_key_id, std::string target_key_id,
                                                               std::string scope, std::size_t max_depth) const {
  const std::size_t depth_limit = std::min<std::size_t>(max_depth, MAX_DELEGATION_DEPTH);
  if (depth_limit == 0) co_return false;
  const BackendDispatch backend = backend_;
  co_return co_await store::run_blocking(blocking_pool(), [&]() -> std::expected<bool, Error> {
    struct Node {
      std::string key;
      std::size_t depth;
      std::optional<std::set<std::string>> scopes;  // of the reaching edge; none for the issuer
      bool sub_delegation;
    };
    const auto now = dadur_base::rfc3339::Instant::now();
    std::deque<Node> queue{{issuer_key_id, 0, std::nullopt, false}};
    std::set<std::string> visited{issuer_key_id};
    while (!queue.empty()) {
      Node node = std::move(queue.front());
      queue.pop_front();
      const bool is_issuer = !node.scopes.has_value();
      if (node.depth >= depth_limit || !(is_issuer || node.sub_delegation)) continue;
      auto listed = attestation_store::list_attestations_by(backend, node.key);
      if (!listed) return std::unexpected(std::move(listed.error()));
      std::set<std::string> retracted;
      for (const auto& a : *listed) {
        if (a.attestation_type == "withdraws" || a.attestation_type == "recants") retracted.insert(a.attested_key_id);
      }
      for (const auto& a : *listed) {
        if (a.attestation_type != "delegates_to") continue;
        // An expired delegation grants nothing.
        if (a.expires_at && !(*a.expires_at > now)) continue;
        auto scopes = scope_set(a.attestation_envelope);
        if (!scopes.contains(scope)) continue;
        if (retracted.contains(a.attested_key_id)) continue;
        if (!is_issuer && !std::includes(node.scopes->begin(), node.scopes->end(), scopes.begin(), scopes.end())) continue;
        if (a.attested_key_id == target_key_id) return true;
        if (visited.contains(a.attested_key_id)) continue;
        if (node.depth + 1 < depth_limit) {
          visited.insert(a.attested_key_id);
          queue.push_back({a.attested_key_id, node.depth + 1, std::move(scopes), sub_delegation_of(a.attestation_envelope)});
        }
      }
    }
    return false;
  });
}

}  // namespace dadur_persist::engine
