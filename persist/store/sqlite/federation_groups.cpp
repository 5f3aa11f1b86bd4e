// The SQLite directory's reads of the families and communities an identity belongs to.
#include <fmt/format.h>

#include "base/src/json/record.hpp"
#include "persist/store/directory_reads.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/store/sqlite/federation_rows.hpp"
#include "persist/store/sqlite/list_rows.hpp"

namespace dadur_persist::store::sqlite {

namespace {

namespace json = dadur_base::json;
using federation::Community;
using federation::Family;
using federation_rows::Columns;
using federation_rows::Read;

// Positions in the select lists below; a roster or policy that does not read is reported at them.
constexpr int MEMBERS_INDEX = 2;
constexpr int POLICY_BLOB_INDEX = 5;

template <class Member>
Read<std::vector<Member>> roster(const Columns& c) {
  const std::string text = DADUR_TRY(c.text("members"));
  auto members = json::from_text<std::vector<Member>>(text);
  if (!members) return std::unexpected(conversion_failure(MEMBERS_INDEX, Storage::Text, members.error().to_string()));
  return std::move(*members);
}

}  // namespace

std::expected<Family, SqliteError> sqlite_row_to_family(const Statement& row) {
  const Columns c(row);
  Family f;
  f.members = DADUR_TRY(roster<federation::types::FamilyMember>(c));
  f.founded_at = DADUR_TRY(c.time("founded_at"));
  f.consensus_protocol_entrenched = DADUR_TRY(c.integer("consensus_protocol_entrenched")) != 0;
  f.family_key_id = DADUR_TRY(c.text("family_key_id"));
  f.family_name = DADUR_TRY(c.text("family_name"));
  f.consensus_protocol = DADUR_TRY(c.text("consensus_protocol"));
  f.persist_row_hash = DADUR_TRY(c.text("persist_row_hash"));
  return f;
}

std::expected<Community, SqliteError> sqlite_row_to_community(const Statement& row) {
  const Columns c(row);
  Community g;
  g.members = DADUR_TRY(roster<federation::types::CommunityMember>(c));
  if (auto policy = DADUR_TRY(c.opt_text("policy_blob"))) {
    g.policy_blob = DADUR_TRY(c.parse_json(POLICY_BLOB_INDEX, *policy));
  }
  g.founded_at = DADUR_TRY(c.time("founded_at"));
  g.community_key_id = DADUR_TRY(c.text("community_key_id"));
  g.community_name = DADUR_TRY(c.text("community_name"));
  g.consensus_protocol = DADUR_TRY(c.text("consensus_protocol"));
  g.persist_row_hash = DADUR_TRY(c.text("persist_row_hash"));
  return g;
}

namespace {

constexpr std::string_view FAMILY_COLUMNS =
    "family_key_id, family_name, members, founded_at, consensus_protocol, consensus_protocol_entrenched, "
    "persist_row_hash";
constexpr std::string_view COMMUNITY_COLUMNS =
    "community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, persist_row_hash";

// The groups of one kind whose roster holds ?1: one of its member objects has that key_id,
// compared exactly. The active form also leaves out a group from which a removal of ?1 is in
// force (its effective_at not later than now; a text that does not read as a date-time counts as
// in force), as the ingest group lookups do.
std::string member_groups_sql(const directory_reads::GroupKind& kind, std::string_view columns, bool active) {
  std::string sql = fmt::format(
      "SELECT {1} FROM {0} WHERE EXISTS ( SELECT 1 FROM json_each({0}.members) WHERE json_extract(value, '$.key_id') = "
      "?1 )",
      kind.table, columns);
  if (active) {
    sql += fmt::format(
        " AND NOT EXISTS (SELECT 1 FROM {2} r WHERE r.{1} = {0}.{1} AND r.removed_identity_key_id = ?1 AND "
        "COALESCE(julianday(r.effective_at) > julianday('now'), 0) = 0)",
        kind.table, kind.key_column, kind.revocations);
  }
  return sql + fmt::format(" ORDER BY {} ASC", kind.key_column);
}

}  // namespace

federation::Result<std::vector<Family>> SqliteFederationDirectory::list_families_for_member(
    std::string_view member_identity_key_id) const {
  return list_rows<Family>(*backend_, member_groups_sql(directory_reads::FAMILIES, FAMILY_COLUMNS, false),
                           member_identity_key_id, "list_families_for_member", sqlite_row_to_family);
}

federation::Result<std::vector<Community>> SqliteFederationDirectory::list_communities_for_member(
    std::string_view member_identity_key_id) const {
  return list_rows<Community>(*backend_, member_groups_sql(directory_reads::COMMUNITIES, COMMUNITY_COLUMNS, false),
                              member_identity_key_id, "list_communities_for_member", sqlite_row_to_community);
}

federation::Result<std::vector<Family>> SqliteFederationDirectory::list_families_for_member_active(
    std::string_view member_identity_key_id) const {
  return list_rows<Family>(*backend_, member_groups_sql(directory_reads::FAMILIES, FAMILY_COLUMNS, true),
                           member_identity_key_id, "list_families_for_member_active", sqlite_row_to_family);
}

federation::Result<std::vector<Community>> SqliteFederationDirectory::list_communities_for_member_active(
    std::string_view member_identity_key_id) const {
  return list_rows<Community>(*backend_, member_groups_sql(directory_reads::COMMUNITIES, COMMUNITY_COLUMNS, true),
                              member_identity_key_id, "list_communities_for_member_active", sqlite_row_to_community);
}

federation::Result<std::optional<Community>> SqliteFederationDirectory::lookup_community(
    std::string_view community_key_id) const {
  auto rows = DADUR_TRY(list_rows<Community>(
      *backend_,
      "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
      "persist_row_hash FROM federation_communities WHERE community_key_id = ?1",
      community_key_id, "lookup_community", sqlite_row_to_community));
  if (rows.empty()) return std::optional<Community>{};
  return std::optional(std::move(rows.front()));
}

}  // namespace dadur_persist::store::sqlite
