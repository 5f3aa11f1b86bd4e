#define PCRE2_CODE_UNIT_WIDTH 8
#include "persist/federation/schema_resolver.hpp"

#include <pcre2.h>

#include <array>
#include <cmath>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"
#include "base/src/json/write.hpp"
#include "base/src/overloaded.hpp"

namespace dadur_persist::federation::schema_resolver {

namespace json = dadur_base::json;

std::string_view SchemaResolverError::kind() const {
  return std::visit(dadur_base::Overloaded{
                        [](const BlobMissing&) { return std::string_view("schema_resolver_blob_missing"); },
                        [](const NotJson&) { return std::string_view("schema_resolver_not_json"); },
                        [](const Backend&) { return std::string_view("schema_resolver_backend"); },
                    },
                    value_);
}

std::string SchemaResolverError::to_string() const {
  return std::visit(dadur_base::Overloaded{
                        [](const BlobMissing& e) {
                          return fmt::format("axis schema not found in blob storage (axis={}, sha256={})",
                                             dadur_base::debug_quote(e.axis), e.sha256);
                        },
                        [](const NotJson& e) {
                          return fmt::format("axis schema bytes are not valid JSON (axis={}, sha256={}): {}",
                                             dadur_base::debug_quote(e.axis), e.sha256, e.error);
                        },
                        [](const Backend& e) { return fmt::format("backend: {}", e.text); },
                    },
                    value_);
}

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view SPACE = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(SPACE) - first + 1);
}

bool is_version_segment(std::string_view segment) {
  if (segment.size() < 2 || segment.front() != 'v') return false;
  for (char c : segment.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> axis_from_dimension(std::string_view dimension) {
  const std::string_view text = trim(dimension);
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto colon = text.find(':', start);
    const auto end = colon == std::string_view::npos ? text.size() : colon;
    const std::string_view segment = text.substr(start, end - start);
    if (!segment.empty() && !is_version_segment(segment)) last = segment;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return last;
}

// ---- the validator ------------------------------------------------------------------------

namespace {

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Regex = std::unique_ptr<pcre2_code, CodeDeleter>;

// The instance types a "type" keyword may name.
enum TypeBit : unsigned {
  NULL_T = 1,
  BOOLEAN_T = 2,
  OBJECT_T = 4,
  ARRAY_T = 8,
  NUMBER_T = 16,
  STRING_T = 32,
  INTEGER_T = 64,
};
constexpr std::array<std::pair<std::string_view, unsigned>, 7> TYPE_NAMES = {{{"null", NULL_T},
                                                                               {"boolean", BOOLEAN_T},
                                                                               {"object", OBJECT_T},
                                                                               {"array", ARRAY_T},
                                                                               {"number", NUMBER_T},
                                                                               {"string", STRING_T},
                                                                               {"integer", INTEGER_T}}};

struct Bound {
  double value = 0;
  bool exclusive = false;
  std::string text;  // as the schema writes it
};

// One compiled schema.
struct Node {
  std::optional<bool> constant;  // a boolean schema
  std::optional<unsigned> types;
  std::vector<std::string> type_names;
  std::optional<json::Array> enumeration;
  std::optional<json::Value> constant_value;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> properties;
  std::vector<std::string> required;
  std::unique_ptr<Node> additional_properties;
  std::optional<std::uint64_t> min_properties, max_properties;
  std::unique_ptr<Node> items;
  std::optional<std::uint64_t> min_items, max_items;
  bool unique_items = false;
  std::optional<std::uint64_t> min_length, max_length;
  std::optional<std::string> pattern_text;
  Regex pattern;
  std::optional<Bound> minimum, maximum;
  std::optional<double> multiple_of;
  std::string multiple_of_text;
  std::vector<std::unique_ptr<Node>> all_of, any_of, one_of;
  std::unique_ptr<Node> negated;
  json::Value source;  // for the "not" message
};

using Compiled = std::expected<std::unique_ptr<Node>, std::string>;

std::string pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string at(const std::string& path, std::string_view message) {
  return path.empty() ? std::string(message) : fmt::format("{}: {}", path, message);
}

Compiled compile(const json::Value& schema, const std::string& path);

std::expected<std::uint64_t, std::string> count(const json::Value& v, const std::string& path, std::string_view key) {
  if (auto n = v.as_u64()) return *n;
  if (auto d = v.as_f64(); d && *d >= 0 && std::floor(*d) == *d && *d < 1.8e19) return static_cast<std::uint64_t>(*d);
  return std::unexpected(at(path + "/" + std::string(key), "must be a non-negative integer"));
}

std::expected<double, std::string> number(const json::Value& v, const std::string& path, std::string_view key) {
  if (auto d = v.as_f64()) return *d;
  return std::unexpected(at(path + "/" + std::string(key), "must be a number"));
}

std::expected<std::vector<std::unique_ptr<Node>>, std::string> compile_list(const json::Value& v,
                                                                           const std::string& path) {
  const auto* items = v.as_array();
  if (items == nullptr || items->empty()) return std::unexpected(at(path, "must be a non-empty array of schemas"));
  std::vector<std::unique_ptr<Node>> out;
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto node = compile((*items)[i], fmt::format("{}/{}", path, i));
    if (!node) return std::unexpected(std::move(node.error()));
    out.push_back(std::move(*node));
  }
  return out;
}

std::expected<Regex, std::string> compile_pattern(std::string_view text, const std::string& path) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), PCRE2_UTF, &code, &offset, nullptr);
  if (re == nullptr) {
    std::array<PCRE2_UCHAR, 256> buffer{};
    pcre2_get_error_message(code, buffer.data(), buffer.size());
    return std::unexpected(at(path, fmt::format("{} is not a valid regular expression: {} at offset {}",
                                                dadur_base::debug_quote(text),
                                                reinterpret_cast<const char*>(buffer.data()), offset)));
  }
  return Regex(re);
}

