// Test support for the owner-gated node routes: a node engine made owned by a user key, and
// sessions of users of a given role.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "node/auth/session.hpp"
#include "node/auth/store.hpp"
#include "persist/engine/tests/support.hpp"

namespace dadur_server::owner_testing {

// A root-equivalent user of `role` with a live session on the engine's store; the bearer token.
inline std::string session_for(const dadur_persist::engine::Engine& engine, std::string wa_id,
                               dadur_persist::wa_cert::WaRole role) {
  dadur_persist::wa_cert::WaCert cert;
  cert.wa_id = wa_id;
  cert.name = wa_id;
  cert.role = role;
  cert.pubkey = "pk-" + wa_id;
  cert.jwt_kid = "kid-" + wa_id;
  cert.scopes = dadur_base::json::Array{};
  cert.created = dadur_base::rfc3339::Instant::now();
  EXPECT_TRUE(auth::store::UserStore(engine.backend().sqlite()).upsert(cert).has_value());
  return *auth::session::issue_session_token(wa_id, 3600);
}

// Binds the node's key to a new user key (the owner); the owner's signer.
inline std::shared_ptr<const dadur_persist::signing::LocalSigner> bind_owner(const dadur_persist::engine::Engine& engine,
                                                                            const std::string& node_key_id) {
  using namespace dadur_persist::engine::testing;
  auto user = dadur_persist::signing::LocalSigner::from_hardware_parts(
      "owner-user", std::string("owner-user-pqc"), ed25519_signer("owner-user", 61), ml_dsa_signer("owner-user-pqc", 62));
  EXPECT_TRUE(user.has_value());
  auto owner = std::make_shared<const dadur_persist::signing::LocalSigner>(std::move(*user));
  register_raw(engine, owner->derived_key_id(), owner->public_key_b64(), **owner->pqc_public_key_b64(), "user");
  EXPECT_TRUE(run(engine.owner_bind(*owner, node_key_id, {"infra:serve"})).has_value());
  return owner;
}

}  // namespace dadur_server::owner_testing
