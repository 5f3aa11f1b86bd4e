// Roriri invocations: the small record that roriri holders sign to act on a node (a
// constitutional act such as a halt, a notification, a drill or a lifecycle change), the text
// they sign over it, and the filter that refuses an invocation seen again while still valid.
//
// JSON form: an object with six required members, "invocation_kind" (one of the four wire
// names, also read from the one-member object {"notify":null}) and five strings, in any order;
// unknown members are skipped; or the positional array of the six in field order. The texts are
// stored byte for byte as read, because the signed text embeds them verbatim.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/src/bytes.hpp"
#include "base/src/json/error.hpp"
#include "base/src/json/fwd.hpp"
#include "base/src/json/value.hpp"

namespace dadur_verify_core::varudoza_dizoza {

enum class InvocationKind : std::uint8_t { Constitutional, Notify, Drill, LifecycleActive };

// "CONSTITUTIONAL", "notify", "drill", "lifecycle:active".
std::string_view wire_name(InvocationKind kind);

struct Invocation {
  InvocationKind invocation_kind = InvocationKind::Constitutional;
  std::string invocation_id;
  std::string nonce;
  std::string asserted_at;
  std::string valid_until;
  std::string payload_sha256;

  // The signed text: "dadur.roriri_invoke.v1" ("dadur.roriri_lifecycle.v1" for
  // lifecycle:active), then "invocation_kind=", "invocation_id=", "nonce=", "asserted_at=",
  // "valid_until=" and "payload_sha256=" lines with the values verbatim; line feeds between the
  // seven lines, none at the end.
  dadur_base::Bytes canonical_bytes() const;

  bool operator==(const Invocation&) const = default;
};

std::expected<Invocation, dadur_base::json::Error> invocation_from_text(std::string_view text);
std::expected<Invocation, dadur_base::json::Error> invocation_from_value(const dadur_base::json::Value& value);
// An object with the six members (its text lists them by name).
dadur_base::json::Value to_value(const Invocation& invocation);

class InvocationError {
 public:
  enum class Kind : std::uint8_t { QuorumNotMet, Duplicate, Threshold };

  static InvocationError quorum_not_met(std::size_t valid, std::size_t required);
  static InvocationError duplicate(std::string invocation_id, InvocationKind kind);
  static InvocationError threshold(std::string text);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  InvocationKind invocation_kind() const { return invocation_kind_; }

  // "§9.2.1: holder quorum not met ({} valid of {} required)",
  // "§9.2.1: duplicate invocation_id {} within valid_until window (kind {})" (both quoted),
  // "§9.2.1 threshold verify: {}".
  std::string to_string() const;

  bool operator==(const InvocationError&) const = default;

 private:
  InvocationError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::size_t valid_ = 0;
  std::size_t required_ = 0;
  InvocationKind invocation_kind_ = InvocationKind::Constitutional;
};

// Remembers (kind, invocation id) pairs until their valid_until has passed. The caller owns it and
// serialises access; it has no size limit.
class InvocationDedup {
 public:
  // Forgets every entry whose valid_until is not after `now`, then refuses a remembered pair with
  // Duplicate or remembers this one. Times are compared as instants when both texts read as RFC
  // 3339 date-times (any offset or precision), and byte by byte otherwise. An invocation whose
  // valid_until has already passed is still recorded; the next call forgets it.
  std::expected<void, InvocationError> record_or_reject(const Invocation& invocation, std::string_view now);

  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::pair<InvocationKind, std::string>, std::string> entries_;
};

}  // namespace dadur_verify_core::varudoza_dizoza

DADUR_JSON_DECLARE_CODEC(dadur_verify_core::varudoza_dizoza::InvocationKind)
DADUR_JSON_DECLARE_CODEC(dadur_verify_core::varudoza_dizoza::Invocation)
