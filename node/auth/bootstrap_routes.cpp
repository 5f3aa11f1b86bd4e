// The setup routes: the first-run root claim, the setup status and the nodes the owner holds.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/src/async/mutex.hpp"
#include "base/src/debug_quote.hpp"
#include "base/src/json/write.hpp"
#include "base/src/log.hpp"
#include "dadur-verify-core/src/fedcode.hpp"
#include "node/auth/bootstrap.hpp"
#include "node/auth/route_support.hpp"
#include "node/auth/session.hpp"

namespace dadur_server::auth::bootstrap {

namespace {

namespace json = dadur_base::json;
using dadur_http::Request;
using dadur_http::Response;
using support::blocking;
using support::Task;

constexpr std::string_view ALREADY_CLAIMED = "root already claimed; first-run setup is closed";
constexpr std::string_view NO_PIN =
    "first-run ROOT claim must pin this node's identity: supply `node_code` (DADUR-V1-...) or `key_id` + "
    "`pubkey_ed25519_base64`";
constexpr std::string_view WRONG_NODE =
    "supplied NodeCode does not match this node's identity — you may have reached the wrong node";
constexpr std::string_view NO_BINDING =
    "first-run ROOT claim must carry a complete `owner_binding` (the user-signed delegates_to: envelope + signatures "
    "+ key_id + pubkeys)";

// The ROOT probe of a claim: ok when nobody owns the node, else the 409 or 503 answer.
Task<std::optional<Response>> root_probe(const SetupState& state) {
  auto engine = state.engine;
  auto listed = co_await blocking([&] { return support::users_of(*engine).list_by_role(store::WaRole::Root, 1); });
  if (!listed) co_return support::store_failure(listed.error());
  if (!listed->empty()) co_return err(409, ALREADY_CLAIMED);
  co_return std::nullopt;
}

// None when the password cannot be hashed (no randomness).
std::optional<store::WaCert> root_certificate(const std::string& user, const SetupRootRequest& request) {
  const auto now = dadur_base::rfc3339::Instant::now();
  store::WaCert cert;
  cert.wa_id = "wa-root-" + user;
  const std::string name = request.owner_username ? std::string(support::trim_unicode(*request.owner_username)) : "";
  cert.name = name.empty() ? "root:" + user : name;
  cert.role = store::WaRole::Root;
  cert.pubkey = user;
  cert.jwt_kid = cert.wa_id + "-jwt";
  if (request.owner_password && !request.owner_password->empty()) {
    auto hash = session::hash_password(*request.owner_password);
    if (!hash) return std::nullopt;
    cert.password_hash = std::move(*hash);
  }
  cert.scopes = json::Value(json::Array{json::Value("*")});
  cert.token_type = dadur_persist::wa_cert::TokenType::Standard;
  cert.created = now;
  cert.last_login = now;
  cert.auto_minted = false;
  cert.active = true;
  return cert;
}

void delete_pin_file(const std::optional<std::filesystem::path>& path) {
  if (!path) return;
  if (::unlink(path->c_str()) == 0) {
    dadur_base::log::info(LOG_TARGET, "claim PIN file deleted on successful claim (one-time secret consumed)",
                          {{"pin_file", path->string()}});
  } else if (errno != ENOENT) {
    dadur_base::log::warn(LOG_TARGET, "could not delete claim PIN file after claim — remove it manually",
                          {{"pin_file", path->string()}, {"error", std::strerror(errno)}});
  }
}

// Steps 2 to 13 of a claim, under the claim lock.
Task<Response> claim(SetupState state, std::string body) {
  if (auto closed = co_await root_probe(state)) co_return std::move(*closed);
  SetupRootRequest request;
  if (!body.empty()) {
    auto parsed = json::from_text<SetupRootRequest>(body);
    if (!parsed) co_return err(400, "setup/root body is not valid JSON: " + parsed.error().to_string());
    request = std::move(*parsed);
  }
  if (request.node_code) {
    auto decoded = dadur_verify_core::fedcode::decode(*request.node_code);
    if (!decoded) co_return err(400, "supplied NodeCode is undecodable: " + decoded.error().to_string());
    if (decoded->key_id != state.node_key_id || decoded->pubkey_base64 != state.node_pubkey_ed25519_b64) {
      co_return err(400, WRONG_NODE);
    }
  } else if (request.key_id && request.pubkey_ed25519_base64) {
    if (*request.key_id != state.node_key_id || *request.pubkey_ed25519_base64 != state.node_pubkey_ed25519_b64) {
      co_return err(400, WRONG_NODE);
    }
  } else {
    co_return err(400, NO_PIN);
  }
  if (auto pin = verify_claim_pin(*state.claim_pin, request.claim_pin); !pin) co_return err(401, pin.error());
  auto scope = validate_cohort_scope(request);
  if (!scope) co_return std::move(scope.error());
  if (!request.owner_binding) co_return err(400, NO_BINDING);

  auto applied = co_await ownership::apply_signed_owner_binding(state.policy, state.engine, state.node_key_id,
                                                                std::move(*request.owner_binding));
  if (!applied) {
    co_return err(applied.error().http_status(), "owner-binding rejected: " + applied.error().to_string());
  }
  const auto& [user, attestation_id] = *applied;
  if (auto closed = co_await root_probe(state)) co_return std::move(*closed);
  const auto made = root_certificate(user, request);
  if (!made) co_return err(500, "random source unavailable");
  const store::WaCert& cert = *made;
  auto engine = state.engine;
  auto written = co_await blocking([&] { return support::users_of(*engine).upsert(cert); });
  if (!written) co_return support::store_failure(written.error());
  state.claim_pin->clear();
  delete_pin_file(state.claim_pin_file);
  dadur_base::log::info(LOG_TARGET,
                        "first-run ROOT claim (1-phase, substrate-native): USER-SIGNED owner-binding persisted; "
                        "ROOT/SYSTEM_ADMIN bound to the responsible user; one-time claim PIN consumed (CC 3.2 / CC "
                        "1.13.5)",
                        {{"identity", user},
                         {"wa_id", cert.wa_id},
                         {"node_key_id", state.node_key_id},
                         {"cohort_scope", *scope},
                         {"owner_binding", attestation_id}});
  std::string out = "{\"wa_id\":" + support::json_string(cert.wa_id) +
                    ",\"identity_key_id\":" + support::json_string(user) +
                    ",\"cohort_scope\":" + support::json_string(*scope) + ",\"role\":\"SYSTEM_ADMIN\"" +
                    ",\"owner_binding_attestation_id\":" + support::json_string(attestation_id) + "}";
  co_return Response::json(201, std::move(out));
}

Task<Response> setup_root(SetupState state, Request request) {
  // One claim at a time over the probe, the binding, the certificate and the PIN.
  auto guard = co_await state.claim_lock->lock();
  co_return co_await claim(std::move(state), std::move(request.body));
}

Task<Response> setup_status(SetupState state) {
  const bool first = co_await is_first_run_async(state.engine);
  const char* f = first ? "true" : "false";
  const char* t = first ? "false" : "true";
  co_return Response::json(200, fmt::format("{{\"data\":{{\"is_first_run\":{},\"setup_required\":{},\"config_exists\":{}}}}}",
                                            f, f, t));
}

Task<Response> owned_nodes(SetupState state) {
  auto owners = co_await state.engine->owner_bindings_of(state.node_key_id);
  if (!owners || owners->empty()) co_return Response::json(200, "{\"owner\":null,\"nodes\":[]}");
  const std::string owner = owners->front();
  auto nodes = co_await ownership::nodes_owned_by(state.engine, owner);
  std::string out = "{\"owner\":" + support::json_string(owner) + ",\"nodes\":[";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"key_id\":" + support::json_string(nodes[i]) +
           ",\"is_self\":" + (nodes[i] == state.node_key_id ? "true" : "false") + "}";
  }
  out += "]}";
  co_return Response::json(200, std::move(out));
}

}  // namespace

