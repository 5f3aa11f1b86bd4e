#include "node/federation_admin.hpp"

#include <algorithm>

#include "base/src/json/record.hpp"
#include "base/src/json/value.hpp"
#include "base/src/json/write.hpp"
#include "node/config_api.hpp"
#include "node/peer.hpp"

namespace dadur_server::federation_admin {

namespace json = dadur_base::json;

inline auto json_record(json::Tag<PeeringRequest>) {
  using json::field;
  using R = PeeringRequest;
  return json::record<R>("PeeringRequest", field("peer_key_id", &R::peer_key_id),
                         field("peer_key_record", &R::peer_key_record),
                         field("attestation_prefixes", &R::attestation_prefixes).or_default());
}

namespace {

using dadur_http::Request;
using dadur_http::Response;
using Task = boost::asio::awaitable<Response>;

struct FederationAdminState {
  config_api::ConfigApiState gate;  // engine and node key id
  std::shared_ptr<const std::string> self_key_record;
  std::shared_ptr<dadur_base::async::Notify> reconciler_wake;
  std::function<void()> announce;
};

Task peering(std::shared_ptr<const FederationAdminState> state, Request request) {
  if (auto refused = co_await config_api::require_owner_bound(state->gate, OWNER_BINDING_REFUSAL)) {
    co_return std::move(*refused);
  }
  auto caller = co_await config_api::require_owner(state->gate, request.headers, OWNER_ROLE_REFUSAL);
  if (!caller) co_return std::move(caller.error());
  auto body = json::from_text<PeeringRequest>(request.body);
  if (!body) co_return config_api::err(400, "bad request: " + body.error().to_string());
  if (body->peer_key_id != body->peer_key_record.record.key_id) {
    co_return config_api::err(400, "peer_key_id does not match peer_key_record.record.key_id");
  }
  config::PeerB peer{body->peer_key_id, body->peer_key_record.record};
  auto registered = co_await peer::register_peer_key(state->gate.engine, std::move(peer));
  if (!registered) co_return config_api::err(400, "peer key registration rejected: " + registered.error());
  std::vector<std::string> prefixes = body->attestation_prefixes;
  std::sort(prefixes.begin(), prefixes.end());
  prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
  auto grant = co_await peer::emit_replication_consent(state->gate.engine, state->gate.key_id, body->peer_key_id,
                                                       prefixes);
  if (!grant) co_return config_api::err(500, "emit replication consent: " + grant.error());
  if (state->reconciler_wake) state->reconciler_wake->notify_one();
  if (state->announce) state->announce();
  // Members in the declared order of the answer.
  std::string out = "{\"peer_key_id\":" + json::to_text(json::Value(body->peer_key_id));
  out += ",\"grant_attestation_id\":" + json::to_text(json::Value(grant->attestation_id));
  out += ",\"grant_content_hash\":" + json::to_text(json::Value(grant->content_hash));
  out += std::string(",\"freshly_emitted\":") + (grant->freshly_emitted ? "true" : "false");
  json::Array listed;
  for (auto& p : prefixes) listed.push_back(json::Value(std::move(p)));
  out += ",\"attestation_prefixes\":" + json::to_text(json::Value(std::move(listed)));
  out += ",\"reconciler_note\":" + json::to_text(json::Value(RECONCILER_NOTE)) + "}";
  co_return Response::json(200, std::move(out));
}

}  // namespace

dadur_http::Router router(std::shared_ptr<const dadur_persist::engine::Engine> engine, std::string key_id,
                          std::shared_ptr<const std::string> self_key_record,
                          std::shared_ptr<dadur_base::async::Notify> reconciler_wake, std::function<void()> announce) {
  auto state = std::make_shared<const FederationAdminState>(FederationAdminState{
      config_api::ConfigApiState{std::move(engine), std::move(key_id), nullptr}, std::move(self_key_record),
      std::move(reconciler_wake), std::move(announce)});
  dadur_http::Router r;
  r.get("/v1/federation/self-key-record", [state](Request) -> Task {
    co_return Response::json(200, *state->self_key_record);
  });
  r.post("/v1/federation/peering", [state](Request request) { return peering(state, std::move(request)); });
  return r;
}

}  // namespace dadur_server::federation_admin
