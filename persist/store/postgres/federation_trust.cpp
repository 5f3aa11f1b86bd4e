// The PostgreSQL directory's trust grants: the trust columns of zuzadezuz.federation_keys.
#include <fmt/format.h>

#include "base/src/result.hpp"
#include "persist/federation/admission.hpp"
#include "persist/store/postgres/federation_directory.hpp"
#include "persist/store/postgres/row_ext.hpp"

namespace dadur_persist::store::postgres {

namespace {

namespace rfc3339 = dadur_base::rfc3339;
namespace types = federation::types;
using federation::TrustRow;

constexpr std::string_view TRUST_COLUMNS =
    "key_id, trust_type, trust_relationship, trust_domains, trusted_by, trusted_at, expires_at";

auto as_backend = [](std::string text) { return federation::backend(std::move(text)); };

template <class T>
federation::Result<T> col(const Row& row, const Column& column) {
  return safe_get_with<T>(row, column, as_backend);
}

}  // namespace

federation::Result<TrustRow> pg_row_to_trust_row(const Row& row) {
  TrustRow t;
  const std::string type = DADUR_TRY(col<std::string>(row, "trust_type"));
  const std::string relationship = DADUR_TRY(col<std::string>(row, "trust_relationship"));
  const auto parsed_type = types::parse_trust_type(type);
  if (!parsed_type) return std::unexpected(federation::backend(fmt::format("unknown trust_type: {}", type)));
  const auto parsed_relationship = types::parse_trust_relationship(relationship);
  if (!parsed_relationship) {
    return std::unexpected(federation::backend(fmt::format("unknown trust_relationship: {}", relationship)));
  }
  t.trust_type = *parsed_type;
  t.trust_relationship = *parsed_relationship;
  auto trusted_by = DADUR_TRY(col<std::optional<std::string>>(row, "trusted_by"));
  if (!trusted_by) {
    return std::unexpected(
        federation::backend("pg_row_to_trust_row: trusted_by IS NULL \u2014 filter contract violated"));
  }
  t.trusted_by = std::move(*trusted_by);
  t.key = DADUR_TRY(col<std::string>(row, "key_id"));
  t.trust_domains = DADUR_TRY(col<std::optional<std::vector<std::string>>>(row, "trust_domains"));
  t.trusted_at = DADUR_TRY(col<rfc3339::Instant>(row, "trusted_at"));
  t.expires_at = DADUR_TRY(col<std::optional<rfc3339::Instant>>(row, "expires_at"));
  return t;
}

federation::Result<void> PostgresFederationDirectory::grant_trust(federation::TrustGrant grant) const {
  DADUR_TRY_VOID(federation::admission::validate_trust_grant(grant));
  auto client = DADUR_TRY(this->client());
  const Param params[] = {
      Param::text(grant.key),
      Param::text(types::to_string(grant.trust_type)),
      Param::text(types::to_string(grant.trust_relationship)),
      grant.trust_domains ? Param::text_array(*grant.trust_domains) : Param::null(oid::TEXT_ARRAY),
      Param::text(grant.trusted_by),
      grant.expires_at ? Param::timestamptz(*grant.expires_at) : Param::null(oid::TIMESTAMPTZ),
  };
  auto changed = client->execute(
      "UPDATE zuzadezuz.federation_keys SET trust_type = $2, trust_relationship = $3, trust_domains = $4, "
      "trusted_by = $5, trusted_at = NOW(), expires_at = $6 WHERE key_id = $1",
      params);
  if (!changed) {
    const std::string& text = changed.error().message;
    if (text.find("federation_keys_no_self_trust") != std::string::npos ||
        text.find("federation_keys_registry_requires_domains") != std::string::npos ||
        text.find("violates check constraint") != std::string::npos) {
      return std::unexpected(federation::invalid_argument(fmt::format("trust column CHECK violated: {}", text)));
    }
    return std::unexpected(federation::backend(fmt::format("grant_trust UPDATE: {}", text)));
  }
  if (*changed == 0) {
    return std::unexpected(federation::invalid_argument(
        fmt::format("federation_keys row {} does not exist \u2014 call put_public_key first", grant.key)));
  }
  return {};
}

federation::Result<void> PostgresFederationDirectory::revoke_trust(std::string_view key, std::string_view revoked_by) const {
  if (key.empty()) return std::unexpected(federation::invalid_argument("key must be non-empty"));
  if (revoked_by.empty()) return std::unexpected(federation::invalid_argument("revoked_by must be non-empty"));
  auto client = DADUR_TRY(this->client());
  auto done = client->execute(
      "UPDATE zuzadezuz.federation_keys SET expires_at = NOW() WHERE key_id = $1 AND trusted_by IS NOT NULL "
      "AND (expires_at IS NULL OR expires_at > NOW())",
      {Param::text(key)});
  if (!done) return std::unexpected(federation::backend(fmt::format("revoke_trust: {}", done.error().message)));
  return {};
}

federation::Result<std::optional<TrustRow>> PostgresFederationDirectory::lookup_trust(std::string_view key) const {
  auto client = DADUR_TRY(this->client());
  auto rows = client->query(
      fmt::format("SELECT {} FROM zuzadezuz.federation_keys WHERE key_id = $1 AND trusted_by IS NOT NULL", TRUST_COLUMNS),
      {Param::text(key)});
  if (!rows) return std::unexpected(federation::backend(fmt::format("lookup_trust: {}", rows.error().message)));
  if (rows->empty()) return std::nullopt;
  return DADUR_TRY(pg_row_to_trust_row(rows->row(0)));
}

federation::Result<std::vector<TrustRow>> PostgresFederationDirectory::list_trusted_keys(federation::TrustFilter filter) const {
  std::vector<std::string> clauses{"trusted_by IS NOT NULL"};
  std::vector<Param> params;
  if (!filter.include_expired) clauses.emplace_back("(expires_at IS NULL OR expires_at > NOW())");
  if (filter.trust_type) {
    params.push_back(Param::text(types::to_string(*filter.trust_type)));
    clauses.push_back(fmt::format("trust_type = ${}", params.size()));
  }
  if (filter.trust_relationship) {
    params.push_back(Param::text(types::to_string(*filter.trust_relationship)));
    clauses.push_back(fmt::format("trust_relationship = ${}", params.size()));
  }
  if (filter.domain) {
    params.push_back(Param::text(*filter.domain));
    clauses.push_back(fmt::format("${} = ANY(trust_domains)", params.size()));
  }
  auto client = DADUR_TRY(this->client());
  auto rows = client->query(fmt::format("SELECT {} FROM zuzadezuz.federation_keys WHERE {} ORDER BY trusted_at DESC, "
                                        "key_id DESC",
                                        TRUST_COLUMNS, fmt::join(clauses, " AND ")),
                            params);
  if (!rows) return std::unexpected(federation::backend(fmt::format("list_trusted_keys: {}", rows.error().message)));
  std::vector<TrustRow> out;
  for (int i = 0; i < rows->size(); ++i) out.push_back(DADUR_TRY(pg_row_to_trust_row(rows->row(i))));
  return out;
}

}  // namespace dadur_persist::store::postgres
