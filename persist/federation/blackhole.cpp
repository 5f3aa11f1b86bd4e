#include "persist/federation/blackhole.hpp"

#include "base/src/base64.hpp"
#include "persist/federation/types.hpp"

namespace dadur_persist::federation::blackhole {

namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;

void write_json(std::string& out, const BlackholeRecord& record) { json::Codec<BlackholeRecord>::write(out, record); }

BlackholeHashShape BlackholeHashShape::of(const BlackholeRecord& record) {
  BlackholeHashShape shape;
  shape.identity_hash = record.identity_hash;
  shape.until = record.until;
  if (record.reason) shape.reason = std::string_view(*record.reason);
  shape.added_at = record.added_at;
  return shape;
}

json::Value BlackholeHashShape::to_value() const {
  json::Object o;
  o.set("identity_hash", json::Value(dadur_base::base64::encode(identity_hash)));
  if (until) o.set("until", json::Value(rfc3339::format(*until)));
  if (reason) o.set("reason", json::Value(*reason));
  o.set("added_at", json::Value(rfc3339::format(added_at)));
  return json::Value(std::move(o));
}

std::string rule_row_hash(const BlackholeRecord& record) {
  return types::persist_row_hash_of_value(BlackholeHashShape::of(record).to_value());
}

}  // namespace dadur_persist::federation::blackhole
