// The PostgreSQL directory's reads of the families and communities an identity belongs to.
#include <fmt/format.h>

#include "base/src/json/record.hpp"
#include "base/src/result.hpp"
#include "persist/store/directory_reads.hpp"
#include "persist/store/postgres/federation_directory.hpp"
#include "persist/store/postgres/row_ext.hpp"

namespace dadur_persist::store::postgres {

namespace {

namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;
using federation::Community;
using federation::Family;

auto as_backend = [](std::string text) { return federation::backend(std::move(text)); };

template <class T>
federation::Result<T> col(const Row& row, const Column& column) {
  return safe_get_with<T>(row, column, as_backend);
}

template <class Member>
federation::Result<std::vector<Member>> roster(const Row& row) {
  const json::Value value = DADUR_TRY(col<json::Value>(row, "members"));
  if (!value.is_array()) {
    return std::unexpected(federation::backend(
        fmt::format("members deserialize: invalid type: {}, expected a sequence", json::to_string(value.kind()))));
  }
  auto members = json::from_value<std::vector<Member>>(value);
  if (!members) return std::unexpected(federation::backend("members deserialize: " + members.error().to_string()));
  return std::move(*members);
}

// Every group whose roster (a JSONB array) contains a member object with the identity's key_id.
template <class T, class Decode>
federation::Result<std::vector<T>> list_for_member(const PooledClient& client, std::string_view sql,
                                                   std::string_view member, std::string_view label, Decode decode) {
  auto rows = client->query(sql, {Param::jsonb(directory_reads::membership_probe(member))});
  if (!rows) return std::unexpected(federation::backend(fmt::format("{}: {}", label, rows.error().message)));
  std::vector<T> out;
  out.reserve(rows->size());
  for (int i = 0; i < rows->size(); ++i) out.push_back(DADUR_TRY(decode(rows->row(i))));
  return out;
}

}  // namespace

federation::Result<Family> pg_row_to_family(const Row& row) {
  Family f;
  f.members = DADUR_TRY(roster<federation::types::FamilyMember>(row));
  f.family_key_id = DADUR_TRY(col<std::string>(row, "family_key_id"));
  f.family_name = DADUR_TRY(col<std::string>(row, "family_name"));
  f.founded_at = DADUR_TRY(col<rfc3339::Instant>(row, "founded_at"));
  f.consensus_protocol = DADUR_TRY(col<std::string>(row, "consensus_protocol"));
  f.consensus_protocol_entrenched = DADUR_TRY(col<bool>(row, "consensus_protocol_entrenched"));
  f.persist_row_hash = DADUR_TRY(col<std::string>(row, "persist_row_hash"));
  return f;
}

federation::Result<Community> pg_row_to_community(const Row& row) {
  Community g;
  g.members = DADUR_TRY(roster<federation::types::CommunityMember>(row));
  g.policy_blob = DADUR_TRY(col<std::optional<json::Value>>(row, "policy_blob"));
  g.community_key_id = DADUR_TRY(col<std::string>(row, "community_key_id"));
  g.community_name = DADUR_TRY(col<std::string>(row, "community_name"));
  g.founded_at = DADUR_TRY(col<rfc3339::Instant>(row, "founded_at"));
  g.consensus_protocol = DADUR_TRY(col<std::string>(row, "consensus_protocol"));
  g.persist_row_hash = DADUR_TRY(col<std::string>(row, "persist_row_hash"));
  return g;
}

namespace {

constexpr std::string_view FAMILY_COLUMNS =
    "g.family_key_id, g.family_name, g.members, g.founded_at, g.consensus_protocol, g.consensus_protocol_entrenched, "
    "g.persist_row_hash";
constexpr std::string_view COMMUNITY_COLUMNS =
    "g.community_key_id, g.community_name, g.members, g.founded_at, g.consensus_protocol, g.policy_blob, "
    "g.persist_row_hash";

// The groups of one kind whose roster contains the probe $1 (a member object with the identity's
// key_id). The active form also leaves out a group from which a removal of that identity is in
// force (effective_at not later than now), as the ingest group lookups do; the identity is the
// key_id of the probe's one member, so the statement binds the probe alone.
std::string member_groups_sql(const directory_reads::GroupKind& kind, std::string_view columns, bool active) {
  std::string sql = fmt::format("SELECT {} FROM zuzadezuz.{} g WHERE g.members @> $1", columns, kind.table);
  if (active) {
    sql += fmt::format(
        " AND NOT EXISTS (SELECT 1 FROM zuzadezuz.{1} r WHERE r.{0} = g.{0} AND r.removed_identity_key_id = "
        "($1::jsonb -> 0 ->> 'key_id') AND r.effective_at <= NOW())",
        kind.key_column, kind.revocations);
  }
  return sql + fmt::format(" ORDER BY g.{} ASC", kind.key_column);
}

}  // namespace

federation::Result<std::vector<Family>> PostgresFederationDirectory::list_families_for_member(
    std::string_view member_identity_key_id) const {
  auto client = DADUR_TRY(this->client());
  return list_for_member<Family>(client, member_groups_sql(directory_reads::FAMILIES, FAMILY_COLUMNS, false),
                                 member_identity_key_id, "list_families_for_member", pg_row_to_family);
}

federation::Result<std::vector<Community>> PostgresFederationDirectory::list_communities_for_member(
    std::string_view member_identity_key_id) const {
  auto client = DADUR_TRY(this->client());
  return list_for_member<Community>(client, member_groups_sql(directory_reads::COMMUNITIES, COMMUNITY_COLUMNS, false),
                                    member_identity_key_id, "list_communities_for_member", pg_row_to_community);
}

federation::Result<std::vector<Family>> PostgresFederationDirectory::list_families_for_member_active(
    std::string_view member_identity_key_id) const {
  auto client = DADUR_TRY(this->client());
  return list_for_member<Family>(client, member_groups_sql(directory_reads::FAMILIES, FAMILY_COLUMNS, true),
                                 member_identity_key_id, "list_families_for_member_active", pg_row_to_family);
}

federation::Result<std::vector<Community>> PostgresFederationDirectory::list_communities_for_member_active(
    std::string_view member_identity_key_id) const {
  auto client = DADUR_TRY(this->client());
  return list_for_member<Community>(client, member_groups_sql(directory_reads::COMMUNITIES, COMMUNITY_COLUMNS, true),
                                    member_identity_key_id, "list_communities_for_member_active", pg_row_to_community);
}

federation::Result<std::optional<Community>> PostgresFederationDirectory::lookup_community(
    std::string_view community_key_id) const {
  auto client = DADUR_TRY(this->client());
  auto rows = client->query(
      "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
      "persist_row_hash FROM zuzadezuz.federation_communities WHERE community_key_id = $1",
      {Param::text(community_key_id)});
  if (!rows) return std::unexpected(federation::backend("lookup_community: " + rows.error().message));
  if (rows->empty()) return std::optional<Community>{};
  return std::optional(DADUR_TRY(pg_row_to_community(rows->row(0))));
}

}  // namespace dadur_persist::store::postgres
