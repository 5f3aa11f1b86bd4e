// Axis schemas: an attestation's `dimension` names an axis, an installed `SchemaResolver` may
// supply a JSON Schema for it, and the attestation's envelope must then validate against that
// schema. Each back end keeps its resolver in a component slot (persist/store/components.hpp);
// an empty slot behaves as the no-op resolver, which has no schema for any dimension.
//
// `resolve` blocks like every directory read: the attestation write that calls it runs on the
// blocking pool.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/json/value.hpp"

namespace dadur_persist::federation::schema_resolver {

class SchemaResolverError {
 public:
  struct BlobMissing { std::string axis; std::string sha256; };
  struct NotJson { std::string axis; std::string sha256; std::string error; };
  struct Backend { std::string text; };
  using Variant = std::variant<BlobMissing, NotJson, Backend>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  SchemaResolverError(V&& value) : value_(std::forward<V>(value)) {}  // NOLINT: a variant converts implicitly

  const Variant& value() const { return value_; }
  // "schema_resolver_blob_missing", "schema_resolver_not_json", "schema_resolver_backend".
  std::string_view kind() const;
  // "axis schema not found in blob storage (axis=\"a\", sha256=...)", ...
  std::string to_string() const;

 private:
  Variant value_;
};

class SchemaResolver {
 public:
  virtual ~SchemaResolver() = default;
  // The JSON Schema for the dimension's axis, none when there is no schema for it, or the
  // failure to find or read one. Shared between threads: must be safe to call concurrently.
  virtual std::expected<std::optional<dadur_base::json::Value>, SchemaResolverError> resolve(
      std::string_view dimension) const = 0;
};

// No schema for any dimension.
class NoOpSchemaResolver final : public SchemaResolver {
 public:
  std::expected<std::optional<dadur_base::json::Value>, SchemaResolverError> resolve(std::string_view) const override {
    return std::nullopt;
  }
};

// The axis a dimension names: trimmed, split at colons, empty and version segments ("v" and one
// or more ASCII digits) dropped, the last segment left; none when nothing is left.
// "capacity:reasoning:v2" -> "reasoning"; "v3" -> none.
std::optional<std::string_view> axis_from_dimension(std::string_view dimension);

// Validates the envelope against the schema. A schema that cannot be compiled gives the single
// message "schema compile error: {}"; otherwise every violation's message, in schema order.
//
// The validator understands the keywords axis schemas use: type, enum, const; properties,
// required, additionalProperties, minProperties, maxProperties; items, minItems, maxItems,
// uniqueItems; minLength, maxLength (in code points), pattern (searched, UTF-8);
// minimum, maximum, exclusiveMinimum, exclusiveMaximum (numbers, or the older boolean modifiers),
// multipleOf; allOf, anyOf, oneOf, not; boolean schemas. Annotations ($schema, $id, title,
// description, default, examples, ...) and unknown keywords are ignored; "$ref" is not
// supported and does not compile.
std::expected<void, std::vector<std::string>> validate_envelope_against_schema(const dadur_base::json::Value& schema,
                                                                               const dadur_base::json::Value& envelope);

}  // namespace dadur_persist::federation::schema_resolver