// Keeps the tighter of two bounds of one side (inclusive and exclusive bounds may both be given).
void tighten(std::optional<Bound>& slot, Bound bound, bool lower) {
  if (!slot) {
    slot = bound;
    return;
  }
  const bool stricter = lower ? bound.value > slot->value : bound.value < slot->value;
  if (stricter || (bound.value == slot->value && bound.exclusive)) slot = bound;
}

Compiled compile(const json::Value& schema, const std::string& path) {
  auto node = std::make_unique<Node>();
  if (auto b = schema.as_bool()) {
    node->constant = *b;
    return node;
  }
  const auto* object = schema.as_object();
  if (object == nullptr) {
    return std::unexpected(at(path, fmt::format("{} is not a schema (an object or a boolean)", json::to_text(schema))));
  }
  node->source = schema;
  const bool draft4_exclusive_min = schema.find("exclusiveMinimum") && schema.find("exclusiveMinimum")->is_bool();
  const bool draft4_exclusive_max = schema.find("exclusiveMaximum") && schema.find("exclusiveMaximum")->is_bool();
  for (const auto& [key, value] : *object) {
    const std::string here = path + "/" + pointer_token(key);
    if (key == "$ref") return std::unexpected(at(here, "references are not supported"));
    if (key == "type") {
      std::vector<const json::Value*> names;
      if (value.is_string()) {
        names.push_back(&value);
      } else if (const auto* list = value.as_array()) {
        for (const auto& v : *list) names.push_back(&v);
      } else {
        return std::unexpected(at(here, "must be a type name or an array of type names"));
      }
      unsigned bits = 0;
      for (const auto* name : names) {
        auto text = name->as_string();
        bool known = false;
        for (const auto& [type_name, bit] : TYPE_NAMES) {
          if (text && *text == type_name) {
            bits |= bit;
            known = true;
          }
        }
        if (!known) return std::unexpected(at(here, fmt::format("{} is not a valid type", json::to_text(*name))));
        node->type_names.emplace_back(*text);
      }
      node->types = bits;
    } else if (key == "enum") {
      const auto* list = value.as_array();
      if (list == nullptr) return std::unexpected(at(here, "must be an array"));
      node->enumeration = *list;
    } else if (key == "const") {
      node->constant_value = value;
    } else if (key == "properties") {
      const auto* props = value.as_object();
      if (props == nullptr) return std::unexpected(at(here, "must be an object of schemas"));
      for (const auto& [name, sub] : *props) {
        auto child = compile(sub, here + "/" + pointer_token(name));
        if (!child) return std::unexpected(std::move(child.error()));
        node->properties.emplace_back(name, std::move(*child));
      }
    } else if (key == "required") {
      const auto* list = value.as_array();
      if (list == nullptr) return std::unexpected(at(here, "must be an array of property names"));
      for (const auto& v : *list) {
        auto name = v.as_string();
        if (!name) return std::unexpected(at(here, "must be an array of property names"));
        node->required.emplace_back(*name);
      }
    } else if (key == "additionalProperties") {
      auto child = compile(value, here);
      if (!child) return std::unexpected(std::move(child.error()));
      node->additional_properties = std::move(*child);
    } else if (key == "items") {
      if (value.is_array()) return std::unexpected(at(here, "positional item schemas are not supported"));
      auto child = compile(value, here);
      if (!child) return std::unexpected(std::move(child.error()));
      node->items = std::move(*child);
    } else if (key == "minProperties" || key == "maxProperties" || key == "minItems" || key == "maxItems" ||
               key == "minLength" || key == "maxLength") {
      auto n = count(value, path, key);
      if (!n) return std::unexpected(std::move(n.error()));
      auto& slot = key == "minProperties" ? node->min_properties
                   : key == "maxProperties" ? node->max_properties
                   : key == "minItems"      ? node->min_items
                   : key == "maxItems"      ? node->max_items
                   : key == "minLength"     ? node->min_length
                                            : node->max_length;
      slot = *n;
    } else if (key == "uniqueItems") {
      auto b = value.as_bool();
      if (!b) return std::unexpected(at(here, "must be a boolean"));
      node->unique_items = *b;
    } else if (key == "pattern") {
      auto text = value.as_string();
      if (!text) return std::unexpected(at(here, "must be a string"));
      auto re = compile_pattern(*text, here);
      if (!re) return std::unexpected(std::move(re.error()));
      node->pattern_text = std::string(*text);
      node->pattern = std::move(*re);
    } else if (key == "minimum" || key == "maximum") {
      auto n = number(value, path, key);
      if (!n) return std::unexpected(std::move(n.error()));
      const bool lower = key == "minimum";
      const bool exclusive = lower ? draft4_exclusive_min && *schema.find("exclusiveMinimum")->as_bool()
                                   : draft4_exclusive_max && *schema.find("exclusiveMaximum")->as_bool();
      tighten(lower ? node->minimum : node->maximum, Bound{*n, exclusive, json::to_text(value)}, lower);
    } else if (key == "exclusiveMinimum" || key == "exclusiveMaximum") {
      if (value.is_bool()) continue;  // the older modifier form, read with minimum/maximum
      auto n = number(value, path, key);
      if (!n) return std::unexpected(std::move(n.error()));
      const bool lower = key == "exclusiveMinimum";
      tighten(lower ? node->minimum : node->maximum, Bound{*n, true, json::to_text(value)}, lower);
    } else if (key == "multipleOf") {
      auto n = number(value, path, key);
      if (!n || !(*n > 0)) return std::unexpected(at(here, "must be a number greater than 0"));
      node->multiple_of = *n;
      node->multiple_of_text = json::to_text(value);
    } else if (key == "allOf" || key == "anyOf" || key == "oneOf") {
      auto list = compile_list(value, here);
      if (!list) return std::unexpected(std::move(list.error()));
      (key == "allOf" ? node->all_of : key == "anyOf" ? node->any_of : node->one_of) = std::move(*list);
    } else if (key == "not") {
      auto child = compile(value, here);
      if (!child) return std::unexpected(std::move(child.error()));
      node->negated = std::move(*child);
    }
    // Any other keyword is an annotation or one this validator does not know: ignored.
  }
  return node;
}

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool is_integral(const json::Value& v) {
  const auto* n = v.as_number();
  if (n == nullptr) return false;
  if (n->is_integer()) return true;
  auto d = n->as_f64();
  return d && std::isfinite(*d) && std::floor(*d) == *d;
}

