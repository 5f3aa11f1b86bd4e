// The device authorization grant, owner-approved delegation and the owner's signer.
#include "node/auth/device_grant.hpp"

#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/record.hpp"
#include "base/src/json/write.hpp"
#include "base/src/log.hpp"
#include "dadur-crypto/src/random.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "node/auth/expiry_queue.hpp"
#include "node/auth/ownership.hpp"
#include "node/auth/route_support.hpp"
#include "node/auth/user_identity.hpp"
#include "persist/federation/attestation_admission.hpp"
#include "persist/signing/signing.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/verify/canonical.hpp"

namespace dadur_server::auth::device_grant {

namespace {

namespace json = dadur_base::json;
namespace fed = dadur_persist::federation;
using dadur_http::Request;
using dadur_http::Response;
using support::blocking;
using support::err;
using support::json_string;
using support::Task;
using SignerHandle = std::shared_ptr<const dadur_persist::signing::LocalSigner>;
using support::EngineHandle;

constexpr std::uint64_t TOKEN_LIFETIME = 3600;

// ---- grant records ----

struct Pending {};
struct Approved {
  std::string on_behalf_of;
  std::string owner_key_id;
  roles::ApiRole role = roles::ApiRole::OBSERVER;
};
struct Denied {};
using GrantStatus = std::variant<Pending, Approved, Denied>;

struct DeviceGrant {
  std::string user_code;
  std::string client_id;
  std::string scope;
  GrantStatus status;
  std::uint64_t expires_at = 0;
};

struct DeviceGrantState {
  std::string user_label;
  std::filesystem::path user_dir;
  std::filesystem::path agent_seed_dir;
  EngineHandle engine;
  OwnerSignerResolver owner_signer;
  std::uint64_t ttl_secs = 600;
  DeviceGrantLimits limits;
  std::mutex grants_lock;
  std::unordered_map<std::string, DeviceGrant> grants;
  ExpiryQueue<std::uint64_t> expiry;  // device codes by expiry; guarded by "grants lock"
  std::once_flag sweeper_started;
  std::mutex user_index_lock;
  std::unordered_map<std::string, std::string> user_index;
};
using StateHandle = std::shared_ptr<DeviceGrantState>;

// ---- request bodies ----

struct DeviceCodeRequest {
  std::string client_id;
  std::optional<std::string> scope;
};
inline auto json_record(json::Tag<DeviceCodeRequest>) {
  using json::field;
  using R = DeviceCodeRequest;
  return json::record<R>("DeviceCodeRequest", field("client_id", &R::client_id), field("scope", &R::scope));
}
struct TokenRequest {
  std::string device_code;
  std::string client_id;
};
inline auto json_record(json::Tag<TokenRequest>) {
  using json::field;
  using R = TokenRequest;
  return json::record<R>("TokenRequest", field("device_code", &R::device_code), field("client_id", &R::client_id));
}
struct ClaimRequest {
  std::string pin;
};
inline auto json_record(json::Tag<ClaimRequest>) {
  return json::record<ClaimRequest>("ClaimRequest", json::field("pin", &ClaimRequest::pin));
}
struct DecisionRequest {
  std::string user_code;
};
inline auto json_record(json::Tag<DecisionRequest>) {
  return json::record<DecisionRequest>("DecisionRequest", json::field("user_code", &DecisionRequest::user_code));
}
struct DelegateRequest {
  std::string mode;
  std::optional<std::string> existing_key_id;
  std::optional<std::string> label;
  std::optional<std::vector<std::string>> scope;
};
inline auto json_record(json::Tag<DelegateRequest>) {
  using json::field;
  using R = DelegateRequest;
  return json::record<R>("DelegateRequest", field("mode", &R::mode), field("existing_key_id", &R::existing_key_id),
                         field("label", &R::label), field("scope", &R::scope));
}
struct RevokeRequest {
  std::string client_id;
};
inline auto json_record(json::Tag<RevokeRequest>) {
  return json::record<RevokeRequest>("RevokeRequest", json::field("client_id", &RevokeRequest::client_id));
}

template <typename T>
std::expected<T, Response> parse_body(const Request& request) {
  auto parsed = json::from_text<T>(request.body);
  if (!parsed) return std::unexpected(err(400, "bad request: " + parsed.error().to_string()));
  return std::move(*parsed);
}

// ---- grants ----

struct Issued {
  std::string device_code;
  std::string user_code;
  std::uint64_t expires_at = 0;
};

void remove_grant(DeviceGrantState& state, std::unordered_map<std::string, DeviceGrant>::iterator it);

// Purges the grants that expired more than `expired_answer_secs` ago; the caller holds "grants
// lock".
void purge_expired(DeviceGrantState& state, std::uint64_t now) {
  const std::uint64_t keep = state.limits.expired_answer_secs;
  if (now < keep) return;
  const auto same_grant = [&](const std::string& device_code, std::uint64_t at) {
    auto it = state.grants.find(device_code);
    return it != state.grants.end() && it->second.expires_at == at ? it : state.grants.end();
  };
  state.expiry.sweep(now - keep, [&](const std::string& device_code, std::uint64_t at) {
    if (auto it = same_grant(device_code, at); it != state.grants.end()) remove_grant(state, it);
  });
  state.expiry.compact(2 * state.limits.max_pending + 64, [&](const std::string& device_code, std::uint64_t at) {
    return same_grant(device_code, at) != state.grants.end();
  });
}

// Purges expired grants every `sweep_interval` while the router's state lives.
boost::asio::awaitable<void> sweep_grants(std::weak_ptr<DeviceGrantState> weak, std::chrono::seconds every) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(every);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto state = weak.lock();
    if (ec || !state) co_return;
    std::lock_guard lock(state->grants_lock);
    purge_expired(*state, session::now_unix());
  }
}

