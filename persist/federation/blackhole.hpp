// Deny-list rules: one blocked identity hash, optionally until an expiry, with its match count.
// The listing hands rules out as JSON objects (BlackholeRecord); a rule's row hash covers only
// its hash shape (BlackholeHashShape), so recording a hit never changes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/bytes.hpp"
#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"
#include "base/src/json/value.hpp"
#include "base/src/rfc3339.hpp"

namespace dadur_persist::federation::blackhole {

struct BlackholeRecord {
  dadur_base::Bytes identity_hash;
  std::optional<dadur_base::rfc3339::Instant> until;
  std::optional<std::string> reason;
  dadur_base::rfc3339::Instant added_at;
  std::int64_t hits = 0;
  std::string persist_row_hash;
  bool operator==(const BlackholeRecord&) const = default;
};
inline auto json_record(dadur_base::json::Tag<BlackholeRecord>) {
  using dadur_base::json::field;
  using R = BlackholeRecord;
  return dadur_base::json::record<R>(
      "BlackholeRecord", field("identity_hash", &R::identity_hash).with<dadur_base::json::Base64Codec>(),
      field("until", &R::until), field("reason", &R::reason), field("added_at", &R::added_at), field("hits", &R::hits),
      field("persist_row_hash", &R::persist_row_hash));
}

// The compact JSON object of a rule, members in declaration order, absent ones left out.
void write_json(std::string& out, const BlackholeRecord& record);

// The part of a rule its row hash covers; a view that owns nothing.
struct BlackholeHashShape {
  dadur_base::ByteView identity_hash;
  std::optional<dadur_base::rfc3339::Instant> until;
  std::optional<std::string_view> reason;
  dadur_base::rfc3339::Instant added_at;

  static BlackholeHashShape of(const BlackholeRecord& record);
  // The object {added_at, identity_hash, reason?, until?}: the input of the row hash.
  dadur_base::json::Value to_value() const;
};

// compute_persist_row_hash of the rule's hash shape.
std::string rule_row_hash(const BlackholeRecord& record);

}  // namespace dadur_persist::federation::blackhole