// JSON Schema equality: numbers by value (1 and 1.0 are equal), the rest structurally.
bool same(const json::Value& a, const json::Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.as_number()->text() == b.as_number()->text()) return true;
    auto x = a.as_f64();
    auto y = b.as_f64();
    return x && y && *x == *y;
  }
  if (a.kind() != b.kind()) return false;
  if (const auto* xs = a.as_array()) {
    const auto& ys = *b.as_array();
    if (xs->size() != ys.size()) return false;
    for (std::size_t i = 0; i < xs->size(); ++i) {
      if (!same((*xs)[i], ys[i])) return false;
    }
    return true;
  }
  if (const auto* xo = a.as_object()) {
    const auto& yo = *b.as_object();
    if (xo->size() != yo.size()) return false;
    for (const auto& [key, value] : *xo) {
      const auto* other = yo.find(key);
      if (other == nullptr || !same(value, *other)) return false;
    }
    return true;
  }
  return a == b;
}

bool has_type(unsigned bits, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return (bits & NULL_T) != 0;
    case json::Kind::Bool: return (bits & BOOLEAN_T) != 0;
    case json::Kind::Object: return (bits & OBJECT_T) != 0;
    case json::Kind::Array: return (bits & ARRAY_T) != 0;
    case json::Kind::String: return (bits & STRING_T) != 0;
    case json::Kind::Number: return (bits & NUMBER_T) != 0 || ((bits & INTEGER_T) != 0 && is_integral(v));
  }
  return false;
}

