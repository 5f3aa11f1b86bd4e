#include "persist/schema/codecs.hpp"

namespace dadur_persist::schema::detail {

namespace rfc3339 = dadur_base::rfc3339;

std::expected<rfc3339::DateTime, json::Error> RelaxedDateTimeCodec::read(json::Reader& r) {
  auto s = r.read_string(json::Codec<rfc3339::Instant>::EXPECTING);
  if (!s) return std::unexpected(s.error());
  auto dt = rfc3339::parse_relaxed(*s);
  if (!dt) return std::unexpected(r.fix(json::Error::custom(std::string(rfc3339::to_string(dt.error())))));
  return *dt;
}

void RelaxedDateTimeCodec::write(std::string& out, const rfc3339::DateTime& v) {
  json::write_string(out, rfc3339::format_with_offset(v));
}

}  // namespace dadur_persist::schema::detail
