#include "node/federation_peers.hpp"

#include <set>

#include "base/src/json/write.hpp"
#include "base/src/rfc3339.hpp"
#include "node/config_api.hpp"
#include "persist/engine/engine.hpp"
#include "persist/engine/pqc_completion.hpp"
#include "persist/store/async.hpp"

namespace dadur_server::federation_peers {

namespace {

namespace json = dadur_base::json;
namespace ft = dadur_persist::federation::types;
using dadur_http::Request;
using dadur_http::Response;
using Task = boost::asio::awaitable<Response>;

struct PeersState {
  std::shared_ptr<const dadur_persist::engine::Engine> engine;
  std::string key_id;
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking(F work) {
  co_return co_await dadur_persist::store::run_blocking(dadur_persist::engine::blocking_pool(), std::move(work));
}

Task list_peers(std::shared_ptr<const PeersState> state) {
  const dadur_persist::engine::BackendDispatch backend = state->engine->backend();
  auto collected = co_await blocking([&]() -> dadur_persist::federation::Result<json::Array> {
    auto directory = dadur_persist::engine::pqc::directory_of(backend);
    json::Array peers;
    std::set<std::string> seen;
    for (std::string_view type : PEER_IDENTITY_TYPES) {
      auto keys = directory->list_keys_by_identity_type(type);
      if (!keys) return std::unexpected(std::move(keys.error()));
      for (const auto& record : *keys) {
        if (record.key_id == state->key_id || !seen.insert(record.key_id).second) continue;
        peers.push_back(to_peer(record));
      }
    }
    return peers;
  });
  if (!collected) co_return config_api::err(503, "store: " + collected.error().to_string());
  json::Object answer;
  const std::size_t total = collected->size();
  answer.set("peers", json::Value(std::move(*collected)));
  answer.set("total", json::Value(total));
  co_return Response::json(200, json::to_text(json::Value(std::move(answer))));
}

Task get_peer(std::shared_ptr<const PeersState> state, Request request) {
  const std::string key_id(request.path_param("key_id").value_or(""));
  const dadur_persist::engine::BackendDispatch backend = state->engine->backend();
  auto found = co_await blocking(
      [&] { return dadur_persist::engine::pqc::directory_of(backend)->lookup_public_key(key_id); });
  if (!found) co_return config_api::err(503, "store: " + found.error().to_string());
  if (!*found) co_return config_api::err(404, "peer not found");
  json::Object answer;
  answer.set("peer", to_peer(**found));
  answer.set("reachability", json::Value());
  co_return Response::json(200, json::to_text(json::Value(std::move(answer))));
}

}  // namespace

json::Value to_peer(const ft::KeyRecord& record) {
  json::Object peer;
  peer.set("alias_override", json::Value());
  peer.set("appearance", json::Value());
  peer.set("canonical", json::Value(record.identity_type == "node" || record.key_id.starts_with("dadur-canonical")));
  peer.set("first_seen", json::Value(dadur_base::rfc3339::format(record.valid_from, dadur_base::rfc3339::Fraction::Auto,
                                                                 dadur_base::rfc3339::Zone::PlusZero)));
  peer.set("key_id", json::Value(record.key_id));
  peer.set("last_seen", json::Value());
  peer.set("notes", json::Value());
  peer.set("pubkey_ed25519_base64", json::Value(record.pubkey_ed25519_base64));
  peer.set("trust", json::Value("trusted"));
  return json::Value(std::move(peer));
}

dadur_http::Router router(std::shared_ptr<const dadur_persist::engine::Engine> engine, std::string key_id) {
  auto state = std::make_shared<const PeersState>(PeersState{std::move(engine), std::move(key_id)});
  dadur_http::Router r;
  r.get("/v1/federation/peers", [state](Request) { return list_peers(state); });
  r.get("/v1/federation/peers/{key_id}", [state](Request request) { return get_peer(state, std::move(request)); });
  return r;
}

}  // namespace dadur_server::federation_peers