dadur_http::Response err(int status, std::string_view message) { return support::err(status, message); }

std::expected<std::string, Response> validate_cohort_scope(const SetupRootRequest& request) {
  if (!request.cohort_scope) {
    return std::unexpected(err(400, "first-run ROOT claim must carry `cohort_scope` (one of self|family|community)"));
  }
  const std::string scope(support::trim_unicode(*request.cohort_scope));
  if (scope == "self" || scope == "family" || scope == "community") return scope;
  return std::unexpected(err(400, "invalid cohort_scope " + dadur_base::debug_quote(scope) +
                                      " — must be one of self|family|community"));
}

boost::asio::awaitable<bool> is_first_run_async(std::shared_ptr<const dadur_persist::engine::Engine> engine) {
  co_return co_await blocking([&] { return is_first_run(support::users_of(*engine)); });
}

dadur_http::Router router(std::shared_ptr<const dadur_persist::engine::Engine> engine,
                          dadur_persist::verify::hybrid::HybridPolicy policy, std::string node_key_id,
                          std::string node_pubkey_ed25519_b64, std::optional<std::string> claim_pin,
                          std::optional<std::filesystem::path> claim_pin_file) {
  SetupState state{std::move(node_key_id),
                   std::move(node_pubkey_ed25519_b64),
                   claim_pin ? std::move(claim_pin_file) : std::nullopt,
                   policy,
                   std::move(engine),
                   std::make_shared<ClaimPinSlot>(std::move(claim_pin)),
                   std::make_shared<dadur_base::async::AsyncMutex>()};
  dadur_http::Router r;
  r.post("/v1/setup/root", [state](Request request) { return setup_root(state, std::move(request)); });
  r.get("/v1/setup/status", [state](Request) { return setup_status(state); });
  r.get("/v1/setup/owned-nodes", [state](Request) { return owned_nodes(state); });
  return r;
}

}  // namespace dadur_server::auth::bootstrap
