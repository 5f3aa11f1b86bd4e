#include "node/graph_config.hpp"

#include <cmath>

#include "base/src/json/number_text.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/reader.hpp"
#include "base/src/json/write.hpp"
#include "base/src/overloaded.hpp"

namespace dadur_server::graph_config {

namespace json = dadur_base::json;

namespace {

constexpr std::string_view SCOPE_NAMES[] = {"local", "identity"};

std::optional<ConfigScope> scope_named(std::string_view name) {
  if (name == "local") return ConfigScope::Local;
  if (name == "identity") return ConfigScope::Identity;
  return std::nullopt;
}

// A float as a JSON number that reads back as a float: shortest digits, ".0" on whole numbers.
json::Value float_value(double d) {
  if (!std::isfinite(d)) return json::Value();
  return json::Value(*json::Number::from_text(json::format_f64_shortest(d)));
}

}  // namespace

std::expected<ConfigValue, json::Error> ConfigValue::from_json(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Bool:
      return ConfigValue{*value.as_bool()};
    case json::Kind::Number: {
      if (auto i = value.as_i64()) return ConfigValue{*i};
      if (auto d = value.as_f64()) return ConfigValue{*d};
      return std::unexpected(json::Error::custom("number out of range"));
    }
    case json::Kind::String:
      return ConfigValue{std::string(*value.as_string())};
    case json::Kind::Array:
      return ConfigValue{*value.as_array()};
    case json::Kind::Object:
      return ConfigValue{*value.as_object()};
    case json::Kind::Null:
      break;
  }
  return std::unexpected(json::Error::custom("data did not match any variant of untagged enum ConfigValue"));
}

std::expected<ConfigValue, json::Error> ConfigValue::from_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return from_json(*parsed);
}

json::Value ConfigValue::to_json() const {
  return std::visit(dadur_base::Overloaded{
                        [](bool b) { return json::Value(b); },
                        [](std::int64_t i) { return json::Value(i); },
                        [](double d) { return float_value(d); },
                        [](const std::string& s) { return json::Value(s); },
                        [](const json::Array& a) { return json::Value(a); },
                        [](const json::Object& o) { return json::Value(o); },
                    },
                    value);
}

std::string ConfigValue::to_text() const { return json::to_text(to_json()); }

std::string_view to_string(ConfigScope scope) { return SCOPE_NAMES[static_cast<std::size_t>(scope)]; }

std::expected<ConfigScope, json::Error> scope_from_json(const json::Value& value) {
  const auto unknown = [](std::string_view name) { return json::Error::unknown_variant(name, SCOPE_NAMES); };
  if (auto name = value.as_string()) {
    if (auto scope = scope_named(*name)) return *scope;
    return std::unexpected(unknown(*name));
  }
  if (const auto* object = value.as_object()) {
    if (object->size() != 1) {
      return std::unexpected(json::Error::invalid_value(json::Unexpected::map(), "map with a single key"));
    }
    const auto& [name, inner] = *object->begin();
    const auto scope = scope_named(name);
    if (!scope) return std::unexpected(unknown(name));
    if (!inner.is_null()) return std::unexpected(json::Error::invalid_type(json::describe(inner), "unit variant"));
    return *scope;
  }
  return std::unexpected(json::Error::invalid_type(json::describe(value), "string or map"));
}

std::expected<ConfigScope, json::Error> scope_from_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return scope_from_json(*parsed);
}

