// The node's settings beyond the built-in defaults: `config:v1` entries kept in the node's own
// federation directory as envelopes of signed attestations. An entry is never changed in place;
// a new version is a new attestation and one winner rule picks the current entry of a key.
//
// This part is the data: the entry and its value and scope, the listed row, the envelope that
// carries an entry, reading an entry back from a stored envelope, the winner rule and the JSON
// forms shown to API clients. No storage, signing or locks.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/json/error.hpp"
#include "base/src/json/value.hpp"
#include "base/src/rfc3339.hpp"

namespace dadur_server::graph_config {

inline constexpr std::string_view LOG_TARGET = "dadur_server::graph_config";
inline constexpr std::string_view CONFIG_DIMENSION = "config:v1";
inline constexpr std::string_view CONFIG_COHORT_SCOPE = "federation";
inline constexpr std::string_view CONFIG_WITNESS_RELATION = "self";
inline constexpr double CONFIG_SCORE = 1.0;

// A setting's value, keeping its JSON type. Map members stay sorted by name; numbers nested in a
// List or a Map keep the exact text they were read with.
struct ConfigValue {
  std::variant<bool, std::int64_t, double, std::string, dadur_base::json::Array, dadur_base::json::Object> value;

  bool operator==(const ConfigValue&) const = default;

  // The first variant that fits, in the order Bool, Int (signed 64-bit integers), Float (every
  // other number), Str, List, Map. Only null fits none: "data did not match any variant of
  // untagged enum ConfigValue".
  static std::expected<ConfigValue, dadur_base::json::Error> from_json(const dadur_base::json::Value& value);
  static std::expected<ConfigValue, dadur_base::json::Error> from_text(std::string_view text);

  dadur_base::json::Value to_json() const;
  // Compact text; a Float always reads back as a float ("8.0"); a non-finite Float is "null".
  std::string to_text() const;
};

enum class ConfigScope { Local, Identity };

// "local", "identity".
std::string_view to_string(ConfigScope scope);
// The string "local" or "identity", or an object whose one member of that name holds null.
std::expected<ConfigScope, dadur_base::json::Error> scope_from_json(const dadur_base::json::Value& value);
std::expected<ConfigScope, dadur_base::json::Error> scope_from_text(std::string_view text);

struct ConfigEntry {
  std::string key;
  ConfigValue value;
  std::uint64_t version = 0;
  std::string updated_by;
  ConfigScope scope = ConfigScope::Local;
  std::optional<std::string> previous_version;  // attestation id of the entry this one replaces

  bool operator==(const ConfigEntry&) const = default;

  // {"key":…,"value":…,"version":…,"updated_by":…,"scope":…,"previous_version":… or null}.
  std::string to_text() const;
};

struct StoredRow {
  std::string attestation_id;
  ConfigEntry entry;
  dadur_base::rfc3339::Instant asserted_at;  // the row's own assertion time
};

// The twelve-member envelope that carries an entry (members sorted by name).
dadur_base::json::Value config_envelope(std::string_view attesting_key_id, const ConfigEntry& entry,
                                        std::string_view asserted_at);

// The entry a stored envelope carries, or nothing when a rule fails (no message, no log).
std::optional<ConfigEntry> entry_from_envelope(const dadur_base::json::Value& envelope);

// The current row of `key`: the highest version, then the latest `asserted_at`, then the later
// row in the list. Nothing when no row has the key.
const StoredRow* latest_for_key(std::span<const StoredRow> rows, std::string_view key);

// The typed reads of a current value: a value only for the accepted variants (Str; Int; Float or
// Int; Bool; List), nothing otherwise. A list's string elements give their text, any other
// element its compact JSON text (numbers as stored).
std::optional<std::string> value_as_str(const ConfigValue& value);
std::optional<std::int64_t> value_as_i64(const ConfigValue& value);
std::optional<double> value_as_f64(const ConfigValue& value);
std::optional<bool> value_as_bool(const ConfigValue& value);
std::optional<std::vector<std::string>> value_as_str_list(const ConfigValue& value);

// The current entries by key, as an object in ascending byte order of the keys.
std::string entries_to_text(const std::map<std::string, ConfigEntry>& entries);

}  // namespace dadur_server::graph_config
