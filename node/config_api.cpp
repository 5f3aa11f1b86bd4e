#include "node/config_api.hpp"
#include "node/home_settings.hpp"


#include "base/src/debug_quote.hpp"
#include "base/src/json/record.hpp"
#include "base/src/json/value.hpp"
#include "base/src/json/write.hpp"
#include "base/src/utf8.hpp"
#include "node/auth/route_support.hpp"
#include "node/auth/routers.hpp"
#include "node/auth/store.hpp"
#include "node/graph_config_store.hpp"
#include "persist/engine/engine.hpp"
#include "persist/store/async.hpp"

namespace dadur_server::graph_config {

// The body of POST /v1/config.
struct SetConfigRequest {
  std::string key;
  ConfigValue value;
  ConfigScope scope = ConfigScope::Local;
};

}  // namespace dadur_server::graph_config

namespace dadur_base::json {

template <>
struct Codec<dadur_server::graph_config::ConfigValue> {
  static std::expected<dadur_server::graph_config::ConfigValue, Error> read(Reader& r) {
    auto v = r.read_value();
    if (!v) return std::unexpected(std::move(v.error()));
    return dadur_server::graph_config::ConfigValue::from_json(*v);
  }
  static void write(std::string& out, const dadur_server::graph_config::ConfigValue& v) { out += v.to_text(); }
};

template <>
struct Codec<dadur_server::graph_config::ConfigScope> {
  static std::expected<dadur_server::graph_config::ConfigScope, Error> read(Reader& r) {
    auto v = r.read_value();
    if (!v) return std::unexpected(std::move(v.error()));
    return dadur_server::graph_config::scope_from_json(*v);
  }
  static void write(std::string& out, const dadur_server::graph_config::ConfigScope& v) {
    write_string(out, dadur_server::graph_config::to_string(v));
  }
};

}  // namespace dadur_base::json

namespace dadur_server::graph_config {

inline auto json_record(dadur_base::json::Tag<SetConfigRequest>) {
  using dadur_base::json::field;
  using R = SetConfigRequest;
  return dadur_base::json::record<R>("SetConfigRequest", field("key", &R::key), field("value", &R::value),
                                     field("scope", &R::scope).or_default());
}

}  // namespace dadur_server::graph_config

namespace dadur_server::config_api {

namespace gc = graph_config;
namespace json = dadur_base::json;
using dadur_http::Request;
using dadur_http::Response;
using dadur_persist::engine::Engine;
using Task = boost::asio::awaitable<Response>;

namespace {

bool visible_ascii_or_tab(std::string_view value) {
  for (unsigned char c : value) {
    if (!(c == 0x09 || (c >= 0x20 && c <= 0x7E))) return false;
  }
  return true;
}

Task list_handler(std::shared_ptr<const ConfigApiState> state, Request request) {
  // The query first: a malformed or repeated prefix is the framework's 400, before any gate.
  std::optional<std::string> prefix;
  std::string_view query = request.query;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = percent_decode(pair.substr(0, eq), true);
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!name || !value) co_return Response::text(400, "Failed to deserialize query string: invalid percent-encoding");
    if (*name != "prefix") continue;
    if (prefix) co_return Response::text(400, "Failed to deserialize query string: duplicate field `prefix`");
    prefix = std::move(*value);
  }
  if (auto refused = co_await require_owner_bound(*state)) co_return std::move(*refused);
  auto caller = co_await require_owner(*state, request.headers);
  if (!caller) co_return std::move(caller.error());
  auto listed = co_await gc::list_config(*state->engine, state->key_id, std::move(prefix));
  if (!listed) co_return err(500, "list config: " + listed.error());
  co_return Response::json(200, gc::entries_to_text(*listed));
}

Task get_handler(std::shared_ptr<const ConfigApiState> state, Request request) {
  auto raw = request.path_param("key");
  auto key = percent_decode(raw.value_or(""), false);
  if (!key) co_return Response::text(400, "Invalid URL: cannot parse the path parameter `key`");
  if (auto refused = co_await require_owner_bound(*state)) co_return std::move(*refused);
  auto caller = co_await require_owner(*state, request.headers);
  if (!caller) co_return std::move(caller.error());
  auto entry = co_await gc::get_config(*state->engine, state->key_id, *key);
  if (!entry) co_return err(500, "get config: " + entry.error());
  if (!*entry) co_return err(404, "no config for key " + dadur_base::debug_quote(*key));
  co_return Response::json(200, (*entry)->to_text());
}

