// RFC 8785 (JSON Canonicalization Scheme) bytes of a JSON value: the form over which the
// verification core signs and checks roriri envelopes, membership changes, custody
// attestations, operational grants, partner-record quorums and self key records.
#pragma once

#include <expected>

#include "base/src/bytes.hpp"
#include "base/src/json/value.hpp"
#include "dadur-verify-core/src/error.hpp"

namespace dadur_verify_core::jcs {

// The canonical UTF-8 text (no byte-order mark). Numbers are read as the nearest binary64 value
// and written in the ECMAScript form; a number whose text overflows to infinity fails with
// IntegrityError "JCS canonicalization failed: invalid float value". No partial output.
std::expected<dadur_base::Bytes, VerifyError> canonicalize(const dadur_base::json::Value& value);

}  // namespace dadur_verify_core::jcs