// Starts the sweeper once, on the executor of the first request that issues a grant.
boost::asio::awaitable<void> start_sweeper(const std::shared_ptr<DeviceGrantState>& state) {
  auto executor = co_await boost::asio::this_coro::executor;
  std::call_once(state->sweeper_started, [&] {
    boost::asio::co_spawn(executor, sweep_grants(state, state->limits.sweep_interval), boost::asio::detached);
  });
}

enum class IssueRefusal { RandomUnavailable, TableFull };

// `capped`: refused when the table holds `max_pending` grants (the device's own requests).
std::expected<Issued, IssueRefusal> issue_grant(DeviceGrantState& state, std::string client_id, std::string scope,
                                                bool capped) {
  std::array<std::uint8_t, 8> code_bytes{};
  std::array<std::uint8_t, 32> device_bytes{};
  if (!dadur_crypto::random::fill(code_bytes) || !dadur_crypto::random::fill(device_bytes)) {
    return std::unexpected(IssueRefusal::RandomUnavailable);
  }
  Issued issued;
  issued.user_code = user_code_from(code_bytes);
  issued.device_code =
      dadur_base::base64::encode(dadur_base::ByteView(device_bytes), dadur_base::base64::Variant::UrlSafeNoPad);
  const std::uint64_t now = session::now_unix();
  issued.expires_at = now + state.ttl_secs;
  {
    std::lock_guard lock(state.grants_lock);
    purge_expired(state, now);
    if (capped && state.grants.size() >= state.limits.max_pending) return std::unexpected(IssueRefusal::TableFull);
    state.grants[issued.device_code] =
        DeviceGrant{issued.user_code, std::move(client_id), std::move(scope), Pending{}, issued.expires_at};
    state.expiry.push(issued.device_code, issued.expires_at);
  }
  {
    std::lock_guard lock(state.user_index_lock);
    state.user_index[issued.user_code] = issued.device_code;
  }
  return issued;
}

