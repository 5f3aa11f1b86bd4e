// Liveness probes and the node's public identity document.
#pragma once

#include <string>
#include <string_view>

#include "http/src/router.hpp"

namespace dadur_server::health {

inline constexpr std::string_view VERSION = "0.5.36";

// {"status":"ok","version":"0.5.36"}.
std::string plain_health_text();
// {"data":{"role":"fabric-node","services":{},"status":"ok","version":"0.5.36"}}.
std::string server_health_text();

// GET /health, GET /v1/health, GET /v1/system/health.
dadur_http::Router router();

}  // namespace dadur_server::health

namespace dadur_server::compose {

// GET /v1/identity: the document, byte for byte, as application/json.
dadur_http::Router identity_router(std::string identity_json);

}  // namespace dadur_server::compose
