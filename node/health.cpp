#include "node/health.hpp"

#include <memory>

#include "base/src/json/value.hpp"
#include "base/src/json/write.hpp"

namespace dadur_server::health {

namespace json = dadur_base::json;

std::string plain_health_text() {
  json::Object body;
  body.set("status", "ok");
  body.set("version", json::Value(VERSION));
  return json::to_text(json::Value(std::move(body)));
}

std::string server_health_text() {
  json::Object data;
  data.set("status", "ok");
  data.set("role", "fabric-node");
  data.set("version", json::Value(VERSION));
  data.set("services", json::Object{});
  json::Object body;
  body.set("data", std::move(data));
  return json::to_text(json::Value(std::move(body)));
}

dadur_http::Router router() {
  dadur_http::Router r;
  r.get("/health", [](dadur_http::Request) -> boost::asio::awaitable<dadur_http::Response> {
    co_return dadur_http::Response::json(200, plain_health_text());
  });
  const auto server_health = [](dadur_http::Request) -> boost::asio::awaitable<dadur_http::Response> {
    co_return dadur_http::Response::json(200, server_health_text());
  };
  r.get("/v1/health", server_health);
  r.get("/v1/system/health", server_health);
  return r;
}

}  // namespace dadur_server::health

namespace dadur_server::compose {

dadur_http::Router identity_router(std::string identity_json) {
  auto document = std::make_shared<const std::string>(std::move(identity_json));
  dadur_http::Router r;
  r.get("/v1/identity", [document](dadur_http::Request) -> boost::asio::awaitable<dadur_http::Response> {
    co_return dadur_http::Response::json(200, *document);
  });
  return r;
}

}  // namespace dadur_server::compose