std::optional<std::string> device_code_for_user_code(DeviceGrantState& state, const std::string& user_code) {
  std::lock_guard lock(state.user_index_lock);
  auto it = state.user_index.find(user_code);
  if (it == state.user_index.end()) return std::nullopt;
  return it->second;
}

// Removes a grant and its user-code entry; the caller holds "grants lock".
void remove_grant(DeviceGrantState& state, std::unordered_map<std::string, DeviceGrant>::iterator it) {
  {
    std::lock_guard lock(state.user_index_lock);
    auto idx = state.user_index.find(it->second.user_code);
    if (idx != state.user_index.end() && idx->second == it->first) state.user_index.erase(idx);
  }
  state.grants.erase(it);
}

// What a poll or claim found under "grants lock": a finished answer, or an approved grant that
// was removed and is now redeemed.
struct Redeemable {
  DeviceGrant grant;
  Approved approved;
};
using PollOutcome = std::variant<Response, Redeemable>;

// Steps shared by poll and claim once the grant is found (the caller holds "grants lock").
PollOutcome decide(DeviceGrantState& state, std::unordered_map<std::string, DeviceGrant>::iterator it) {
  if (session::now_unix() >= it->second.expires_at) {
    remove_grant(state, it);
    return err(410, "expired_token");
  }
  if (std::holds_alternative<Pending>(it->second.status)) return err(428, "authorization_pending");
  if (std::holds_alternative<Denied>(it->second.status)) return err(403, "access_denied");
  Redeemable r{it->second, std::get<Approved>(it->second.status)};
  remove_grant(state, it);
  return r;
}

// The redemption of an approved grant: the delegation must still be reachable; then a
// delegated-grant bearer is issued. The token or the finished refusal.
Task<std::expected<std::string, Response>> redeem(const StateHandle& state, const Redeemable& r) {
  auto engine = state->engine;
  auto reachable = co_await engine->reachable_under_scope(r.approved.owner_key_id, r.grant.client_id, r.grant.scope, 4);
  if (!reachable) co_return std::unexpected(err(503, "store: " + reachable.error().to_string()));
  if (!*reachable) co_return std::unexpected(err(403, "access_denied"));
  session::DelegatedGrant grant{r.approved.on_behalf_of, r.approved.owner_key_id, r.grant.client_id, r.grant.scope,
                                session::now_unix() + TOKEN_LIFETIME, r.approved.role};
  auto token = session::register_delegated_grant(std::move(grant));
  if (!token) co_return std::unexpected(err(500, "random source unavailable"));
  co_return std::move(*token);
}

// ---- the federation directory ----

Task<fed::Result<bool>> key_registered(const EngineHandle& engine, const std::string& key_id) {
  auto found = co_await blocking([&] { return engine->directory()->lookup_public_key(key_id); });
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return found->has_value();
}

struct LiveDelegation {
  std::string client_id;
  std::string scope;
  std::string attestation_id;
};

// The owner's delegates_to attestations whose scope is set, not "infra:", and still reachable.
Task<std::vector<LiveDelegation>> live_delegations(const EngineHandle& engine, const std::string& owner_key_id) {
  std::vector<LiveDelegation> out;
  auto listed = co_await blocking(
      [&] { return engine->directory()->list_attestations_by(owner_key_id); });
  if (!listed) co_return out;
  for (const auto& a : *listed) {
    if (a.attestation_type != "delegates_to") continue;
    std::string scope;
    if (const auto* v = a.attestation_envelope.find("scope")) {
      if (auto text = v->as_string()) {
        scope = std::string(*text);
      } else if (const auto* arr = v->as_array(); arr != nullptr && !arr->empty()) {
        if (auto first = (*arr)[0].as_string()) scope = std::string(*first);
      }
    }
    if (scope.empty() || scope.starts_with("infra:")) continue;
    auto reachable = co_await engine->reachable_under_scope(owner_key_id, a.attested_key_id, scope, 4);
    if (reachable && *reachable) out.push_back({a.attested_key_id, scope, a.attestation_id});
  }
  co_return out;
}

