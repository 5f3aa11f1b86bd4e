#include "node/auth/self_identity.hpp"

#include <fstream>

#include "base/src/debug_quote.hpp"
#include "base/src/log.hpp"
#include "node/auth/bootstrap.hpp"
#include "node/auth/route_support.hpp"
#include "node/auth/user_identity.hpp"

namespace dadur_server::identity {

namespace {

namespace fs = std::filesystem;
using dadur_http::Request;
using dadur_http::Response;
using dadur_server::auth::support::err;
using dadur_server::auth::support::Task;

constexpr std::string_view NOT_OWNER = "provisioning the user identity requires the owner (SYSTEM_ADMIN) role";

bool is_hex_pair(std::string_view slot) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  return slot.size() == 2 && hex(slot[0]) && hex(slot[1]);
}

// Writes the back end's label next to the key; a failure is logged only.
void write_user_backend_marker(const fs::path& seed_dir, std::string_view name, const UserIdentityBackend& backend) {
  const fs::path marker = seed_dir / (std::string(name) + ".backend");
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  const std::string_view label = backend_label(backend);
  if (out) out.write(label.data(), static_cast<std::streamsize>(label.size()));
  if (out) out.close();
  if (!out) {
    dadur_base::log::warn(LOG_TARGET, "could not write user backend marker",
                          {{"marker", marker.string()}, {"error", "cannot write the file"}});
  }
}

Task<Response> self_identity_handler(SelfIdentityState state, Request request) {
  const bool first = co_await auth::bootstrap::is_first_run_async(state.engine);
  if (first) {
    dadur_base::log::info(LOG_TARGET,
                          "self-identity: first-run (no ROOT) — minting fed-ID without an owner session (loopback-only)");
  } else {
    auto gate = co_await auth::support::require_owner(state.engine, request.headers, NOT_OWNER);
    if (auto* refused = std::get_if<Response>(&gate)) co_return std::move(*refused);
  }
  SelfIdentityRequest body;
  if (!request.body.empty()) {
    auto parsed = dadur_base::json::from_text<SelfIdentityRequest>(request.body);
    if (!parsed) co_return err(400, "bad request: " + parsed.error().to_string());
    body = std::move(*parsed);
  }
  UserIdentityBackend backend;
  const std::string label = body.backend.value_or("platform-sealed");
  if (label == "platform-sealed" || label == "platform_sealed") {
    backend = UserIdentityBackend::PlatformSealed;
  } else if (label == "software") {
    backend = UserIdentityBackend::Software;
  } else if (label == "pkcs11" || label == "yubikey") {
    Pkcs11Options options;
    if (state.pkcs11_module_path) options.module_path = *state.pkcs11_module_path;
    if (body.piv_slot) options.piv_slot = *body.piv_slot;
    options.provision = body.provision.value_or(false);
    backend = UserIdentityBackend::pkcs11_token(std::move(options));
  } else {
    co_return err(400, "unknown backend " + dadur_base::debug_quote(label) +
                           " — use pkcs11 | platform-sealed | software");
  }
  const std::string name = body.key_id.value_or(state.node_key_id + "-user");
  if (!is_key_name(name)) co_return err(400, "`key_id` must be a single file-name component");
  if (backend.kind == UserIdentityBackend::Kind::Pkcs11Yubikey && !is_hex_pair(backend.pkcs11.piv_slot)) {
    co_return err(400, "`piv_slot` must be two hexadecimal digits");
  }
  std::error_code ec;
  fs::create_directories(state.user_seed_dir, ec);
  if (ec) co_return err(500, "create user seed dir: " + ec.message());
  auto minted = co_await auth::support::blocking(
      [&] { return mint_user_identity(state.user_seed_dir, backend, name, body.label); });
  if (!minted) co_return err(500, "mint user identity: " + minted.error());
  write_user_backend_marker(state.user_seed_dir, name, backend);
  using auth::support::json_string;
  co_return Response::json(200, "{\"fedcode\":" + json_string(minted->fedcode) +
                                    ",\"hardware_type\":" + json_string(minted->hardware_type) +
                                    ",\"identity_type\":" + json_string(minted->identity_type) +
                                    ",\"key_id\":" + json_string(minted->key_id) +
                                    ",\"pubkey_ed25519_base64\":" + json_string(minted->pubkey_ed25519_base64) +
                                    ",\"pubkey_ml_dsa_65_base64\":" + json_string(minted->pubkey_ml_dsa_65_base64) + "}");
}

}  // namespace

dadur_http::Router router(SelfIdentityState state) {
  dadur_http::Router r;
  r.post("/v1/self/identity", [state](Request request) { return self_identity_handler(state, std::move(request)); });
  return r;
}

}  // namespace dadur_server::identity
