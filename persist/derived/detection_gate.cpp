#include "persist/derived/detection_gate.hpp"

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/log.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/verify/hybrid.hpp"

namespace dadur_persist::derived {

namespace {

namespace json = dadur_base::json;

constexpr std::string_view LOG_TARGET = "dadur_persist::derived";

// Whether the signed payload states exactly the event's stored fields: the body digest as
// `body_sha256_hex`, the time as an instant, every other field as its JSON value
// (`evidence_refs` is not stored and not compared).
bool fields_match(const types::DetectionEvent& e) {
  auto parsed = json::parse(dadur_base::as_chars(e.canonical_bytes));
  if (!parsed) return false;
  const json::Object* payload = parsed->as_object();
  if (payload == nullptr) return false;
  auto text_is = [&](std::string_view key, std::string_view expected) {
    const json::Value* v = payload->find(key);
    return v != nullptr && v->as_string() == expected;
  };
  auto value_is = [&](std::string_view key, const json::Value& expected) {
    const json::Value* v = payload->find(key);
    return v != nullptr && *v == expected;
  };
  const json::Value* ts = payload->find("ts");
  const json::Value* version = payload->find("ratchet_calibration_version");
  if (ts == nullptr || !ts->as_string() || version == nullptr) return false;
  const auto signed_ts = dadur_base::rfc3339::parse_strict(*ts->as_string());
  return text_is("detection_id", types::uuid_text(e.detection_id)) && text_is("trace_id", e.trace_id) &&
         text_is("body_sha256_hex", dadur_base::hex::encode(e.body_sha256)) && text_is("detector", e.detector) &&
         text_is("severity", types::as_str(e.severity)) &&
         text_is("conformity_variant", types::as_str(e.conformity_variant)) &&
         text_is("duzi_core_version", e.duzi_core_version) && text_is("signing_key_id", e.signing_key_id) &&
         value_is("cohort_cell", e.cohort_cell) && value_is("conformity_payload", e.conformity_payload) &&
         version->as_i64() == std::optional<std::int64_t>(e.ratchet_calibration_version) && signed_ts &&
         signed_ts->instant == e.ts;
}

}  // namespace

std::optional<std::string> verify_detection_event(const verify::key_directory::KeyDirectory& keys,
                                                  const types::DetectionEvent& event) {
  const std::string ed = dadur_base::base64::encode(event.ed25519_sig);
  const std::string pq = dadur_base::base64::encode(event.ml_dsa_65_sig);
  auto verified = verify::hybrid::verify_hybrid_via_directory(keys, event.canonical_bytes, event.signing_key_id, ed,
                                                              std::string_view(pq),
                                                              verify::hybrid::HybridPolicy::strict(), std::nullopt);
  if (!verified) {
    const std::string text = verified.error().to_string();
    dadur_base::log::warn(LOG_TARGET, "put_detection_event: hybrid verify rejected",
                          {{"error", text}, {"kind", verified.error().kind_code()}});
    if (text.find("verify_unknown_key") != std::string::npos) return "verify_unknown_key";
    return std::string(verified.error().kind_code());
  }
  if (verified->kind != verify::hybrid::HybridOutcome::Kind::HybridVerified) return "hybrid_verify_strict_required";
  if (!fields_match(event)) {
    dadur_base::log::warn(LOG_TARGET, "put_detection_event: fields differ from the signed payload",
                          {{"detection_id", types::uuid_text(event.detection_id)}});
    return "detection_fields_mismatch";
  }
  return std::nullopt;
}

}  // namespace dadur_persist::derived