std::string quoted_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += dadur_base::debug_quote(n);
  }
  return out;
}

bool matches(const pcre2_code* re, std::string_view text) {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(re, nullptr), &pcre2_match_data_free);
  const int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(), nullptr);
  return rc >= 0;
}

void validate(const Node& node, const json::Value& v, const std::string& path, std::vector<std::string>& out);

bool valid(const Node& node, const json::Value& v) {
  std::vector<std::string> scratch;
  validate(node, v, "", scratch);
  return scratch.empty();
}

void validate(const Node& node, const json::Value& v, const std::string& path, std::vector<std::string>& out) {
  const auto add = [&](std::string message) { out.push_back(at(path, message)); };
  if (node.constant) {
    if (!*node.constant) add(fmt::format("False schema does not allow {}", json::to_text(v)));
    return;
  }
  if (node.types && !has_type(*node.types, v)) {
    add(fmt::format("{} is not of type {}", json::to_text(v), quoted_names(node.type_names)));
  }
  if (node.enumeration) {
    bool found = false;
    for (const auto& e : *node.enumeration) found = found || same(e, v);
    if (!found) add(fmt::format("{} is not one of {}", json::to_text(v), json::to_text(json::Value(*node.enumeration))));
  }
  if (node.constant_value && !same(*node.constant_value, v)) {
    add(fmt::format("{} was expected", json::to_text(*node.constant_value)));
  }
  if (const auto* object = v.as_object()) {
    for (const auto& name : node.required) {
      if (!object->contains(name)) add(fmt::format("{} is a required property", dadur_base::debug_quote(name)));
    }
    if (node.min_properties && object->size() < *node.min_properties) {
      add(fmt::format("{} does not have enough properties", json::to_text(v)));
    }
    if (node.max_properties && object->size() > *node.max_properties) {
      add(fmt::format("{} has too many properties", json::to_text(v)));
    }
    std::vector<std::string> unexpected;
    for (const auto& [key, member] : *object) {
      const Node* declared = nullptr;
      for (const auto& [name, child] : node.properties) {
        if (name == key) declared = child.get();
      }
      if (declared != nullptr) {
        validate(*declared, member, path + "/" + pointer_token(key), out);
      } else if (node.additional_properties) {
        if (node.additional_properties->constant == false) {
          unexpected.push_back(key);
        } else {
          validate(*node.additional_properties, member, path + "/" + pointer_token(key), out);
        }
      }
    }
    if (!unexpected.empty()) {
      add(fmt::format("Additional properties are not allowed ({} {} unexpected)", quoted_names(unexpected),
                      unexpected.size() == 1 ? "was" : "were"));
    }
  }
  if (const auto* items = v.as_array()) {
    if (node.min_items && items->size() < *node.min_items) add(fmt::format("{} is too short", json::to_text(v)));
    if (node.max_items && items->size() > *node.max_items) add(fmt::format("{} is too long", json::to_text(v)));
    if (node.unique_items) {
      bool repeated = false;
      for (std::size_t i = 0; i < items->size() && !repeated; ++i) {
        for (std::size_t j = i + 1; j < items->size() && !repeated; ++j) repeated = same((*items)[i], (*items)[j]);
      }
      if (repeated) add(fmt::format("{} has non-unique elements", json::to_text(v)));
    }
    if (node.items) {
      for (std::size_t i = 0; i < items->size(); ++i) validate(*node.items, (*items)[i], fmt::format("{}/{}", path, i), out);
    }
  }
  if (auto text = v.as_string()) {
    const std::size_t length = code_points(*text);
    if (node.min_length && length < *node.min_length) add(fmt::format("{} is too short", json::to_text(v)));
    if (node.max_length && length > *node.max_length) add(fmt::format("{} is too long", json::to_text(v)));
    if (node.pattern && !matches(node.pattern.get(), *text)) {
      add(fmt::format("{} does not match {}", json::to_text(v), dadur_base::debug_quote(*node.pattern_text)));
    }
  }
  if (v.is_number()) {
    if (auto x = v.as_f64()) {
      if (node.minimum && (node.minimum->exclusive ? *x <= node.minimum->value : *x < node.minimum->value)) {
        add(fmt::format("{} is less than {}the minimum of {}", json::to_text(v),
                        node.minimum->exclusive ? "or equal to " : "", node.minimum->text));
      }
      if (node.maximum && (node.maximum->exclusive ? *x >= node.maximum->value : *x > node.maximum->value)) {
        add(fmt::format("{} is greater than {}the maximum of {}", json::to_text(v),
                        node.maximum->exclusive ? "or equal to " : "", node.maximum->text));
      }
      if (node.multiple_of) {
        const double q = *x / *node.multiple_of;
        if (!std::isfinite(q) || std::abs(q - std::round(q)) > 1e-9 * std::max(1.0, std::abs(q))) {
          add(fmt::format("{} is not a multiple of {}", json::to_text(v), node.multiple_of_text));
        }
      }
    }
  }
  for (const auto& sub : node.all_of) validate(*sub, v, path, out);
  if (!node.any_of.empty()) {
    bool any = false;
    for (const auto& sub : node.any_of) any = any || valid(*sub, v);
    if (!any) add(fmt::format("{} is not valid under any of the given schemas", json::to_text(v)));
  }
  if (!node.one_of.empty()) {
    std::vector<std::string> passing;
    for (std::size_t i = 0; i < node.one_of.size(); ++i) {
      if (valid(*node.one_of[i], v)) passing.push_back(std::to_string(i));
    }
    if (passing.empty()) add(fmt::format("{} is not valid under any of the given schemas", json::to_text(v)));
    if (passing.size() > 1) {
      add(fmt::format("{} is valid under more than one of the given schemas ({})", json::to_text(v),
                      fmt::join(passing, ", ")));
    }
  }
  if (node.negated && valid(*node.negated, v)) {
    add(fmt::format("{} should not be valid under {}", json::to_text(v),
                    node.negated->constant ? std::string(*node.negated->constant ? "true" : "false")
                                           : json::to_text(node.negated->source)));
  }
}

}  // namespace

std::expected<void, std::vector<std::string>> validate_envelope_against_schema(const json::Value& schema,
                                                                               const json::Value& envelope) {
  auto compiled = compile(schema, "");
  if (!compiled) return std::unexpected(std::vector<std::string>{"schema compile error: " + compiled.error()});
  std::vector<std::string> violations;
  validate(**compiled, envelope, "", violations);
  if (violations.empty()) return {};
  return std::unexpected(std::move(violations));
}

}  // namespace dadur_persist::federation::schema_resolver
