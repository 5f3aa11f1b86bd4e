#include "persist/pipeline/json_fields.hpp"

#include <fmt/format.h>

namespace dadur_persist::pipeline::json_fields {

namespace {

enum class Tag { Kind, Value, End };

// Skips members of other names up to the next "kind" or "value", or the end of the object.
std::expected<Tag, json::Error> next_tag(json::MapAccess& map) {
  for (;;) {
    auto key = map.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) return Tag::End;
    if (**key == "kind") return Tag::Kind;
    if (**key == "value") return Tag::Value;
    auto value = map.value();
    if (!value) return std::unexpected(value.error());
    if (auto skipped = (*value)->skip(); !skipped) return std::unexpected(skipped.error());
  }
}

}  // namespace

json::Status read_adjacently_tagged(json::Reader& reader, std::string_view type, std::span<const std::string_view> kinds,
                                    json::FunctionRef<json::Status(std::size_t, json::Reader*)> read_value) {
  const std::string expecting = fmt::format("adjacently tagged enum {}", type);
  auto on_map = [&](json::MapAccess& map) -> json::Status {
    auto tag = next_tag(map);
    if (!tag) return std::unexpected(tag.error());
    if (*tag == Tag::End) return std::unexpected(json::Error::missing_field("kind"));
    if (*tag == Tag::Kind) {
      auto r = map.value();
      if (!r) return std::unexpected(r.error());
      auto kind = (*r)->read_variant_name(kinds);
      if (!kind) return std::unexpected(kind.error());
      auto after = next_tag(map);
      if (!after) return std::unexpected(after.error());
      if (*after == Tag::End) return read_value(*kind, nullptr);
      if (*after == Tag::Kind) return std::unexpected(json::Error::duplicate_field("kind"));
      auto v = map.value();
      if (!v) return std::unexpected(v.error());
      if (auto read = read_value(*kind, *v); !read) return read;
    } else {
      // "value" came first: keep it until the kind is known.
      auto r = map.value();
      if (!r) return std::unexpected(r.error());
      auto kept = (*r)->buffer();
      if (!kept) return std::unexpected(kept.error());
      auto after = next_tag(map);
      if (!after) return std::unexpected(after.error());
      if (*after == Tag::End) return std::unexpected(json::Error::missing_field("kind"));
      if (*after == Tag::Value) return std::unexpected(json::Error::duplicate_field("value"));
      auto k = map.value();
      if (!k) return std::unexpected(k.error());
      auto kind = (*k)->read_variant_name(kinds);
      if (!kind) return std::unexpected(kind.error());
      auto value_reader = kept->reader();
      if (auto read = read_value(*kind, value_reader.get()); !read) return read;
    }
    // Past the value only other members may follow.
    auto rest = next_tag(map);
    if (!rest) return std::unexpected(rest.error());
    if (*rest == Tag::End) return {};
    return std::unexpected(json::Error::duplicate_field(*rest == Tag::Kind ? "kind" : "value"));
  };
  auto on_seq = [&](json::SeqAccess& seq) -> json::Status {
    auto first = seq.next();
    if (!first) return std::unexpected(first.error());
    if (*first == nullptr) return std::unexpected(json::Error::invalid_length(0, expecting));
    auto kind = (*first)->read_variant_name(kinds);
    if (!kind) return std::unexpected(kind.error());
    auto second = seq.next();
    if (!second) return std::unexpected(second.error());
    if (*second == nullptr) return std::unexpected(json::Error::invalid_length(1, expecting));
    return read_value(*kind, *second);
  };
  return reader.read_struct(expecting, on_map, on_seq);
}

}  // namespace dadur_persist::pipeline::json_fields