// An attestation signed by `signer` and stored at the federation tier; its id, or the failure's
// text.
Task<std::expected<std::string, std::string>> emit_signed_attestation(const EngineHandle& engine, const SignerHandle& signer,
                                                                      std::string attestation_type,
                                                                      std::string attested_key_id, json::Value envelope,
                                                                      std::vector<std::string> subject_key_ids) {
  auto emitted = co_await ownership::emit_signed_attestation(std::move(subject_key_ids), std::move(envelope), engine,
                                                              signer, std::move(attestation_type),
                                                              std::move(attested_key_id));
  if (!emitted) co_return std::unexpected(emitted.error().to_string());
  co_return std::move(*emitted);
}

json::Value delegates_to_envelope(const std::string& delegate_key_id, const std::string& scope) {
  return json::Value(json::Object{{"kind", "delegates_to"},
                                  {"dimension", "self:delegates_to:v1"},
                                  {"delegate_key_id", delegate_key_id},
                                  {"scope", json::Value(json::Array{json::Value(scope)})},
                                  {"sub_delegation", false}});
}

json::Value withdraws_envelope(const std::string& attestation_id) {
  return json::Value(json::Object{{"kind", "withdraws"},
                                  {"references_attestation_id", attestation_id},
                                  {"references_attestation_type", "delegates_to"}});
}

// The owner's signer, or its 409/503 answer.
Task<std::expected<SignerHandle, Response>> resolve_owner_signer(const StateHandle& state) {
  if (!state->owner_signer) co_return std::unexpected(err(409, NO_OWNER_IDENTITY));
  auto resolve = state->owner_signer;
  auto opened = co_await resolve();
  if (!opened) co_return std::unexpected(err(503, "resolve owner signer: " + opened.error()));
  if (!*opened) co_return std::unexpected(err(409, NO_OWNER_IDENTITY));
  co_return std::move(**opened);
}

// ---- routes ----

Task<Response> device_code(StateHandle state, Request request) {
  auto body = parse_body<DeviceCodeRequest>(request);
  if (!body) co_return std::move(body.error());
  const std::string client_id(support::trim_unicode(body->client_id));
  if (client_id.empty()) co_return err(400, "client_id is required");
  auto known = co_await key_registered(state->engine, client_id);
  if (!known) co_return err(503, "store: " + known.error().to_string());
  if (!*known) {
    co_return err(400,
                  "invalid_client: the actor (client_id) must be a registered federation identity — register the "
                  "agent's fed-ID before requesting a device code");
  }
  co_await start_sweeper(state);
  auto issued = issue_grant(*state, client_id, body->scope.value_or(std::string(DEFAULT_SCOPE)), true);
  if (!issued && issued.error() == IssueRefusal::TableFull) co_return err(503, "store: too many pending device grants");
  if (!issued) co_return err(500, "random source unavailable");
  co_return Response::json(
      200, "{\"device_code\":" + json_string(issued->device_code) + ",\"user_code\":" + json_string(issued->user_code) +
               ",\"verification_uri\":\"/v1/auth/device\",\"verification_uri_complete\":" +
               json_string("/v1/auth/device?user_code=" + issued->user_code) +
               ",\"expires_in\":" + std::to_string(state->ttl_secs) + ",\"interval\":5}");
}

