// The federation peers the node's directory knows, read only:
//   GET /v1/federation/peers             {"peers":[…],"total":n}
//   GET /v1/federation/peers/{key_id}    {"peer":{…},"reachability":null}
// A peer is every registered key of a peer identity type other than the node's own.
#pragma once

#include <memory>
#include <string>

#include "base/src/json/value.hpp"
#include "http/src/router.hpp"
#include "persist/federation/types.hpp"

namespace dadur_persist::engine {
class Engine;
}

namespace dadur_server::federation_peers {

// The identity types listed, in listing order.
inline constexpr std::string_view PEER_IDENTITY_TYPES[] = {"node",    "steward", "warden_authority", "roriri_holder",
                                                           "partner", "witness", "agent"};

// One peer's JSON object (members in byte order of their names).
dadur_base::json::Value to_peer(const dadur_persist::federation::types::KeyRecord& record);

dadur_http::Router router(std::shared_ptr<const dadur_persist::engine::Engine> engine, std::string key_id);

}  // namespace dadur_server::federation_peers
