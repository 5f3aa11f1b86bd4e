#include "node/claim_remote.hpp"

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/log.hpp"
#include "base/src/utf8_lossy.hpp"
#include "node/auth/bootstrap.hpp"
#include "node/auth/route_support.hpp"
#include "node/compose.hpp"
#include "node/safety/age.hpp"
#include "persist/signing/signing.hpp"

namespace dadur_server::claim_remote {

namespace {

namespace json = dadur_base::json;
using auth::ownership::SignerHandle;
using auth::support::err;
using auth::support::json_string;
using dadur_http::Request;
using dadur_http::Response;
template <typename T>
using Task = boost::asio::awaitable<T>;

const std::vector<std::string> OWNER_SCOPES{"infra:membership", "infra:network_presence", "infra:serve"};

struct AgeRequest {
  std::string band;
};
inline auto json_record(json::Tag<AgeRequest>) {
  return json::record<AgeRequest>("AgeRequest", json::field("band", &AgeRequest::band));
}

// The responsible user's signer, or the route's answer for a failure or a missing identity.
Task<std::expected<SignerHandle, Response>> user_signer(const ClaimRemoteState& state, bool unauthenticated,
                                                        std::string_view missing_text, int missing_status) {
  auto resolved = co_await compose::resolve_user_signer(state.user_dir, state.user_label, state.engine, unauthenticated);
  if (!resolved) co_return std::unexpected(err(500, "resolve user signer: " + resolved.error()));
  if (!*resolved) co_return std::unexpected(err(missing_status, missing_text));
  co_return std::move(**resolved);
}

Task<Response> claim_remote_handler(ClaimRemoteState state, Request request) {
  const bool first = co_await auth::bootstrap::is_first_run_async(state.engine);
  if (first) {
    dadur_base::log::info(LOG_TARGET, "claim-remote: first-run (no ROOT) — claiming without an owner session (loopback-only)");
  } else {
    auto gate = co_await auth::support::require_owner(state.engine, request.headers, NOT_OWNER);
    if (auto* refused = std::get_if<Response>(&gate)) co_return std::move(*refused);
  }
  auto body = json::from_text<ClaimRemoteRequest>(request.body);
  if (!body) co_return err(400, "bad request: " + body.error().to_string());
  auto signer = co_await user_signer(
      state, first,
      "no responsible-user identity yet — create your federation ID (POST /v1/self/identity) before claiming ownership",
      503);
  if (!signer) co_return std::move(signer.error());
  std::optional<std::string> fallback = state.fallback_base_url;
  auto claimed = co_await claim_remote(state.http, std::move(*body), std::move(*signer), std::move(fallback));
  if (!claimed) co_return err(claimed.error().http_status(), "claim-remote failed: " + claimed.error().to_string());
  co_return Response::json(200, json::to_text(*claimed));
}

Task<Response> upgrade_owner_handler(ClaimRemoteState state, Request request) {
  auto gate = co_await auth::support::require_owner(state.engine, request.headers, NOT_OWNER);
  if (auto* refused = std::get_if<Response>(&gate)) co_return std::move(*refused);
  auto signer = co_await user_signer(state, false,
                                     "no federation ID on this node yet — create one (POST /v1/self/identity) before "
                                     "upgrading this account to a fed-ID owner-binding",
                                     503);
  if (!signer) co_return std::move(signer.error());
  auto binding = co_await auth::ownership::build_signed_owner_binding(*signer, state.node_key_id, OWNER_SCOPES);
  if (!binding) co_return err(500, "build owner-binding: " + binding.error().to_string());
  auto applied = co_await auth::ownership::apply_signed_owner_binding(state.policy, state.engine, state.node_key_id,
                                                                      std::move(*binding));
  if (!applied) co_return err(applied.error().http_status(), "upgrade-owner failed: " + applied.error().to_string());
  const auto& [owner, attestation_id] = *applied;
  dadur_base::log::info(LOG_TARGET,
                        "upgrade-owner: existing node re-rooted on a fed-ID owner-binding (delegates_to(user → node, "
                        "infra:*) persisted; legacy login preserved)",
                        {{"responsible_user", owner}, {"node_key_id", state.node_key_id}, {"attestation_id", attestation_id}});
  co_return Response::json(200, "{\"owner\":" + json_string(owner) + ",\"node_key_id\":" + json_string(state.node_key_id) +
                                    ",\"owner_binding_attestation_id\":" + json_string(attestation_id) + "}");
}

Task<Response> set_age_self(ClaimRemoteState state, Request request) {
  auto gate = co_await auth::support::require_owner(state.engine, request.headers, NOT_OWNER);
  if (auto* refused = std::get_if<Response>(&gate)) co_return std::move(*refused);
  auto body = json::from_text<AgeRequest>(request.body);
  if (!body) co_return err(400, "bad request: " + body.error().to_string());
  const std::string band(auth::support::trim_unicode(body->band));
  if (band != "minor" && band != "adult") co_return err(400, "band must be \"minor\" or \"adult\"");
  auto signer = co_await user_signer(
      state, false, "node has no federation ID yet — create one + claim ownership before setting age", 409);
  if (!signer) co_return std::move(signer.error());
  const std::string subject = (*signer)->derived_key_id();
  const auto band_value = band == "minor" ? safety::age::AgeBand::Minor : safety::age::AgeBand::Adult;
  auto emitted = co_await safety::age::emit_age_assurance_signed(state.engine, std::move(*signer),
                                                                 safety::age::AssuranceLevel::Self, band_value);
  if (!emitted) co_return err(500, "set age: emit signed age assurance: " + emitted.error().to_string());
  dadur_base::log::info(LOG_TARGET, "self-age recorded (VUV-native, subject-fed-ID-signed; loopback owner session)",
                        {{"subject", subject}, {"band", band}});
  co_return Response::json(200, "{\"subject_key_id\":" + json_string(subject) + ",\"band\":" + json_string(band) +
                                    ",\"attestation_id\":" + json_string(*emitted) + "}");
}

}  // namespace

std::string ClaimRemoteError::to_string() const {
  switch (kind) {
    case Kind::DecodeNodeCode: return "decode target NodeCode: " + text;
    case Kind::CohortScope: return "cohort_scope: " + text;
    case Kind::BuildOwnerBinding: return "build owner-binding: " + text;
    case Kind::NoTransportHint: return "target NodeCode carries no transport_hint — cannot reach the node to claim it";
    case Kind::Reach: return "reach target node: " + text;
    case Kind::Rejected: return fmt::format("target rejected the claim (HTTP {}): {}", target_status, text);
  }
  return text;
}

int ClaimRemoteError::http_status() const {
  switch (kind) {
    case Kind::DecodeNodeCode:
    case Kind::CohortScope:
    case Kind::NoTransportHint: return 400;
    case Kind::BuildOwnerBinding: return 500;
    case Kind::Reach: return 502;
    case Kind::Rejected: return target_status >= 100 && target_status <= 999 ? target_status : 502;
  }
  return 500;
}

Task<std::expected<std::pair<nodecode::NodeCode, auth::ownership::SignedOwnerBinding>, ClaimRemoteError>>
build_claim_for_target(std::string node_code, SignerHandle signer) {
  auto decoded = nodecode::decode(node_code);
  if (!decoded) co_return std::unexpected(ClaimRemoteError{ClaimRemoteError::Kind::DecodeNodeCode, decoded.error().to_string()});
  auto binding = co_await auth::ownership::build_signed_owner_binding(std::move(signer), decoded->key_id, OWNER_SCOPES);
  if (!binding) {
    co_return std::unexpected(ClaimRemoteError{ClaimRemoteError::Kind::BuildOwnerBinding, binding.error().to_string()});
  }
  co_return std::pair{std::move(*decoded), std::move(*binding)};
}

Task<std::expected<json::Value, ClaimRemoteError>> claim_remote(std::shared_ptr<const dadur_http::Client> http,
                                                               ClaimRemoteRequest request, SignerHandle signer,
                                                               std::optional<std::string> fallback_base_url) {
  const std::string scope(auth::support::trim_unicode(request.cohort_scope));
  if (scope != "self" && scope != "family" && scope != "community") {
    co_return std::unexpected(ClaimRemoteError{ClaimRemoteError::Kind::CohortScope,
                                               "invalid " + dadur_base::debug_quote(scope) +
                                                   " — must be one of self|family|community"});
  }
  auto built = co_await build_claim_for_target(request.node_code, std::move(signer));
  if (!built) co_return std::unexpected(std::move(built.error()));
  auto& [code, binding] = *built;
  std::string base;
  if (code.transport_hint) base = std::string(auth::support::trim_unicode(*code.transport_hint));
  if (base.empty() && fallback_base_url) base = *fallback_base_url;
  if (base.empty()) co_return std::unexpected(ClaimRemoteError{ClaimRemoteError::Kind::NoTransportHint, {}});
  while (!base.empty() && base.back() == '/') base.pop_back();

  std::string body = "{\"node_code\":" + json_string(request.node_code) + ",\"cohort_scope\":" + json_string(scope) +
                     ",\"claim_pin\":" + json_string(request.claim_pin) +
                     ",\"owner_binding\":" + json::to_text(binding);
  if (request.owner_password) body += ",\"owner_password\":" + json_string(*request.owner_password);
  if (request.owner_username) body += ",\"owner_username\":" + json_string(*request.owner_username);
  body += '}';
  if (!http) co_return std::unexpected(ClaimRemoteError{ClaimRemoteError::Kind::Reach, "no HTTP client"});
  dadur_http::ClientRequest post;
  post.method = "POST";
  post.url = base + "/v1/setup/root";
  post.headers.set("content-type", "application/json");
  post.body = std::move(body);
  auto answer = co_await http->send(std::move(post));
  if (!answer) co_return std::unexpected(ClaimRemoteError{ClaimRemoteError::Kind::Reach, answer.error().to_string()});
  const std::string text = answer->body_complete ? dadur_base::utf8::to_lossy(answer->body) : std::string();
  if (answer->status >= 200 && answer->status <= 299) {
    auto parsed = json::parse(text);
    co_return parsed ? std::move(*parsed) : json::Value(nullptr);
  }
  co_return std::unexpected(
      ClaimRemoteError{ClaimRemoteError::Kind::Rejected, text, static_cast<std::uint16_t>(answer->status)});
}

dadur_http::Router router(auth::ownership::EngineHandle engine, std::string node_key_id, std::string user_label,
                          std::filesystem::path user_dir, std::string fallback_base_url,
                          dadur_persist::verify::hybrid::HybridPolicy policy) {
  std::shared_ptr<const dadur_http::Client> http;
  dadur_http::ClientOptions options;
  options.timeout = std::chrono::seconds(15);
  if (auto client = dadur_http::Client::create(options)) {
    http = std::make_shared<const dadur_http::Client>(std::move(*client));
  } else if (auto plain = dadur_http::Client::create({})) {
    http = std::make_shared<const dadur_http::Client>(std::move(*plain));
  }
  ClaimRemoteState state{std::move(node_key_id), std::move(user_label), std::move(user_dir), std::move(fallback_base_url),
                         policy, std::move(engine), std::move(http)};
  dadur_http::Router r;
  r.post("/v1/setup/claim-remote", [state](Request request) { return claim_remote_handler(state, std::move(request)); });
  r.post("/v1/self/upgrade-owner", [state](Request request) { return upgrade_owner_handler(state, std::move(request)); });
  r.post("/v1/self/age", [state](Request request) { return set_age_self(state, std::move(request)); });
  return r;
}

}  // namespace dadur_server::claim_remote