Task<Response> token(StateHandle state, Request request) {
  auto body = parse_body<TokenRequest>(request);
  if (!body) co_return std::move(body.error());
  PollOutcome outcome = err(400, "invalid_grant");
  {
    std::lock_guard lock(state->grants_lock);
    auto it = state->grants.find(body->device_code);
    if (it == state->grants.end()) co_return err(400, "invalid_grant");
    if (it->second.client_id != body->client_id) co_return err(400, "invalid_client");
    outcome = decide(*state, it);
  }
  if (auto* answer = std::get_if<Response>(&outcome)) co_return std::move(*answer);
  auto redeemed = co_await redeem(state, std::get<Redeemable>(outcome));
  if (!redeemed) co_return std::move(redeemed.error());
  co_return Response::json(200, "{\"access_token\":" + json_string(*redeemed) + ",\"token_type\":\"Bearer\",\"expires_in\":" +
                                    std::to_string(TOKEN_LIFETIME) + "}");
}

Task<Response> claim(StateHandle state, Request request) {
  auto body = parse_body<ClaimRequest>(request);
  if (!body) co_return std::move(body.error());
  auto code = device_code_for_user_code(*state, std::string(support::trim_unicode(body->pin)));
  if (!code) co_return err(404, "unknown pin");
  PollOutcome outcome = err(404, "unknown pin");
  {
    std::lock_guard lock(state->grants_lock);
    auto it = state->grants.find(*code);
    if (it == state->grants.end()) co_return err(404, "unknown pin");
    outcome = decide(*state, it);
  }
  if (auto* answer = std::get_if<Response>(&outcome)) co_return std::move(*answer);
  const auto& r = std::get<Redeemable>(outcome);
  auto redeemed = co_await redeem(state, r);
  if (!redeemed) co_return std::move(redeemed.error());
  co_return Response::json(200, "{\"access_token\":" + json_string(*redeemed) + ",\"client_id\":" +
                                    json_string(r.grant.client_id) + ",\"expires_in\":" + std::to_string(TOKEN_LIFETIME) +
                                    ",\"scope\":" + json_string(r.grant.scope) + ",\"token_type\":\"Bearer\"}");
}

Task<Response> deny(StateHandle state, Request request) {
  auto gate = co_await require_owner(state->engine, request.headers);
  if (auto* refused = std::get_if<Response>(&gate)) co_return std::move(*refused);
  auto body = parse_body<DecisionRequest>(request);
  if (!body) co_return std::move(body.error());
  auto code = device_code_for_user_code(*state, body->user_code);
  if (!code) co_return err(404, "unknown user_code");
  std::string user_code;
  {
    std::lock_guard lock(state->grants_lock);
    auto it = state->grants.find(*code);
    if (it == state->grants.end()) co_return err(404, "unknown user_code");
    it->second.status = Denied{};
    user_code = it->second.user_code;
  }
  co_return Response::json(200, "{\"status\":\"denied\",\"user_code\":" + json_string(user_code) + "}");
}

Task<Response> list_grants(StateHandle state, Request request) {
  auto gate = co_await require_owner(state->engine, request.headers);
  if (auto* refused = std::get_if<Response>(&gate)) co_return std::move(*refused);
  auto signer = co_await resolve_owner_signer(state);
  if (!signer) co_return std::move(signer.error());
  auto live = co_await live_delegations(state->engine, (*signer)->derived_key_id());
  std::string body = "{\"grants\":[";
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (i > 0) body += ',';
    body += "{\"client_id\":" + json_string(live[i].client_id) + ",\"scope\":" + json_string(live[i].scope) +
            ",\"attestation_id\":" + json_string(live[i].attestation_id) + "}";
  }
  body += "]}";
  co_return Response::json(200, std::move(body));
}

