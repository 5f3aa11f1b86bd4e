#include "node/federation_nodecode.hpp"

#include "base/src/json/value.hpp"
#include "base/src/json/write.hpp"
#include "node/auth/route_support.hpp"

namespace dadur_server::federation_nodecode {

namespace json = dadur_base::json;

std::optional<std::string> nonempty(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = auth::support::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

nodecode::NodeCode build_node_code(std::string key_id, std::string pubkey_ed25519_base64,
                                   std::optional<std::string> alias_hint, std::optional<std::string> transport_hint) {
  return nodecode::NodeCode{std::move(key_id), std::move(pubkey_ed25519_base64), nonempty(std::move(transport_hint)),
                            nonempty(std::move(alias_hint))};
}

std::expected<std::string, nodecode::NodeCodeError> render_response_json(const nodecode::NodeCode& code) {
  auto grouped = nodecode::encode(code);
  if (!grouped) return std::unexpected(std::move(grouped.error()));
  auto qr = nodecode::encode_qr(code);
  if (!qr) return std::unexpected(std::move(qr.error()));
  json::Object answer;
  answer.set("alias_hint", code.alias_hint ? json::Value(*code.alias_hint) : json::Value());
  answer.set("code", json::Value(*grouped));
  answer.set("key_id", json::Value(code.key_id));
  answer.set("qr_payload", json::Value(*qr));
  return json::to_text(json::Value(std::move(answer)));
}

dadur_http::Router router(NodeCodeState state) {
  dadur_http::Router r;
  r.get("/v1/federation/node-code", [body = state.body](dadur_http::Request) -> boost::asio::awaitable<dadur_http::Response> {
    co_return dadur_http::Response::json(200, *body);
  });
  return r;
}

}  // namespace dadur_server::federation_nodecode
