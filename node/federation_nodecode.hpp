// GET /v1/federation/node-code: the node's own NodeCode, rendered once at start-up:
//   {"alias_hint":…|null,"code":"DADUR-V1-…","key_id":…,"qr_payload":"DADUR-V1-…"}
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "http/src/router.hpp"
#include "node/nodecode.hpp"

namespace dadur_server::federation_nodecode {

// Absent stays absent; a text is trimmed of Unicode white space and is absent when nothing is left.
std::optional<std::string> nonempty(std::optional<std::string> text);

// The node's code: the texts as given, each hint through nonempty.
nodecode::NodeCode build_node_code(std::string key_id, std::string pubkey_ed25519_base64,
                                   std::optional<std::string> alias_hint, std::optional<std::string> transport_hint);

// The answer's JSON text; the first encoder error unchanged.
std::expected<std::string, nodecode::NodeCodeError> render_response_json(const nodecode::NodeCode& code);

struct NodeCodeState {
  std::shared_ptr<const std::string> body;
};

// One route answering every request with the rendered text.
dadur_http::Router router(NodeCodeState state);

}  // namespace dadur_server::federation_nodecode