Task<Response> approve(StateHandle state, Request request) {
  auto gate = co_await require_owner(state->engine, request.headers);
  if (auto* refused = std::get_if<Response>(&gate)) co_return std::move(*refused);
  const session::SessionCaller caller = std::get<session::SessionCaller>(std::move(gate));
  auto body = parse_body<DecisionRequest>(request);
  if (!body) co_return std::move(body.error());
  auto code = device_code_for_user_code(*state, body->user_code);
  if (!code) co_return err(404, "unknown user_code");
  std::string client_id;
  std::string scope;
  {
    std::lock_guard lock(state->grants_lock);
    auto it = state->grants.find(*code);
    if (it == state->grants.end()) co_return err(404, "unknown user_code");
    if (session::now_unix() >= it->second.expires_at) co_return err(410, "expired_token");
    if (std::holds_alternative<Approved>(it->second.status)) co_return err(409, "already approved");
    client_id = it->second.client_id;
    scope = it->second.scope;
  }
  auto signer = co_await resolve_owner_signer(state);
  if (!signer) co_return std::move(signer.error());
  const std::string owner = (*signer)->derived_key_id();
  std::string type = "delegates_to";
  json::Value envelope = delegates_to_envelope(client_id, scope);
  std::vector<std::string> subjects{client_id};
  auto emitted = co_await emit_signed_attestation(state->engine, *signer, std::move(type), client_id,
                                                  std::move(envelope), std::move(subjects));
  if (!emitted) co_return err(500, "emit delegates_to(owner→actor): " + emitted.error());
  std::string user_code;
  {
    std::lock_guard lock(state->grants_lock);
    auto it = state->grants.find(*code);
    if (it == state->grants.end()) co_return err(404, "unknown user_code");
    it->second.status = Approved{caller.wa_id, owner, caller.role};
    user_code = it->second.user_code;
    client_id = it->second.client_id;
  }
  dadur_base::log::info(LOG_TARGET,
                        "owner approved device grant — emitted signed delegates_to(owner → actor, act-on-behalf)",
                        {{"actor", client_id}, {"owner", owner}, {"attestation_id", *emitted}});
  co_return Response::json(200, "{\"approved_by\":" + json_string(caller.wa_id) + ",\"client_id\":" +
                                    json_string(client_id) + ",\"delegation_attestation_id\":" + json_string(*emitted) +
                                    ",\"status\":\"approved\",\"user_code\":" + json_string(user_code) + "}");
}

// Makes sure the directory holds a key record for a minted agent.
Task<std::expected<void, Response>> register_minted_agent_key(const EngineHandle& engine,
                                                              const identity::MintedUserIdentity& minted) {
  auto known = co_await key_registered(engine, minted.key_id);
  if (known && *known) co_return std::expected<void, Response>{};
  const json::Value envelope(json::Object{{"key_id", minted.key_id}});
  auto canonical = dadur_persist::verify::canonical::vuv_produce_canonicalize(envelope);
  if (!canonical) {
    co_return std::unexpected(err(500, "canonicalize minted agent registration envelope: " + canonical.error().to_string()));
  }
  const auto now = dadur_base::rfc3339::Instant::now();
  fed::types::KeyRecord record;
  record.key_id = minted.key_id;
  record.pubkey_ed25519_base64 = minted.pubkey_ed25519_base64;
  record.pubkey_ml_dsa_65_base64 = minted.pubkey_ml_dsa_65_base64;
  record.algorithm = "hybrid";
  record.identity_type = "user";
  record.identity_ref = minted.key_id;
  record.valid_from = now;
  record.registration_envelope = envelope;
  const auto digest = dadur_crypto::sha256(*canonical);
  record.original_content_hash = dadur_base::hex::encode(dadur_base::ByteView(digest.data(), digest.size()));
  record.scrub_key_id = minted.key_id;
  record.scrub_timestamp = now;
  record.pqc_completed_at = now;
  const auto* sqlite = std::get_if<dadur_persist::engine::BackendDispatch::Sqlite>(&engine->backend().value);
  if (sqlite == nullptr) {
    co_return std::unexpected(err(500, "admit minted agent key into federation_keys: engine is not SQLite-backed"));
  }
  dadur_persist::store::sqlite::SqliteFederationDirectory directory(sqlite->backend);
  auto stored = co_await blocking([&] { return directory.put_public_key(record); });
  if (!stored) co_return std::unexpected(err(500, "admit minted agent key into federation_keys: " + stored.error().to_string()));
  co_return std::expected<void, Response>{};
}

