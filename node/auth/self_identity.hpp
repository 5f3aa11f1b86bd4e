// POST /v1/self/identity: the responsible user creates their federation identity on the node's
// own host. Open without a session while the node has no ROOT owner, owner-only afterwards. The
// composition wraps the router in the loopback guard.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/src/json/record.hpp"
#include "http/src/router.hpp"

namespace dadur_persist::engine {
class Engine;
}

namespace dadur_server::identity {

inline constexpr std::string_view LOG_TARGET = "dadur_server::identity";

struct SelfIdentityState {
  std::shared_ptr<const dadur_persist::engine::Engine> engine;  // the user store and sessions
  std::string node_key_id;                                      // names the default key: "<node key id>-user"
  std::filesystem::path user_seed_dir;                          // <identity dir>/user
  std::optional<std::string> pkcs11_module_path;                // the module a YubiKey identity uses; none: the default
};

// The request body; every member optional, an empty body reads as {}.
struct SelfIdentityRequest {
  std::optional<std::string> backend;
  std::optional<std::string> label;
  std::optional<std::string> key_id;
  std::optional<std::string> piv_slot;
  std::optional<bool> provision;
};
inline auto json_record(dadur_base::json::Tag<SelfIdentityRequest>) {
  using dadur_base::json::field;
  using R = SelfIdentityRequest;
  return dadur_base::json::record<R>("SelfIdentityRequest", field("backend", &R::backend), field("label", &R::label),
                                     field("key_id", &R::key_id), field("piv_slot", &R::piv_slot),
                                     field("provision", &R::provision));
}

// The single route POST /v1/self/identity.
dadur_http::Router router(SelfIdentityState state);

}  // namespace dadur_server::identity
