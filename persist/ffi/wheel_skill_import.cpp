// Skill-import manifest verification from Python, against the steward's two public keys given
// by the caller (never looked up in the directory). `valid_until` is checked for its form only:
// comparing it with the clock is the host's decision.
#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/json/write.hpp"
#include "dadur-verify-core/src/skill_import.hpp"
#include "persist/ffi/wheel.hpp"

namespace dadur_persist::ffi::wheel_skill_import {

namespace py = pybind11;
namespace si = dadur_verify_core::skill_import;

namespace {

constexpr std::size_t ML_DSA_65_PUBLIC_KEY_LEN = 1952;

PyResult<dadur_base::Bytes> decode(std::string_view text, std::string_view name) {
  auto bytes = dadur_base::base64::decode(text);
  if (!bytes) return std::unexpected(value_error(fmt::format("{} decode: {}", name, bytes.error().to_string())));
  return std::move(*bytes);
}

}  // namespace

PyResult<std::string> verify_skill_import_manifest_json(std::string_view manifest_bytes_b64,
                                                        std::string_view steward_ed25519_pub_b64,
                                                        std::string_view steward_ml_dsa_65_pub_b64) {
  const auto manifest = DADUR_TRY(decode(manifest_bytes_b64, "manifest_bytes_b64"));
  const auto ed25519 = DADUR_TRY(decode(steward_ed25519_pub_b64, "steward_ed25519_pub_b64"));
  if (ed25519.size() != 32) {
    return std::unexpected(value_error(fmt::format("steward_ed25519_pub_b64 must be 32 bytes, got {}", ed25519.size())));
  }
  const auto ml_dsa = DADUR_TRY(decode(steward_ml_dsa_65_pub_b64, "steward_ml_dsa_65_pub_b64"));
  if (ml_dsa.size() != ML_DSA_65_PUBLIC_KEY_LEN) {
    return std::unexpected(value_error(fmt::format("steward_ml_dsa_65_pub_b64 must be {} bytes, got {}",
                                                   ML_DSA_65_PUBLIC_KEY_LEN, ml_dsa.size())));
  }
  auto verified = si::verify_skill_import_manifest(manifest, {ed25519, ml_dsa});
  if (!verified) return std::unexpected(runtime_error("skill_import verify failed: " + verified.error().to_string()));
  auto source = verified->source_type();
  if (!source) return std::unexpected(runtime_error("skill_import verify failed: " + source.error().to_string()));
  std::string out = "{\"import_timestamp\":";
  dadur_base::json::write_string(out, verified->import_timestamp);
  out += ",\"signer_identity\":";
  dadur_base::json::write_string(out, verified->signer_identity);
  out += ",\"skill_manifest_sha256\":";
  dadur_base::json::write_string(out, verified->skill_manifest_sha256);
  out += ",\"source\":";
  dadur_base::json::write_string(out, si::to_string(*source));
  out += ",\"valid\":true}";
  return out;
}

void add_methods(EngineClass& cls) {
  cls.def(
      "verify_skill_import_manifest_b64",
      [](const PyEngine&, std::string manifest_bytes_b64, std::string steward_ed25519_pub_b64,
         std::string steward_ml_dsa_65_pub_b64) {
        return value_or_raise(
            verify_skill_import_manifest_json(manifest_bytes_b64, steward_ed25519_pub_b64, steward_ml_dsa_65_pub_b64));
      },
      py::arg("manifest_bytes_b64"), py::arg("steward_ed25519_pub_b64"), py::arg("steward_ml_dsa_65_pub_b64"),
      "verify_skill_import_manifest_b64($self, manifest_bytes_b64, steward_ed25519_pub_b64, "
      "steward_ml_dsa_65_pub_b64)\n--\n\n"
      "Checks a skill-import manifest's form and hybrid signature against the steward's keys; returns "
      "{import_timestamp, signer_identity, skill_manifest_sha256, source, valid: true} or raises.");
}

}  // namespace dadur_persist::ffi::wheel_skill_import