std::string quoted_mode(std::string_view mode) {
  std::string out;
  dadur_base::json::write_string(out, mode);
  return out;
}

Task<Response> delegate(StateHandle state, Request request) {
  auto gate = co_await require_owner(state->engine, request.headers);
  if (auto* refused = std::get_if<Response>(&gate)) co_return std::move(*refused);
  const session::SessionCaller caller = std::get<session::SessionCaller>(std::move(gate));
  auto body = parse_body<DelegateRequest>(request);
  if (!body) co_return std::move(body.error());
  std::vector<std::string> scopes =
      body->scope && !body->scope->empty() ? *body->scope : std::vector<std::string>{std::string(DEFAULT_SCOPE)};
  const std::string scope = scopes.front();
  std::string agent;
  if (body->mode == "existing") {
    agent = std::string(support::trim_unicode(body->existing_key_id.value_or("")));
    if (agent.empty()) co_return err(400, "existing_key_id is required when mode=existing");
    auto known = co_await key_registered(state->engine, agent);
    if (!known) co_return err(503, "store: " + known.error().to_string());
    if (!*known) co_return err(400, "invalid_client: existing_key_id is not a registered federation identity");
  } else if (body->mode == "create") {
    const std::string label(support::trim_unicode(body->label.value_or("")));
    if (label.empty()) co_return err(400, "label is required when mode=create");
    if (!identity::is_key_name(label)) co_return err(400, "label must be a single file name (no path separator, not . or ..)");
    std::error_code ec;
    std::filesystem::create_directories(state->agent_seed_dir, ec);
    if (ec) co_return err(500, "create delegate seed dir " + state->agent_seed_dir.string() + ": " + ec.message());
    const auto seed_dir = state->agent_seed_dir;
    auto minted = co_await blocking(
        [&] { return identity::mint_user_identity(seed_dir, identity::UserIdentityBackend::Software, label); });
    if (!minted) co_return err(500, "mint agent identity: " + minted.error());
    auto registered = co_await register_minted_agent_key(state->engine, *minted);
    if (!registered) co_return std::move(registered.error());
    agent = minted->key_id;
  } else {
    co_return err(400, "invalid mode " + quoted_mode(body->mode) + " (expected \"create\" or \"existing\")");
  }
  auto issued = issue_grant(*state, agent, scope, false);
  if (!issued) co_return err(500, "random source unavailable");
  auto signer = co_await resolve_owner_signer(state);
  if (!signer) co_return std::move(signer.error());
  const std::string owner = (*signer)->derived_key_id();
  std::string type = "delegates_to";
  json::Value envelope = delegates_to_envelope(agent, scope);
  std::vector<std::string> subjects{agent};
  auto emitted = co_await emit_signed_attestation(state->engine, *signer, std::move(type), agent,
                                                  std::move(envelope), std::move(subjects));
  if (!emitted) co_return err(500, "emit delegates_to(owner→actor): " + emitted.error());
  {
    std::lock_guard lock(state->grants_lock);
    auto it = state->grants.find(issued->device_code);
    if (it == state->grants.end()) co_return err(500, "grant vanished during delegate");
    it->second.status = Approved{caller.wa_id, owner, caller.role};
  }
  dadur_base::log::info(LOG_TARGET,
                        "owner-initiated delegation — minted+approved grant, emitted signed delegates_to (act-on-behalf)",
                        {{"actor", agent}, {"owner", owner}, {"attestation_id", *emitted}, {"mode", body->mode}});
  const std::uint64_t now = session::now_unix();
  const std::uint64_t expires_in = issued->expires_at > now ? issued->expires_at - now : 0;
  std::string scope_json = "[";
  for (std::size_t i = 0; i < scopes.size(); ++i) scope_json += (i > 0 ? "," : "") + json_string(scopes[i]);
  scope_json += "]";
  co_return Response::json(200, "{\"claim_url\":\"/v1/auth/device/claim\",\"client_id\":" + json_string(agent) +
                                    ",\"expires_in\":" + std::to_string(expires_in) + ",\"pin\":" +
                                    json_string(issued->user_code) + ",\"scope\":" + scope_json + "}");
}

