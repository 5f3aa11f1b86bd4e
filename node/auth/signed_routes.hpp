// Routes that act in the name of a federation identity without a session: the caller signs the
// raw body with a hybrid key registered in the federation directory (the request headers of
// verify.hpp), and the signer must be the identity the body names or one of its active
// occurrences. Not behind the loopback guard.
//
//   POST /v1/auth/erasure      drop the blobs the subject's holding attestations point to
//   POST /v1/auth/attestation  file a local-tier attestation, optionally promoted
//   POST /v1/auth/consent      record consent for one dimension, optionally promoted
#pragma once

#include <memory>

#include "http/src/router.hpp"
#include "persist/verify/hybrid.hpp"

namespace dadur_persist::engine {
class Engine;
}

namespace dadur_server::auth {

namespace erasure {
dadur_http::Router router(std::shared_ptr<const dadur_persist::engine::Engine> engine,
                          dadur_persist::verify::hybrid::HybridPolicy policy);
}  // namespace erasure

namespace attestation {
dadur_http::Router router(std::shared_ptr<const dadur_persist::engine::Engine> engine,
                          dadur_persist::verify::hybrid::HybridPolicy policy);
}  // namespace attestation

namespace consent {
dadur_http::Router router(std::shared_ptr<const dadur_persist::engine::Engine> engine,
                          dadur_persist::verify::hybrid::HybridPolicy policy);
}  // namespace consent

}  // namespace dadur_server::auth
