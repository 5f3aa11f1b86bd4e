// Reading and writing the node's `config:v1` entries in its own federation directory: the live
// rows (withdrawals honoured), the current entry of one key or of every key, a new signed entry,
// and typed reads of one key. Every call reads the directory afresh; nothing is cached.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "node/graph_config.hpp"
#include "persist/federation/types.hpp"

namespace dadur_persist::engine {
class Engine;
}

namespace dadur_server::graph_config {

using dadur_persist::engine::Engine;

template <class T>
using Task = boost::asio::awaitable<T>;
// The failure text of a store operation.
template <class T>
using Result = std::expected<T, std::string>;

// The configuration rows still in force, in the order of the directory listing (newest first).
// Error: "list attestations by {key id}: {directory error}".
Task<Result<std::vector<StoredRow>>> live_config_rows(const Engine& engine, std::string attesting_key_id);

// The current entry of `key`, or nothing.
Task<Result<std::optional<ConfigEntry>>> get_config(const Engine& engine, std::string attesting_key_id, std::string key);

// The current entry of every key starting with `prefix` (byte comparison), in key order.
Task<Result<std::map<std::string, ConfigEntry>>> list_config(const Engine& engine, std::string attesting_key_id,
                                                             std::optional<std::string> prefix);

// Writes the next version of `key` as an attestation signed by the node key and returns the
// entry written. Error: the listing's, or "emit_attestation_self(config:v1): {error}".
Task<Result<ConfigEntry>> set_config(const Engine& engine, std::string attesting_key_id, std::string key,
                                     ConfigValue value, std::string updated_by, ConfigScope scope);

// The current value of `key` as one type; nothing when absent or of another kind.
Task<Result<std::optional<std::string>>> get_str(const Engine& engine, std::string attesting_key_id, std::string key);
Task<Result<std::optional<std::int64_t>>> get_i64(const Engine& engine, std::string attesting_key_id, std::string key);
Task<Result<std::optional<double>>> get_f64(const Engine& engine, std::string attesting_key_id, std::string key);
Task<Result<std::optional<bool>>> get_bool(const Engine& engine, std::string attesting_key_id, std::string key);
Task<Result<std::optional<std::vector<std::string>>>> get_str_list(const Engine& engine, std::string attesting_key_id,
                                                                   std::string key);

// The live rows of one listing of the key's attestations; `revoked` answers whether a revocation
// record names an attestation id (nothing when that lookup failed). Exposed for tests.
std::vector<StoredRow> live_rows_of(const std::vector<dadur_persist::federation::types::Attestation>& listing,
                                    const std::function<std::optional<bool>(std::string_view)>& revoked);

}  // namespace dadur_server::graph_config
