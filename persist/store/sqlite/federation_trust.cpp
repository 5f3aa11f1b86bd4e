// The SQLite directory's trust grants: the trust columns of federation_keys.
#include <fmt/format.h>

#include "base/src/json/write.hpp"
#include "persist/federation/admission.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/store/sqlite/federation_rows.hpp"

namespace dadur_persist::store::sqlite {

namespace {

namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;
namespace types = federation::types;
using federation::TrustRow;
using federation_rows::Columns;
using federation_rows::Read;

constexpr std::string_view TRUST_COLUMNS =
    "key_id, trust_type, trust_relationship, trust_domains, trusted_by, trusted_at, expires_at";

}  // namespace

std::expected<TrustRow, SqliteError> sqlite_row_to_trust_row(const Statement& row) {
  const Columns c(row);
  TrustRow t;
  const std::string type = DADUR_TRY(c.text("trust_type"));
  const std::string relationship = DADUR_TRY(c.text("trust_relationship"));
  const auto parsed_type = types::parse_trust_type(type);
  if (!parsed_type) {
    return std::unexpected(
        conversion_failure(DADUR_TRY(c.index("trust_type")), Storage::Text, fmt::format("unknown trust_type: {}", type)));
  }
  const auto parsed_relationship = types::parse_trust_relationship(relationship);
  if (!parsed_relationship) {
    return std::unexpected(conversion_failure(DADUR_TRY(c.index("trust_relationship")), Storage::Text,
                                              fmt::format("unknown trust_relationship: {}", relationship)));
  }
  t.trust_type = *parsed_type;
  t.trust_relationship = *parsed_relationship;
  if (auto domains = DADUR_TRY(c.opt_text("trust_domains")); domains && !domains->empty()) {
    t.trust_domains = DADUR_TRY(decode_witness_set(*domains, DADUR_TRY(c.index("trust_domains"))));
  }
  t.trusted_by = DADUR_TRY(c.text("trusted_by"));
  t.trusted_at = DADUR_TRY(c.time("trusted_at"));
  t.expires_at = DADUR_TRY(c.opt_time("expires_at"));
  t.key = DADUR_TRY(c.text("key_id"));
  return t;
}

federation::Result<void> SqliteFederationDirectory::grant_trust(federation::TrustGrant grant) const {
  DADUR_TRY_VOID(federation::admission::validate_trust_grant(grant));
  Value domains;
  if (grant.trust_domains) {
    json::Array items;
    for (const auto& d : *grant.trust_domains) items.emplace_back(d);
    domains = json::to_text(json::Value(std::move(items)));
  }
  const Value row[] = {grant.key,
                       std::string(types::to_string(grant.trust_type)),
                       std::string(types::to_string(grant.trust_relationship)),
                       domains,
                       grant.trusted_by,
                       sqlite_time_text(rfc3339::Instant::now()),
                       grant.expires_at ? Value(sqlite_time_text(*grant.expires_at)) : Value()};
  auto changed = backend_->with_connection([&](Connection& conn) -> Read<std::int64_t> {
    auto stmt = DADUR_TRY(conn.prepare(
        "UPDATE federation_keys SET trust_type = ?2, trust_relationship = ?3, trust_domains = ?4, trusted_by = ?5, "
        "trusted_at = ?6, expires_at = ?7 WHERE key_id = ?1"));
    DADUR_TRY_VOID(bind_all(stmt, row));
    DADUR_TRY(stmt.step());
    return conn.changes();
  });
  if (!changed) return std::unexpected(federation::backend(fmt::format("grant_trust UPDATE: {}", changed.error().message)));
  if (*changed == 0) {
    return std::unexpected(federation::invalid_argument(
        fmt::format("federation_keys row {} does not exist \u2014 call put_public_key first", grant.key)));
  }
  return {};
}

federation::Result<void> SqliteFederationDirectory::revoke_trust(std::string_view key, std::string_view revoked_by) const {
  if (key.empty()) return std::unexpected(federation::invalid_argument("key must be non-empty"));
  if (revoked_by.empty()) return std::unexpected(federation::invalid_argument("revoked_by must be non-empty"));
  const std::string now = sqlite_time_text(rfc3339::Instant::now());
  auto done = backend_->with_connection([&](Connection& conn) -> Read<void> {
    auto stmt = DADUR_TRY(conn.prepare(
        "UPDATE federation_keys SET expires_at = ?2 WHERE key_id = ?1 AND trusted_by IS NOT NULL "
        "AND (expires_at IS NULL OR julianday(expires_at) > julianday(?2))"));
    const Value params[] = {std::string(key), now};
    DADUR_TRY_VOID(bind_all(stmt, params));
    DADUR_TRY(stmt.step());
    return {};
  });
  if (!done) return std::unexpected(federation::backend(fmt::format("revoke_trust: {}", done.error().message)));
  return {};
}

federation::Result<std::optional<TrustRow>> SqliteFederationDirectory::lookup_trust(std::string_view key) const {
  auto row = backend_->with_connection([&](Connection& conn) -> Read<std::optional<TrustRow>> {
    auto stmt = DADUR_TRY(conn.prepare(
        fmt::format("SELECT {} FROM federation_keys WHERE key_id = ?1 AND trusted_by IS NOT NULL", TRUST_COLUMNS)));
    DADUR_TRY_VOID(stmt.bind(1, key));
    if (!DADUR_TRY(stmt.step())) return std::nullopt;
    return DADUR_TRY(sqlite_row_to_trust_row(stmt));
  });
  if (!row) return std::unexpected(federation::backend(fmt::format("lookup_trust: {}", row.error().message)));
  return std::move(*row);
}

federation::Result<std::vector<TrustRow>> SqliteFederationDirectory::list_trusted_keys(federation::TrustFilter filter) const {
  std::vector<std::string> clauses{"trusted_by IS NOT NULL"};
  std::vector<Value> params;
  if (!filter.include_expired) {
    params.emplace_back(sqlite_time_text(rfc3339::Instant::now()));
    clauses.push_back(fmt::format("(expires_at IS NULL OR julianday(expires_at) > julianday(?{}))", params.size()));
  }
  if (filter.trust_type) {
    params.emplace_back(std::string(types::to_string(*filter.trust_type)));
    clauses.push_back(fmt::format("trust_type = ?{}", params.size()));
  }
  if (filter.trust_relationship) {
    params.emplace_back(std::string(types::to_string(*filter.trust_relationship)));
    clauses.push_back(fmt::format("trust_relationship = ?{}", params.size()));
  }
  const std::string sql = fmt::format("SELECT {} FROM federation_keys WHERE {} ORDER BY trusted_at DESC, key_id DESC",
                                      TRUST_COLUMNS, fmt::join(clauses, " AND "));
  auto rows = backend_->with_connection([&](Connection& conn) -> Read<std::vector<TrustRow>> {
    auto stmt = DADUR_TRY(conn.prepare(sql));
    DADUR_TRY_VOID(bind_all(stmt, params));
    std::vector<TrustRow> out;
    while (DADUR_TRY(stmt.step())) out.push_back(DADUR_TRY(sqlite_row_to_trust_row(stmt)));
    return out;
  });
  if (!rows) return std::unexpected(federation::backend(fmt::format("list_trusted_keys: {}", rows.error().message)));
  if (!filter.domain) return std::move(*rows);
  std::vector<TrustRow> matching;
  for (auto& r : *rows) {
    if (!r.trust_domains) continue;
    for (const auto& d : *r.trust_domains) {
      if (d == *filter.domain) {
        matching.push_back(std::move(r));
        break;
      }
    }
  }
  return matching;
}

}  // namespace dadur_persist::store::sqlite
