// POST /v1/self/login: an identity admits its own app and agent occurrences, signed by its key or
// an admitted occurrence of it; an admin key gets its ROOT certificate.
#include <string>
#include <utility>
#include <vector>

#include "base/src/json/record.hpp"
#include "base/src/log.hpp"
#include "node/auth/bootstrap.hpp"
#include "node/auth/route_support.hpp"
#include "node/auth/routers.hpp"
#include "node/auth/self_login.hpp"
#include "node/auth/verify.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/federation_directory.hpp"

namespace dadur_server::auth::self_login {

namespace json = dadur_base::json;
namespace fed = dadur_persist::federation;
using dadur_http::Request;
using dadur_http::Response;
using support::err;
using support::json_string;
using support::Task;

inline auto json_record(json::Tag<EncPubkeysDto>) {
  using json::field;
  using R = EncPubkeysDto;
  return json::record<R>("EncPubkeysDto", field("x25519_base64", &R::x25519_base64),
                         field("ml_kem_768_base64", &R::ml_kem_768_base64));
}
inline auto json_record(json::Tag<OccurrenceDto>) {
  using json::field;
  using R = OccurrenceDto;
  return json::record<R>("OccurrenceDto", field("occurrence_key_id", &R::occurrence_key_id),
                         field("device_class", &R::device_class), field("hardware_attestation", &R::hardware_attestation),
                         field("transport_destinations", &R::transport_destinations).or_default(std::vector<std::array<std::string, 2>>{}),
                         field("encryption_pubkeys", &R::encryption_pubkeys));
}
inline auto json_record(json::Tag<SelfLoginRequest>) {
  using json::field;
  using R = SelfLoginRequest;
  return json::record<R>("SelfLoginRequest", field("identity_key_id", &R::identity_key_id), field("app", &R::app),
                         field("agent", &R::agent), field("bilateral_pair_id", &R::bilateral_pair_id),
                         field("delegation_scope", &R::delegation_scope));
}

std::expected<SelfLoginRequest, std::string> parse_request(std::string_view body) {
  auto parsed = json::from_text<SelfLoginRequest>(body);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  return std::move(*parsed);
}

namespace {

constexpr std::string_view LOG_TARGET = "dadur_server::auth::self_login";

std::unique_ptr<fed::FederationDirectory> directory_of(const dadur_persist::engine::Engine& engine) {
  if (auto sqlite = std::get_if<dadur_persist::engine::BackendDispatch::Sqlite>(&engine.backend().value)) {
    return std::make_unique<dadur_persist::store::sqlite::SqliteFederationDirectory>(sqlite->backend);
  }
  return nullptr;
}

fed::Error backend_error(std::string message) { return fed::Error::backend(std::move(message)); }

fed::IdentityOccurrence occurrence_of(const std::string& identity, const OccurrenceDto& dto,
                                      const dadur_base::rfc3339::Instant& at) {
  fed::IdentityOccurrence o;
  o.identity_key_id = identity;
  o.occurrence_key_id = dto.occurrence_key_id;
  o.device_class = dto.device_class;
  o.hardware_attestation = dto.hardware_attestation;
  o.asserted_at = at;
  if (dto.encryption_pubkeys) {
    o.encryption_pubkeys = fed::types::EncryptionPubkeys{dto.encryption_pubkeys->x25519_base64,
                                                          dto.encryption_pubkeys->ml_kem_768_base64};
  }
  return o;
}

fed::LocalAttestationInput local_record(std::string attesting, std::string attested, std::string type, json::Value envelope) {
  fed::LocalAttestationInput in;
  in.attesting_key_id = std::move(attesting);
  in.attested_key_id = std::move(attested);
  in.attestation_type = std::move(type);
  in.attestation_envelope = std::move(envelope);
  in.cohort_scope = "self";
  return in;
}

// The directory's local-tier write in its replacing form: the attester's earlier local record of
// the same dimension gives way to the new one.
fed::Result<std::string> upsert_local(const dadur_persist::engine::Engine& engine, fed::LocalAttestationInput input) {
  return engine.directory()->attestation_upsert_local(std::move(input));
}

}  // namespace

std::vector<std::string> default_scope() { return {"act_on_behalf", "message_io", "network_presence", "sub_delegation"}; }

Task<std::expected<SelfAtLoginOutcome, fed::Error>> self_at_login(const dadur_persist::engine::Engine& engine,
                                                                  SelfLoginRequest input) {
  const auto at = dadur_base::rfc3339::Instant::now();
  auto directory = directory_of(engine);
  if (!directory) co_return std::unexpected(backend_error("self_at_login: no SQLite federation directory"));
  fed::FederationDirectory* dir = directory.get();

  for (const OccurrenceDto* occ : {&input.app, &input.agent}) {
    auto put = co_await support::blocking([&] { return dir->put_identity_occurrence(occurrence_of(input.identity_key_id, *occ, at)); });
    if (!put) co_return std::unexpected(std::move(put.error()));
  }
  // The self-DEK cascade: the new occurrences receive grants of the identity's at-rest blob keys.
  std::vector<std::string> joined{input.app.occurrence_key_id, input.agent.occurrence_key_id};
  auto rekey = co_await engine.rekey_self_occurrence_add(input.identity_key_id, std::move(joined));
  if (!rekey) co_return std::unexpected(backend_error("self_at_login self-DEK cascade: " + rekey.error().to_string()));

  const std::string& identity = input.identity_key_id;
  const std::string& agent = input.agent.occurrence_key_id;
  const json::Value grant_env(json::Object{{"kind", "partnership_grant"},
                                           {"dimension", "consent:partnership_grant:v1"},
                                           {"partner_occurrence_key_id", agent},
                                           {"bilateral_pair_id", input.bilateral_pair_id}});
  const json::Value accept_env(json::Object{{"kind", "partnership_accept"},
                                            {"dimension", "consent:partnership_accept:v1"},
                                            {"partner_occurrence_key_id", identity},
                                            {"bilateral_pair_id", input.bilateral_pair_id}});
  json::Array scope;
  for (auto& s : input.delegation_scope.value_or(default_scope())) scope.emplace_back(s);
  const json::Value delegation_env(json::Object{{"kind", "delegates_to"},
                                                {"dimension", "self:delegates_to:agent_occurrence:v1"},
                                                {"agent_occurrence_key_id", agent},
                                                {"bilateral_pair_id", input.bilateral_pair_id},
                                                {"scope", json::Value(std::move(scope))}});
  SelfAtLoginOutcome out;
  auto grant = co_await support::blocking([&] { return upsert_local(engine, local_record(identity, agent, "scores", grant_env)); });
  if (!grant) co_return std::unexpected(std::move(grant.error()));
  out.partnership_grant_id = *grant;
  auto accept = co_await support::blocking([&] { return upsert_local(engine, local_record(agent, identity, "scores", accept_env)); });
  if (!accept) co_return std::unexpected(std::move(accept.error()));
  out.partnership_accept_id = *accept;
  auto delegation = co_await support::blocking(
      [&] { return upsert_local(engine, local_record(identity, agent, "delegates_to", delegation_env)); });
  if (!delegation) co_return std::unexpected(std::move(delegation.error()));
  out.delegation_id = *delegation;
  auto promoted = co_await engine.attestation_promote(out.delegation_id);
  if (!promoted) co_return std::unexpected(std::move(promoted.error()));
  out.delegation_promoted = *promoted;

  for (const OccurrenceDto* occ : {&input.app, &input.agent}) {
    for (const auto& pair : occ->transport_destinations) {
      fed::TransportDestination d{occ->occurrence_key_id, pair[0], pair[1], at, at};
      auto put = co_await support::blocking([&] { return dir->put_transport_destination(d); });
      if (!put) co_return std::unexpected(std::move(put.error()));
      ++out.transport_destinations_registered;
    }
  }
  for (const auto& [key, grants] : rekey->grant_counts) out.self_dek_granted += grants;
  out.self_dek_excluded = std::move(rekey->excluded_key_ids);
  co_return out;
}

namespace {

bool admin_eligible(const std::vector<std::string>& admin_key_ids, std::string_view key) {
  for (const auto& entry : admin_key_ids) {
    if (support::trim_unicode(entry) == key) return true;
  }
  return false;
}

std::string response_body(const SelfAtLoginOutcome& o) {
  std::string excluded = "[";
  for (std::size_t i = 0; i < o.self_dek_excluded.size(); ++i) {
    if (i) excluded += ',';
    excluded += json_string(o.self_dek_excluded[i]);
  }
  excluded += ']';
  return "{\"partnership_grant_id\":" + json_string(o.partnership_grant_id) +
         ",\"partnership_accept_id\":" + json_string(o.partnership_accept_id) +
         ",\"delegation_id\":" + json_string(o.delegation_id) +
         ",\"delegation_promoted\":" + (o.delegation_promoted ? "true" : "false") +
         ",\"self_dek_granted\":" + std::to_string(o.self_dek_granted) + ",\"self_dek_excluded\":" + excluded +
         ",\"transport_destinations_registered\":" + std::to_string(o.transport_destinations_registered) + "}";
}

Task<Response> handle(EngineHandle engine, hybrid_policy policy, std::shared_ptr<const std::vector<std::string>> admins,
                      Request request) {
  std::shared_ptr<const dadur_persist::store::sqlite::SqliteBackend> sqlite;
  if (auto s = std::get_if<dadur_persist::engine::BackendDispatch::Sqlite>(&engine->backend().value)) sqlite = s->backend;
  auto signer = co_await verify::verify_request(policy, sqlite, request.headers, request.body);
  if (!signer) co_return verify::error_response(signer.error());
  auto parsed = parse_request(request.body);
  if (!parsed) co_return err(400, "bad request body: " + parsed.error());
  const bool acts = co_await verify::signer_acts_for(sqlite, *signer, parsed->identity_key_id);
  if (!acts) co_return err(403, "signer is neither the identity key nor an admitted occurrence of it");
  auto outcome = co_await self_at_login(*engine, std::move(*parsed));
  if (!outcome) co_return err(500, "self_at_login: " + outcome.error().to_string());
  const bool eligible = admin_eligible(*admins, *signer);
  const auto users = support::users_of(*engine);
  const std::string key = *signer;
  auto minted = co_await support::blocking([&] { return bootstrap::auto_mint_root_if_needed(users, key, eligible); });
  if (!minted) {
    dadur_base::log::warn(LOG_TARGET, "auto-mint ROOT on self-login failed (founder can claim manually)",
                          {{"error", minted.error().to_string()}, {"identity", key}});
  }
  co_return Response::json(200, response_body(*outcome));
}

}  // namespace

dadur_http::Router router(EngineHandle engine, hybrid_policy policy, std::vector<std::string> admin_key_ids) {
  auto admins = std::make_shared<const std::vector<std::string>>(std::move(admin_key_ids));
  dadur_http::Router r;
  r.post("/v1/self/login", [engine, policy, admins](Request q) { return handle(engine, policy, admins, std::move(q)); });
  return r;
}

}  // namespace dadur_server::auth::self_login
