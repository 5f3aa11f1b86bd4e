// The two routes that pair nodes:
//   GET  /v1/federation/self-key-record   this node's signed key record, as rendered at start-up
//   POST /v1/federation/peering           admit a peer's key and record consent to replicate with it
// Peering needs a node with an owner and a caller holding the owner's own session (not a device
// or delegated grant acting for it); the reconciler is woken after consent is recorded.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/src/async/notify.hpp"
#include "http/src/router.hpp"
#include "persist/federation/types.hpp"

namespace dadur_persist::engine {
class Engine;
}

namespace dadur_server::federation_admin {

inline constexpr std::string_view OWNER_BINDING_REFUSAL =
    "this node has no responsible party (owner-binding) — federation peering refused; an unowned node serves "
    "cleartext from the canonical root only (CC 3.2 / CC 1.13.5). Claim ownership first via POST /v1/setup/root.";
inline constexpr std::string_view OWNER_ROLE_REFUSAL = "federation peering requires the owner (SYSTEM_ADMIN) role";
inline constexpr std::string_view RECONCILER_NOTE =
    "consent:replication recorded; the node's reconcile loop converges the live replication runtime to it at runtime "
    "via set_peers — the peer becomes an active Initiator immediately, no restart (edge v5.1.0)";

struct PeeringRequest {
  std::string peer_key_id;
  dadur_persist::federation::types::SignedKeyRecord peer_key_record;
  std::vector<std::string> attestation_prefixes;
};

// `announce`, when given, is called after each peering: it tells the mesh about this node at once,
// so a peer that has already admitted this node roots it without waiting for the periodic
// announce.
dadur_http::Router router(std::shared_ptr<const dadur_persist::engine::Engine> engine, std::string key_id,
                          std::shared_ptr<const std::string> self_key_record,
                          std::shared_ptr<dadur_base::async::Notify> reconciler_wake,
                          std::function<void()> announce = {});

}  // namespace dadur_server::federation_admin
