// Which earlier attestation an attestation envelope points at.
#pragma once

#include <optional>
#include <string_view>

#include "base/src/json/value.hpp"

namespace dadur_persist::federation::precedence {

// The envelope's "references_attestation_id" member when the envelope is an object and the
// member is a string (a view into the envelope, not trimmed or checked); nothing otherwise.
std::optional<std::string_view> references_attestation_id_from_envelope(const dadur_base::json::Value& envelope);

}  // namespace dadur_persist::federation::precedence
