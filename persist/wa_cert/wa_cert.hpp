// The node's users: rows of the SQLite table `zuzadezuz_wa_cert`, one `WaCert` each, and the
// statements that read and write them on one SQLite connection.
//
// Every SELECT names the 23 columns in table order (`WA_CERT_COLUMNS`) and the upsert binds
// ?1..?23 in that order. Date-times are written as RFC 3339 UTC text with six fractional digits
// and "Z", so ordering by the stored text is ordering by time; a stored time in SQLite's own form
// ("YYYY-MM-DD hh:mm:ss", no zone) reads as UTC.
//
// The caller holds the connection (the SQLite back end's mutex) for the duration of one call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json/value.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/wa_cert/types.hpp"

namespace dadur_persist::store::sqlite {
class Connection;
class Statement;
struct SqliteError;
}  // namespace dadur_persist::store::sqlite

namespace dadur_persist::wa_cert {

// The store's failure: a kind and a detail, shown as the kind's prefix and the detail
// ("invalid argument: wa_id required").
struct Error {
  enum class Kind { InvalidArgument, NotFound, Conflict, Backend, Internal };
  Kind kind;
  std::string detail;

  std::string to_string() const;
  // The stable kind string the Python boundary maps: "wa_cert_invalid_argument",
  // "wa_cert_not_found", "wa_cert_conflict", "wa_cert_backend", "wa_cert_internal".
  std::string_view kind_string() const;
  bool operator==(const Error&) const = default;
};

// The column list of every SELECT, in table order.
inline constexpr std::string_view WA_CERT_COLUMNS =
    "wa_id, name, role, pubkey, jwt_kid, password_hash, api_key_hash, oauth_provider, oauth_external_id, "
    "oauth_links, overlay_id, auto_minted, parent_wa_id, parent_signature, scopes, custom_permissions, "
    "adapter_id, adapter_name, adapter_metadata, token_type, created, last_login, active";

// A SQLite failure as a store error: foreign-key violations (787) and primary-key or unique
// violations (1555, 2067) are conflicts ("{context} FK: {error}", "{context} UNIQUE: {error}"),
// any other constraint violation an invalid argument, everything else backend
// ("{context}: {error}").
Error map_sqlite_error(const store::sqlite::SqliteError& error, std::string_view context);

// Reads the current row of a statement that selected WA_CERT_COLUMNS (by column name).
std::expected<WaCert, Error> decode_row(const store::sqlite::Statement& row);

// Checks before a write, in this order: wa_id, name, pubkey, jwt_kid non-empty.
std::expected<void, Error> validate_cert(const WaCert& cert);

// The one stored form of a time: RFC 3339 UTC, six fractional digits, "Z".
std::string format_time(const dadur_base::rfc3339::Instant& at);
// A stored time: RFC 3339 text when it holds a "T"; otherwise SQLite's own form, its first blank
// made a "T" and "+00:00" appended. Failure: backend "datetime parse: {reason} (raw={stored})".
std::expected<dadur_base::rfc3339::Instant, Error> parse_datetime(std::string_view raw);

// The text of the client when a single-row read met a second row.
inline constexpr std::string_view UNEXPECTED_ROW_COUNT = "query returned an unexpected number of rows";

// ---- statements ----

std::expected<std::optional<WaCert>, Error> get(store::sqlite::Connection& conn, std::string_view wa_id);
std::expected<std::optional<WaCert>, Error> get_by_kid(store::sqlite::Connection& conn, std::string_view jwt_kid);
// A pair held by more than one row is a backend failure ("get_by_oauth: query returned an
// unexpected number of rows"), never one of the rows.
std::expected<std::optional<WaCert>, Error> get_by_oauth(store::sqlite::Connection& conn, std::string_view oauth_provider,
                                                         std::string_view oauth_external_id);
// Active users of the role, newest `created` first (equal times: greater wa_id first); `limit`
// must lie in 1..10000.
std::expected<std::vector<WaCert>, Error> list_by_role(store::sqlite::Connection& conn, WaRole role, std::int64_t limit);
// Inserts the row, or replaces every column of an existing wa_id but its `created`, inside
// "BEGIN IMMEDIATE" ... "COMMIT".
std::expected<void, Error> upsert(store::sqlite::Connection& conn, const WaCert& cert);
// True when a row was changed; an unknown wa_id is false, not an error.
std::expected<bool, Error> update_last_login(store::sqlite::Connection& conn, std::string_view wa_id,
                                             const dadur_base::rfc3339::Instant& at);
std::expected<bool, Error> set_active(store::sqlite::Connection& conn, std::string_view wa_id, bool active);

}  // namespace dadur_persist::wa_cert
