// The gate a detection event passes before it is stored, on either back end: both signatures
// over its canonical bytes must verify (strict hybrid) under a key the directory holds in force,
// and the fields the event carries must be the fields those signed bytes state. A refusal is a
// token; the store is never touched by the gate.
#pragma once

#include <optional>
#include <string>

#include "persist/derived/types.hpp"
#include "persist/verify/key_directory.hpp"

namespace dadur_persist::derived {

// None when the event may be written; otherwise the refusal token: "verify_unknown_key",
// "hybrid_verify_strict_required", a verification kind code ("verify_hybrid_crypto", ...), or
// "detection_fields_mismatch". A verification error is logged as a warning
// "put_detection_event: hybrid verify rejected" with `error` and `kind`.
std::optional<std::string> verify_detection_event(const verify::key_directory::KeyDirectory& keys,
                                                  const types::DetectionEvent& event);

}  // namespace dadur_persist::derived
