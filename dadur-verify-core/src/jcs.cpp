#include "dadur-verify-core/src/jcs.hpp"

#include "base/src/json/canonical.hpp"

namespace dadur_verify_core::jcs {

std::expected<dadur_base::Bytes, VerifyError> canonicalize(const dadur_base::json::Value& value) {
  auto text = dadur_base::json::canonical_rfc8785(value);
  if (!text) return std::unexpected(VerifyError::integrity("JCS canonicalization failed: " + text.error().message()));
  dadur_base::Bytes out;
  out.reserve(text->size() < 128 ? 128 : text->size());
  out.assign(text->begin(), text->end());
  return out;
}

}  // namespace dadur_verify_core::jcs
