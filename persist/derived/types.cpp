#include "persist/derived/types.hpp"

#include <array>

namespace dadur_persist::derived::types {

namespace {

constexpr std::array<std::string_view, 3> SEVERITIES = {"info", "warning", "critical"};
constexpr std::array<std::string_view, 3> VARIANTS = {"numeric", "indeterminate", "unavailable"};

template <class E, std::size_t N>
std::optional<E> find(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view as_str(DetectionSeverity severity) { return SEVERITIES[static_cast<std::size_t>(severity)]; }
std::string_view as_str(ConformityVariant variant) { return VARIANTS[static_cast<std::size_t>(variant)]; }
std::optional<DetectionSeverity> severity_from_str(std::string_view text) {
  return find<DetectionSeverity>(SEVERITIES, text);
}
std::optional<ConformityVariant> conformity_variant_from_str(std::string_view text) {
  return find<ConformityVariant>(VARIANTS, text);
}

std::expected<Uuid, dadur_base::json::Error> DetectionIdCodec::read(dadur_base::json::Reader& r) {
  auto s = r.read_string("a formatted UUID string");
  if (!s) return std::unexpected(s.error());
  auto id = federation::goal::parse_uuid(*s);
  if (!id) return std::unexpected(r.fix(dadur_base::json::Error::custom("UUID parsing failed: " + id.error())));
  return *id;
}

void DetectionIdCodec::write(std::string& out, const Uuid& id) { federation::goal::UuidCodec::write(out, id); }

std::string uuid_text(const Uuid& id) { return std::string(federation::goal::UuidCodec::to_value(id).as_string().value()); }

}  // namespace dadur_persist::derived::types