Task set_handler(std::shared_ptr<const ConfigApiState> state, Request request) {
  if (auto refused = co_await require_owner_bound(*state)) co_return std::move(*refused);
  auto caller = co_await require_owner(*state, request.headers);
  if (!caller) co_return std::move(caller.error());
  auto body = json::from_text<gc::SetConfigRequest>(request.body);
  if (!body) co_return err(400, "bad request: " + body.error().to_string());
  if (auth::support::trim_unicode(body->key).empty()) co_return err(400, "config key must not be empty");
  if (home_settings::is_start_up_key(auth::support::trim_unicode(body->key))) {
    co_return err(400, "config key " + dadur_base::debug_quote(body->key) +
                           " is a start-up setting of the home folder (settings.json); it cannot be set here");
  }
  auto written = co_await gc::set_config(*state->engine, state->key_id, body->key, std::move(body->value),
                                         caller->wa_id, body->scope);
  if (!written) co_return err(500, "set config: " + written.error());
  if (state->reconcile_nudge) state->reconcile_nudge->notify_one();
  co_return Response::json(200, written->to_text());
}

}  // namespace

Response err(int status, std::string_view message) {
  json::Object body;
  body.set("error", json::Value(message));
  return Response::json(status, json::to_text(json::Value(std::move(body))));
}

boost::asio::awaitable<std::optional<Response>> require_owner_bound(const ConfigApiState& state,
                                                                   std::string_view refusal) {
  auto owner = co_await auth::gate::require_owner_bound(state.engine, state.key_id);
  if (owner) co_return std::nullopt;
  co_return err(403, refusal);
}

boost::asio::awaitable<std::expected<auth::session::SessionCaller, Response>> require_owner(
    const ConfigApiState& state, const dadur_http::Headers& headers, std::string_view role_refusal) {
  const auto missing = [] { return err(401, "missing bearer session token"); };
  auto value = headers.get("authorization");
  if (!value || value->empty() || !visible_ascii_or_tab(*value)) co_return std::unexpected(missing());
  if (value->size() < 7 || !value->starts_with("Bearer ")) co_return std::unexpected(missing());
  const std::string token(auth::support::trim_unicode(value->substr(7)));
  auto resolved = co_await auth::support::resolve_bearer(state.engine, token);
  if (!resolved) co_return std::unexpected(err(503, "store: " + resolved.error().to_string()));
  if (!*resolved) co_return std::unexpected(err(401, "invalid or expired session"));
  auto caller = std::move(**resolved);
  // An agent acting under a delegated grant carries its owner's role but is not the owner.
  if (caller.role != auth::roles::ApiRole::SYSTEM_ADMIN ||
      !auth::roles::has_permission(caller.permissions, auth::roles::Permission::full_access) ||
      !auth::gate::acts_for_itself(caller)) {
    co_return std::unexpected(err(403, role_refusal));
  }
  co_return caller;
}

dadur_http::Router router(std::shared_ptr<const Engine> engine, std::string key_id,
                          std::shared_ptr<dadur_base::async::Notify> reconcile_nudge) {
  auto state = std::make_shared<const ConfigApiState>(
      ConfigApiState{std::move(engine), std::move(key_id), std::move(reconcile_nudge)});
  dadur_http::Router r;
  r.get("/v1/config", [state](Request req) { return list_handler(state, std::move(req)); });
  r.post("/v1/config", [state](Request req) { return set_handler(state, std::move(req)); });
  r.get("/v1/config/{key}", [state](Request req) { return get_handler(state, std::move(req)); });
  return r;
}

std::optional<std::string> percent_decode(std::string_view text, bool query_component) {
  std::string out;
  out.reserve(text.size());
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && query_component) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  if (!dadur_base::utf8::is_valid(out)) return std::nullopt;
  return out;
}

}  // namespace dadur_server::config_api