std::string ConfigEntry::to_text() const {
  std::string out = "{\"key\":";
  json::write_string(out, key);
  out += ",\"value\":";
  out += value.to_text();
  out += ",\"version\":";
  out += std::to_string(version);
  out += ",\"updated_by\":";
  json::write_string(out, updated_by);
  out += ",\"scope\":";
  json::write_string(out, to_string(scope));
  out += ",\"previous_version\":";
  if (previous_version) {
    json::write_string(out, *previous_version);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

json::Value config_envelope(std::string_view attesting_key_id, const ConfigEntry& entry, std::string_view asserted_at) {
  json::Object envelope;
  envelope.set("dimension", json::Value(CONFIG_DIMENSION));
  envelope.set("attesting_key_id", json::Value(attesting_key_id));
  envelope.set("score", float_value(CONFIG_SCORE));
  envelope.set("cohort_scope", json::Value(CONFIG_COHORT_SCOPE));
  envelope.set("witness_relation", json::Value(CONFIG_WITNESS_RELATION));
  envelope.set("asserted_at", json::Value(asserted_at));
  envelope.set("key", json::Value(entry.key));
  envelope.set("value", entry.value.to_json());
  envelope.set("version", json::Value(json::Number::from_u64(entry.version)));
  envelope.set("updated_by", json::Value(entry.updated_by));
  envelope.set("scope", json::Value(to_string(entry.scope)));
  envelope.set("previous_version", entry.previous_version ? json::Value(*entry.previous_version) : json::Value());
  return json::Value(std::move(envelope));
}

std::optional<ConfigEntry> entry_from_envelope(const json::Value& envelope) {
  if (!envelope.is_object()) return std::nullopt;
  const auto* key = envelope.find("key");
  const auto* value = envelope.find("value");
  const auto* version = envelope.find("version");
  const auto* updated_by = envelope.find("updated_by");
  const auto* scope = envelope.find("scope");
  if (!key || !key->is_string() || !value || !version || !updated_by || !updated_by->is_string() || !scope) {
    return std::nullopt;
  }
  auto read_value = ConfigValue::from_json(*value);
  const auto read_version = version->as_u64();
  auto read_scope = scope_from_json(*scope);
  if (!read_value || !read_version || !read_scope) return std::nullopt;
  ConfigEntry entry{std::string(*key->as_string()), std::move(*read_value), *read_version,
                    std::string(*updated_by->as_string()), *read_scope, std::nullopt};
  if (const auto* previous = envelope.find("previous_version")) {
    if (auto text = previous->as_string()) entry.previous_version = std::string(*text);
  }
  return entry;
}

const StoredRow* latest_for_key(std::span<const StoredRow> rows, std::string_view key) {
  const StoredRow* best = nullptr;
  for (const auto& row : rows) {
    if (row.entry.key != key) continue;
    const bool best_ranks_higher =
        best != nullptr && (best->entry.version > row.entry.version ||
                            (best->entry.version == row.entry.version && best->asserted_at > row.asserted_at));
    if (!best_ranks_higher) best = &row;
  }
  return best;
}

std::optional<std::string> value_as_str(const ConfigValue& value) {
  if (const auto* s = std::get_if<std::string>(&value.value)) return *s;
  return std::nullopt;
}

std::optional<std::int64_t> value_as_i64(const ConfigValue& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value.value)) return *i;
  return std::nullopt;
}

std::optional<double> value_as_f64(const ConfigValue& value) {
  if (const auto* d = std::get_if<double>(&value.value)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&value.value)) return static_cast<double>(*i);
  return std::nullopt;
}

std::optional<bool> value_as_bool(const ConfigValue& value) {
  if (const auto* b = std::get_if<bool>(&value.value)) return *b;
  return std::nullopt;
}

std::optional<std::vector<std::string>> value_as_str_list(const ConfigValue& value) {
  const auto* list = std::get_if<json::Array>(&value.value);
  if (list == nullptr) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(list->size());
  for (const auto& element : *list) {
    if (auto text = element.as_string()) {
      out.emplace_back(*text);
    } else {
      out.push_back(json::to_text(element));
    }
  }
  return out;
}

std::string entries_to_text(const std::map<std::string, ConfigEntry>& entries) {
  std::string out = "{";
  for (const auto& [key, entry] : entries) {
    if (out.size() > 1) out += ',';
    json::write_string(out, key);
    out += ':';
    out += entry.to_text();
  }
  out += '}';
  return out;
}

}  // namespace dadur_server::graph_config
