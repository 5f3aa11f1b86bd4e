#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "persist/engine/pqc_completion.hpp"
#include "persist/engine/engine.hpp"
#include "persist/store/async.hpp"
#include "persist/federation/attestation_admission.hpp"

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
  co_return co_await store::run_blocking(blocking_pool(), [&] {
    const auto directory = pqc::directory_of(backend);
    const federation::admission::DirectoryGraph graph(*directory);
    return federation::admission::owner_bindings_of(graph, key_id);
  });
}

Task<std::expected<bool, Error>> Engine::reachable_under_scope(std::string issuer_key_id, std::string target_key_id,
                                                               std::string scope, std::size_t max_depth) const {
  if (std::min(max_depth, federation::admission::MAX_DELEGATION_DEPTH) == 0) co_return false;
  const BackendDispatch backend = backend_;
  co_return co_await store::run_blocking(blocking_pool(), [&] {
    const auto directory = pqc::directory_of(backend);
    const federation::admission::DirectoryGraph graph(*directory);
    return federation::admission::reachable_under_scope(graph, issuer_key_id, target_key_id, scope, max_depth);
  });
}

}  // namespace dadur_persist::engine