Task<Response> revoke(StateHandle state, Request request) {
  auto gate = co_await require_owner(state->engine, request.headers);
  if (auto* refused = std::get_if<Response>(&gate)) co_return std::move(*refused);
  auto body = parse_body<RevokeRequest>(request);
  if (!body) co_return std::move(body.error());
  const std::string agent(support::trim_unicode(body->client_id));
  auto signer = co_await resolve_owner_signer(state);
  if (!signer) co_return std::move(signer.error());
  auto live = co_await live_delegations(state->engine, (*signer)->derived_key_id());
  std::uint64_t revoked = 0;
  for (const auto& d : live) {
    if (d.client_id != agent) continue;
    std::string type = "withdraws";
    json::Value envelope = withdraws_envelope(d.attestation_id);
    std::vector<std::string> subjects{agent};
    auto emitted = co_await emit_signed_attestation(state->engine, *signer, std::move(type), agent,
                                                    std::move(envelope), std::move(subjects));
    if (!emitted) co_return err(500, "emit withdraws(delegates_to " + d.attestation_id + "): " + emitted.error());
    ++revoked;
  }
  session::revoke_delegated_grants_for(agent);
  co_return Response::json(200, "{\"client_id\":" + json_string(agent) + ",\"revoked\":" + std::to_string(revoked) + "}");
}

}  // namespace

std::string user_code_from(const std::array<std::uint8_t, 8>& bytes) {
  std::string code;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == 4) code.push_back('-');
    code.push_back(USER_CODE_ALPHABET[bytes[i] & 0x1F]);
  }
  return code;
}

boost::asio::awaitable<std::variant<session::SessionCaller, dadur_http::Response>> require_owner(
    std::shared_ptr<const dadur_persist::engine::Engine> engine, const dadur_http::Headers& headers) {
  co_return co_await support::require_owner(std::move(engine), headers,
                                            "device-grant approval requires the owner (SYSTEM_ADMIN) role");
}

dadur_http::Router router(std::shared_ptr<const dadur_persist::engine::Engine> engine, std::string user_label,
                          std::filesystem::path user_dir, std::filesystem::path agent_seed_dir,
                          OwnerSignerResolver resolve_owner_signer, DeviceGrantLimits limits) {
  auto state = std::make_shared<DeviceGrantState>();
  state->limits = limits;
  state->ttl_secs = limits.ttl_secs;
  state->engine = std::move(engine);
  state->user_label = std::move(user_label);
  state->user_dir = std::move(user_dir);
  state->agent_seed_dir = agent_seed_dir.empty() ? state->user_dir / "delegates" : std::move(agent_seed_dir);
  state->owner_signer = std::move(resolve_owner_signer);
  dadur_http::Router r;
  r.post("/v1/auth/device/code", [state](Request q) { return device_code(state, std::move(q)); });
  r.post("/v1/auth/device/token", [state](Request q) { return token(state, std::move(q)); });
  r.post("/v1/auth/device/claim", [state](Request q) { return claim(state, std::move(q)); });
  r.post("/v1/auth/device/deny", [state](Request q) { return deny(state, std::move(q)); });
  r.get("/v1/auth/device/grants", [state](Request q) { return list_grants(state, std::move(q)); });
  r.post("/v1/auth/device/approve", [state](Request q) { return approve(state, std::move(q)); });
  r.post("/v1/auth/device/delegate", [state](Request q) { return delegate(state, std::move(q)); });
  r.post("/v1/auth/device/revoke", [state](Request q) { return revoke(state, std::move(q)); });
  return r;
}

}  // namespace dadur_server::auth::device_grant
