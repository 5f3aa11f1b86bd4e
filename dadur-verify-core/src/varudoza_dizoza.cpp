#include "dadur-verify-core/src/varudoza_dizoza.hpp"

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"
#include "base/src/rfc3339.hpp"
#include "base/src/json/record.hpp"

namespace dadur_verify_core::varudoza_dizoza {

namespace json = dadur_base::json;

inline auto json_enum(json::Tag<InvocationKind>) {
  return json::enumeration<InvocationKind>({{InvocationKind::Constitutional, "CONSTITUTIONAL"},
                                            {InvocationKind::Notify, "notify"},
                                            {InvocationKind::Drill, "drill"},
                                            {InvocationKind::LifecycleActive, "lifecycle:active"}});
}

inline auto json_record(json::Tag<Invocation>) {
  using json::field;
  return json::record<Invocation>("Invocation", field("invocation_kind", &Invocation::invocation_kind),
                                  field("invocation_id", &Invocation::invocation_id), field("nonce", &Invocation::nonce),
                                  field("asserted_at", &Invocation::asserted_at),
                                  field("valid_until", &Invocation::valid_until),
                                  field("payload_sha256", &Invocation::payload_sha256));
}

}  // namespace dadur_verify_core::varudoza_dizoza

DADUR_JSON_DEFINE_ENUM_CODEC(dadur_verify_core::varudoza_dizoza::InvocationKind)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_verify_core::varudoza_dizoza::Invocation)

namespace dadur_verify_core::varudoza_dizoza {

std::string_view wire_name(InvocationKind kind) { return dadur_base::json::EnumCodec<InvocationKind>::name(kind); }

dadur_base::Bytes Invocation::canonical_bytes() const {
  const std::string text = fmt::format(
      "{}\ninvocation_kind={}\ninvocation_id={}\nnonce={}\nasserted_at={}\nvalid_until={}\npayload_sha256={}",
      invocation_kind == InvocationKind::LifecycleActive ? "dadur.roriri_lifecycle.v1" : "dadur.roriri_invoke.v1",
      wire_name(invocation_kind), invocation_id, nonce, asserted_at, valid_until, payload_sha256);
  return dadur_base::to_bytes(text);
}

std::expected<Invocation, json::Error> invocation_from_text(std::string_view text) {
  return json::from_text<Invocation>(text);
}
std::expected<Invocation, json::Error> invocation_from_value(const json::Value& value) {
  return json::from_value<Invocation>(value);
}
json::Value to_value(const Invocation& invocation) { return json::to_value(invocation); }

InvocationError InvocationError::quorum_not_met(std::size_t valid, std::size_t required) {
  InvocationError e(Kind::QuorumNotMet, {});
  e.valid_ = valid;
  e.required_ = required;
  return e;
}

InvocationError InvocationError::duplicate(std::string invocation_id, InvocationKind kind) {
  InvocationError e(Kind::Duplicate, std::move(invocation_id));
  e.invocation_kind_ = kind;
  return e;
}

InvocationError InvocationError::threshold(std::string text) { return InvocationError(Kind::Threshold, std::move(text)); }

std::string InvocationError::to_string() const {
  switch (kind_) {
    case Kind::QuorumNotMet: return fmt::format("§9.2.1: holder quorum not met ({} valid of {} required)", valid_, required_);
    case Kind::Duplicate:
      return fmt::format("§9.2.1: duplicate invocation_id {} within valid_until window (kind {})",
                         dadur_base::debug_quote(text_), dadur_base::debug_quote(wire_name(invocation_kind_)));
    case Kind::Threshold: return "§9.2.1 threshold verify: " + text_;
  }
  return {};
}

namespace {

// Whether `valid_until` is at or before `now`: as instants when both read as RFC 3339, else as
// bytes (so texts of one fixed form still order by time).
bool expired(std::string_view valid_until, std::string_view now) {
  auto until = dadur_base::rfc3339::parse_strict(valid_until);
  auto at = dadur_base::rfc3339::parse_strict(now);
  if (until && at) return until->instant <= at->instant;
  return valid_until <= now;
}

}  // namespace

std::expected<void, InvocationError> InvocationDedup::record_or_reject(const Invocation& invocation,
                                                                       std::string_view now) {
  std::erase_if(entries_, [&](const auto& entry) { return expired(entry.second, now); });
  auto key = std::make_pair(invocation.invocation_kind, invocation.invocation_id);
  if (entries_.contains(key)) return std::unexpected(InvocationError::duplicate(invocation.invocation_id, invocation.invocation_kind));
  entries_.emplace(std::move(key), invocation.valid_until);
  return {};
}

}  // namespace dadur_verify_core::varudoza_dizoza
