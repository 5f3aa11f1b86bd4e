#include "persist/store/directory_reads.hpp"

#include <fmt/format.h>

#include "base/src/json/value.hpp"
#include "base/src/json/write.hpp"

namespace dadur_persist::store::directory_reads {

Result<std::vector<std::string>> lookup_group_ids(std::string_view lookup,
                                                  federation::Result<std::vector<std::string>> ids) {
  if (!ids) return std::unexpected(backend_error(fmt::format("{}: {}", lookup, ids.error().to_string())));
  return std::move(*ids);
}

std::string membership_probe(std::string_view identity_key_id) {
  namespace json = dadur_base::json;
  return json::to_text(json::Value(json::Array{json::Value(json::Object{{"key_id", json::Value(identity_key_id)}})}));
}

std::string occurrence_revoked(std::string_view occurrence_key_id, std::string_view identity_key_id) {
  return fmt::format("resolve_identity_for_occurrence: occurrence key {} has been revoked from identity {}",
                     occurrence_key_id, identity_key_id);
}

std::expected<std::optional<std::string>, std::string> resolve_identity(std::string_view occurrence_key_id,
                                                                        std::span<const OccurrenceBinding> bindings) {
  if (bindings.empty()) return std::nullopt;
  if (bindings.front().revoked) {
    return std::unexpected(occurrence_revoked(occurrence_key_id, bindings.front().identity_key_id));
  }
  return bindings.front().identity_key_id;
}

}  // namespace dadur_persist::store::directory_reads
