#include "persist/wa_cert/wa_cert.hpp"

#include <fmt/format.h>

#include <array>
#include <span>
#include <utility>

#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "base/src/result.hpp"
#include "persist/store/sqlite/connection.hpp"

namespace dadur_persist::wa_cert {

namespace sql = store::sqlite;
namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;

namespace {

constexpr int SQLITE_CONSTRAINT_CODE = 19;
constexpr int SQLITE_CONSTRAINT_FOREIGNKEY = 787;
constexpr int SQLITE_CONSTRAINT_PRIMARYKEY = 1555;
constexpr int SQLITE_CONSTRAINT_UNIQUE = 2067;

Error invalid(std::string detail) { return {Error::Kind::InvalidArgument, std::move(detail)}; }
Error backend(std::string detail) { return {Error::Kind::Backend, std::move(detail)}; }

// ---- column readers (by name, as the row decoder reads) ----

std::expected<int, Error> column(const sql::Statement& row, std::string_view name) {
  if (auto index = row.column_index(name)) return *index;
  return std::unexpected(backend(fmt::format("decode {}: {}", name, sql::invalid_column_name(name).to_string())));
}

std::expected<std::optional<std::string>, Error> opt_text(const sql::Statement& row, std::string_view name) {
  const int i = DADUR_TRY(column(row, name));
  switch (row.column_storage(i)) {
    case sql::Storage::Null:
      return std::nullopt;
    case sql::Storage::Text:
      return row.column_text(i);
    default:
      return std::unexpected(backend(fmt::format(
          "decode {}: {}", name,
          sql::invalid_column_type(i, name, sql::to_string(row.column_storage(i))).to_string())));
  }
}

std::expected<std::string, Error> text(const sql::Statement& row, std::string_view name) {
  auto value = DADUR_TRY(opt_text(row, name));
  if (value) return std::move(*value);
  const int i = DADUR_TRY(column(row, name));
  return std::unexpected(
      backend(fmt::format("decode {}: {}", name, sql::invalid_column_type(i, name, "Null").to_string())));
}

std::expected<bool, Error> flag(const sql::Statement& row, std::string_view name) {
  const int i = DADUR_TRY(column(row, name));
  if (row.column_storage(i) != sql::Storage::Integer) {
    return std::unexpected(backend(fmt::format(
        "decode {}: {}", name, sql::invalid_column_type(i, name, sql::to_string(row.column_storage(i))).to_string())));
  }
  return row.column_int64(i) != 0;
}

// `decode_json` / `decode_json_opt` of a stored text: NULL is absent.
std::expected<std::optional<json::Value>, Error> json_of(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  auto value = json::parse(*raw);
  if (!value) return std::unexpected(backend(fmt::format("json decode: {} (raw={})", value.error().to_string(), *raw)));
  return std::move(*value);
}

std::expected<std::optional<rfc3339::Instant>, Error> time_of(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  return DADUR_TRY(parse_datetime(*raw));
}

// ---- writers ----

sql::Value json_text(const json::Value& value) { return json::to_text(value); }
sql::Value json_text(const std::optional<json::Value>& value) {
  if (!value) return std::monostate{};
  return json::to_text(*value);
}
sql::Value time_text(const std::optional<rfc3339::Instant>& at) {
  if (!at) return std::monostate{};
  return format_time(*at);
}

// Rolls back only when a transaction is still open; a failure of the rollback is ignored.
void rollback(sql::Connection& conn) {
  if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
}

std::expected<std::vector<WaCert>, Error> read_all(sql::Statement& stmt, std::string_view context) {
  std::vector<WaCert> out;
  while (true) {
    auto stepped = stmt.step();
    if (!stepped) return std::unexpected(map_sqlite_error(stepped.error(), context));
    if (!*stepped) break;
    out.push_back(DADUR_TRY(decode_row(stmt)));
  }
  return out;
}

std::expected<std::optional<WaCert>, Error> read_first(sql::Statement& stmt, std::string_view context) {
  auto stepped = stmt.step();
  if (!stepped) return std::unexpected(map_sqlite_error(stepped.error(), context));
  if (!*stepped) return std::nullopt;
  return DADUR_TRY(decode_row(stmt));
}

// A read of at most one row: a second row is the client's row-count failure, not a choice.
std::expected<std::optional<WaCert>, Error> read_only_row(sql::Statement& stmt, std::string_view context) {
  auto first = DADUR_TRY(read_first(stmt, context));
  if (!first) return first;
  auto more = stmt.step();
  if (!more) return std::unexpected(map_sqlite_error(more.error(), context));
  if (*more) return std::unexpected(backend(fmt::format("{}: {}", context, UNEXPECTED_ROW_COUNT)));
  return first;
}

std::expected<std::optional<WaCert>, Error> get_one(sql::Connection& conn, std::string_view where,
                                                    std::span<const sql::Value> params, std::string_view context) {
  auto stmt = conn.prepare(fmt::format("SELECT {} FROM zuzadezuz_wa_cert WHERE {}", WA_CERT_COLUMNS, where));
  if (!stmt) return std::unexpected(map_sqlite_error(stmt.error(), context));
  if (auto bound = sql::bind_all(*stmt, params); !bound) return std::unexpected(map_sqlite_error(bound.error(), context));
  return read_only_row(*stmt, context);
}

std::expected<bool, Error> update_one(sql::Connection& conn, std::string_view statement, const sql::Value& first,
                                      std::string_view wa_id, std::string_view context) {
  auto stmt = conn.prepare(statement);
  if (!stmt) return std::unexpected(map_sqlite_error(stmt.error(), context));
  const std::array<sql::Value, 2> params{first, std::string(wa_id)};
  if (auto bound = sql::bind_all(*stmt, params); !bound) return std::unexpected(map_sqlite_error(bound.error(), context));
  if (auto stepped = stmt->step(); !stepped) return std::unexpected(map_sqlite_error(stepped.error(), context));
  return conn.changes() > 0;
}

}  // namespace

std::string Error::to_string() const {
  constexpr std::array<std::string_view, 5> prefixes{"invalid argument: ", "not found: ", "conflict: ", "backend: ",
                                                     "internal: "};
  return std::string(prefixes[static_cast<std::size_t>(kind)]) + detail;
}

std::string_view Error::kind_string() const {
  constexpr std::array<std::string_view, 5> kinds{"wa_cert_invalid_argument", "wa_cert_not_found", "wa_cert_conflict",
                                                  "wa_cert_backend", "wa_cert_internal"};
  return kinds[static_cast<std::size_t>(kind)];
}

Error map_sqlite_error(const sql::SqliteError& error, std::string_view context) {
  if ((error.code & 0xff) == SQLITE_CONSTRAINT_CODE) {
    if (error.code == SQLITE_CONSTRAINT_FOREIGNKEY) {
      return {Error::Kind::Conflict, fmt::format("{} FK: {}", context, error.message)};
    }
    if (error.code == SQLITE_CONSTRAINT_PRIMARYKEY || error.code == SQLITE_CONSTRAINT_UNIQUE) {
      return {Error::Kind::Conflict, fmt::format("{} UNIQUE: {}", context, error.message)};
    }
    return invalid(fmt::format("{}: {}", context, error.message));
  }
  return backend(fmt::format("{}: {}", context, error.message));
}

std::string format_time(const rfc3339::Instant& at) {
  return rfc3339::format(at, rfc3339::Fraction::Micros, rfc3339::Zone::Z);
}

std::expected<rfc3339::Instant, Error> parse_datetime(std::string_view raw) {
  std::string candidate(raw);
  if (candidate.find('T') == std::string::npos) {
    if (const auto space = candidate.find(' '); space != std::string::npos) candidate[space] = 'T';
    candidate += "+00:00";
  }
  auto parsed = rfc3339::parse_strict(candidate);
  if (!parsed) return std::unexpected(backend(fmt::format("datetime parse: {} (raw={})", rfc3339::to_string(parsed.error()), raw)));
  return parsed->instant;
}

std::expected<WaCert, Error> decode_row(const sql::Statement& row) {
  // The columns are fetched in this order and the first failure ends decoding.
  WaCert cert;
  const std::string role = DADUR_TRY(text(row, "role"));
  const auto parsed_role = wa_role_from(role);
  if (!parsed_role) return std::unexpected(backend(fmt::format("decode role: unknown vocabulary `{}`", role)));
  cert.role = *parsed_role;
  const std::string token_type = DADUR_TRY(text(row, "token_type"));
  const auto parsed_type = token_type_from(token_type);
  if (!parsed_type) return std::unexpected(backend(fmt::format("decode token_type: unknown vocabulary `{}`", token_type)));
  cert.token_type = *parsed_type;
  cert.auto_minted = DADUR_TRY(flag(row, "auto_minted"));
  cert.active = DADUR_TRY(flag(row, "active"));
  const auto oauth_links = DADUR_TRY(opt_text(row, "oauth_links"));
  const std::string scopes = DADUR_TRY(text(row, "scopes"));
  const auto custom_permissions = DADUR_TRY(opt_text(row, "custom_permissions"));
  const auto adapter_metadata = DADUR_TRY(opt_text(row, "adapter_metadata"));
  const std::string created = DADUR_TRY(text(row, "created"));
  const auto last_login = DADUR_TRY(opt_text(row, "last_login"));
  cert.wa_id = DADUR_TRY(text(row, "wa_id"));
  cert.name = DADUR_TRY(text(row, "name"));
  cert.pubkey = DADUR_TRY(text(row, "pubkey"));
  cert.jwt_kid = DADUR_TRY(text(row, "jwt_kid"));
  cert.password_hash = DADUR_TRY(opt_text(row, "password_hash"));
  cert.api_key_hash = DADUR_TRY(opt_text(row, "api_key_hash"));
  cert.oauth_provider = DADUR_TRY(opt_text(row, "oauth_provider"));
  cert.oauth_external_id = DADUR_TRY(opt_text(row, "oauth_external_id"));
  cert.oauth_links = DADUR_TRY(json_of(oauth_links));
  cert.overlay_id = DADUR_TRY(opt_text(row, "overlay_id"));
  cert.parent_wa_id = DADUR_TRY(opt_text(row, "parent_wa_id"));
  cert.parent_signature = DADUR_TRY(opt_text(row, "parent_signature"));
  cert.scopes = std::move(*DADUR_TRY(json_of(scopes)));
  cert.custom_permissions = DADUR_TRY(json_of(custom_permissions));
  cert.adapter_id = DADUR_TRY(opt_text(row, "adapter_id"));
  cert.adapter_name = DADUR_TRY(opt_text(row, "adapter_name"));
  cert.adapter_metadata = DADUR_TRY(json_of(adapter_metadata));
  cert.created = *DADUR_TRY(time_of(created));
  cert.last_login = DADUR_TRY(time_of(last_login));
  return cert;
}

std::expected<void, Error> validate_cert(const WaCert& cert) {
  if (cert.wa_id.empty()) return std::unexpected(invalid("wa_id required"));
  if (cert.name.empty()) return std::unexpected(invalid("name required"));
  if (cert.pubkey.empty()) return std::unexpected(invalid("pubkey required"));
  if (cert.jwt_kid.empty()) return std::unexpected(invalid("jwt_kid required"));
  return {};
}

std::expected<std::optional<WaCert>, Error> get(sql::Connection& conn, std::string_view wa_id) {
  if (wa_id.empty()) return std::unexpected(invalid("wa_id required"));
  const std::array<sql::Value, 1> params{std::string(wa_id)};
  return get_one(conn, "wa_id = ?1", params, "get_wa_cert");
}

std::expected<std::optional<WaCert>, Error> get_by_kid(sql::Connection& conn, std::string_view jwt_kid) {
  if (jwt_kid.empty()) return std::unexpected(invalid("jwt_kid required"));
  const std::array<sql::Value, 1> params{std::string(jwt_kid)};
  return get_one(conn, "jwt_kid = ?1", params, "get_by_kid");
}

std::expected<std::optional<WaCert>, Error> get_by_oauth(sql::Connection& conn, std::string_view oauth_provider,
                                                         std::string_view oauth_external_id) {
  if (oauth_provider.empty()) return std::unexpected(invalid("oauth_provider required"));
  if (oauth_external_id.empty()) return std::unexpected(invalid("oauth_external_id required"));
  const std::array<sql::Value, 2> params{std::string(oauth_provider), std::string(oauth_external_id)};
  return get_one(conn, "oauth_provider = ?1 AND oauth_external_id = ?2", params, "get_by_oauth");
}

std::expected<std::vector<WaCert>, Error> list_by_role(sql::Connection& conn, WaRole role, std::int64_t limit) {
  if (limit < 1 || limit > 10000) return std::unexpected(invalid(fmt::format("limit must be in [1, 10000], got {}", limit)));
  auto stmt = conn.prepare(fmt::format(
      "SELECT {} FROM zuzadezuz_wa_cert WHERE role = ?1 AND active = 1 ORDER BY created DESC, wa_id DESC LIMIT ?2",
      WA_CERT_COLUMNS));
  if (!stmt) return std::unexpected(map_sqlite_error(stmt.error(), "list_by_role prepare"));
  const std::array<sql::Value, 2> params{std::string(to_string(role)), limit};
  if (auto bound = sql::bind_all(*stmt, params); !bound) {
    return std::unexpected(map_sqlite_error(bound.error(), "list_by_role query"));
  }
  return read_all(*stmt, "list_by_role row");
}

std::expected<void, Error> upsert(sql::Connection& conn, const WaCert& cert) {
  DADUR_TRY_VOID(validate_cert(cert));
  const std::array<sql::Value, 23> params{
      cert.wa_id,
      cert.name,
      std::string(to_string(cert.role)),
      cert.pubkey,
      cert.jwt_kid,
      sql::opt_text(cert.password_hash),
      sql::opt_text(cert.api_key_hash),
      sql::opt_text(cert.oauth_provider),
      sql::opt_text(cert.oauth_external_id),
      json_text(cert.oauth_links),
      sql::opt_text(cert.overlay_id),
      std::int64_t{cert.auto_minted ? 1 : 0},
      sql::opt_text(cert.parent_wa_id),
      sql::opt_text(cert.parent_signature),
      json_text(cert.scopes),
      json_text(cert.custom_permissions),
      sql::opt_text(cert.adapter_id),
      sql::opt_text(cert.adapter_name),
      json_text(cert.adapter_metadata),
      std::string(to_string(cert.token_type)),
      format_time(cert.created),
      time_text(cert.last_login),
      std::int64_t{cert.active ? 1 : 0},
  };
  if (auto begun = conn.execute_batch("BEGIN IMMEDIATE"); !begun) {
    return std::unexpected(map_sqlite_error(begun.error(), "upsert_wa_cert begin"));
  }
  constexpr std::string_view insert =
      "INSERT INTO zuzadezuz_wa_cert (wa_id, name, role, pubkey, jwt_kid, password_hash, api_key_hash, "
      "oauth_provider, oauth_external_id, oauth_links, overlay_id, auto_minted, parent_wa_id, parent_signature, "
      "scopes, custom_permissions, adapter_id, adapter_name, adapter_metadata, token_type, created, last_login, active) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23) "
      "ON CONFLICT(wa_id) DO UPDATE SET name = excluded.name, role = excluded.role, pubkey = excluded.pubkey, "
      "jwt_kid = excluded.jwt_kid, password_hash = excluded.password_hash, api_key_hash = excluded.api_key_hash, "
      "oauth_provider = excluded.oauth_provider, oauth_external_id = excluded.oauth_external_id, "
      "oauth_links = excluded.oauth_links, overlay_id = excluded.overlay_id, auto_minted = excluded.auto_minted, "
      "parent_wa_id = excluded.parent_wa_id, parent_signature = excluded.parent_signature, scopes = excluded.scopes, "
      "custom_permissions = excluded.custom_permissions, adapter_id = excluded.adapter_id, "
      "adapter_name = excluded.adapter_name, adapter_metadata = excluded.adapter_metadata, "
      "token_type = excluded.token_type, last_login = excluded.last_login, active = excluded.active";
  auto written = [&]() -> std::expected<void, sql::SqliteError> {
    auto stmt = DADUR_TRY(conn.prepare(insert));
    DADUR_TRY_VOID(sql::bind_all(stmt, params));
    (void)DADUR_TRY(stmt.step());
    return {};
  }();
  if (!written) {
    rollback(conn);
    return std::unexpected(map_sqlite_error(written.error(), "upsert_wa_cert insert"));
  }
  if (auto committed = conn.execute_batch("COMMIT"); !committed) {
    rollback(conn);
    return std::unexpected(map_sqlite_error(committed.error(), "upsert_wa_cert commit"));
  }
  return {};
}

std::expected<bool, Error> update_last_login(sql::Connection& conn, std::string_view wa_id, const rfc3339::Instant& at) {
  if (wa_id.empty()) return std::unexpected(invalid("wa_id required"));
  return update_one(conn, "UPDATE zuzadezuz_wa_cert SET last_login = ?1 WHERE wa_id = ?2", format_time(at), wa_id,
                    "update_last_login");
}

std::expected<bool, Error> set_active(sql::Connection& conn, std::string_view wa_id, bool active) {
  if (wa_id.empty()) return std::unexpected(invalid("wa_id required"));
  return update_one(conn, "UPDATE zuzadezuz_wa_cert SET active = ?1 WHERE wa_id = ?2", std::int64_t{active ? 1 : 0},
                    wa_id, "set_active");
}

}  // namespace dadur_persist::wa_cert
