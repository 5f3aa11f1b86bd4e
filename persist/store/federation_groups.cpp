#include "persist/store/federation_groups.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"
#include "base/src/json/record.hpp"
#include "base/src/json/write.hpp"
#include "persist/federation/community_admission.hpp"
#include "persist/federation/consensus_protocol.hpp"
#include "persist/federation/location.hpp"
#include "persist/store/directory_reads.hpp"
#include "persist/store/federation_group_records.hpp"

namespace dadur_persist::store::group_rows {

namespace {

using namespace dialect_rows;  // NOLINT: the statement interface this file is written in
using federation::Error;
namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;
namespace types = federation::types;
using Instant = rfc3339::Instant;



template <class Member>
Result<std::vector<Member>> read_roster(const std::optional<std::string>& text) {
  if (!text) return std::unexpected(Error::backend("members deserialize: NULL"));
  auto members = json::from_text<std::vector<Member>>(*text);
  if (!members) return std::unexpected(Error::backend("members deserialize: " + members.error().to_string()));
  return std::move(*members);
}

// A failed insert of a directory record: a foreign-key refusal is the caller's error.
Error insert_failure(std::string_view label, const DbError& e) {
  if (e.foreign_key) return Error::invalid_argument(fmt::format("FK constraint violated on {} insert: {}", label, e.message));
  return Error::backend(fmt::format("insert {}: {}", label, e.message));
}

// Runs `work()` between BEGIN and COMMIT on `db`, rolling back on any failure.
template <class T, class F>
Result<T> transaction(Db& db, std::string_view begin_label, std::string_view commit_label, F work) {
  if (auto b = db.begin(); !b) return std::unexpected(db_backend(begin_label, b.error()));
  auto result = work();
  if (!result) {
    db.rollback();
    return result;
  }
  if (auto c = db.commit(); !c) {
    db.rollback();
    return std::unexpected(db_backend(commit_label, c.error()));
  }
  return result;
}

// ---- the two group kinds -----------------------------------------------------------------------

// What differs between families and communities: names, the sixth column (the entrenched flag
// or the policy) and the texts of the operations.
template <class Rec>
struct Kind;

template <>
struct Kind<Family> {
  using Member = FamilyMember;
  static constexpr Cohort cohort = Cohort::Family;
  static constexpr std::string_view label = "family";
  static constexpr std::string_view table = "zuzadezuz.federation_families";
  static constexpr std::string_view key_column = "family_key_id";
  static constexpr std::string_view name_column = "family_name";
  static constexpr std::string_view sixth = "consensus_protocol_entrenched";
  static constexpr std::string_view revocations = "zuzadezuz.federation_family_membership_revocations";
  static constexpr std::string_view lookup_op = "lookup_family";
  static constexpr std::string_view add_op = "add_family_member";
  static constexpr std::string_view list_op = "list_families_for_member";
  static std::string sixth_column(bool pg, std::string_view alias) {
    return pg ? fmt::format("CASE WHEN {}consensus_protocol_entrenched THEN '1' ELSE '0' END", alias)
              : fmt::format("{}consensus_protocol_entrenched", alias);
  }
  static Param sixth_param(const Family& f) { return Param::of_bool(f.consensus_protocol_entrenched); }
  static Result<void> read_sixth(Family& f, const std::optional<std::string>& text) {
    f.consensus_protocol_entrenched = DADUR_TRY(int_column(text, "consensus_protocol_entrenched")) != 0;
    return {};
  }
  static std::string& key(Family& f) { return f.family_key_id; }
  static std::string& name(Family& f) { return f.family_name; }
};

template <>
struct Kind<Community> {
  using Member = CommunityMember;
  static constexpr Cohort cohort = Cohort::Community;
  static constexpr std::string_view label = "community";
  static constexpr std::string_view table = "zuzadezuz.federation_communities";
  static constexpr std::string_view key_column = "community_key_id";
  static constexpr std::string_view name_column = "community_name";
  static constexpr std::string_view sixth = "policy_blob";
  static constexpr std::string_view revocations = "zuzadezuz.federation_community_membership_revocations";
  static constexpr std::string_view lookup_op = "lookup_community";
  static constexpr std::string_view add_op = "add_community_member";
  static constexpr std::string_view list_op = "list_communities_for_member";
  static std::string sixth_column(bool pg, std::string_view alias) {
    return json_column(pg, fmt::format("{}policy_blob", alias));
  }
  static Param sixth_param(const Community& c) {
    return c.policy_blob ? Param::of_json(json::to_text(*c.policy_blob)) : Param::null_of(Param::Kind::Json);
  }
  static Result<void> read_sixth(Community& c, const std::optional<std::string>& text) {
    if (text) c.policy_blob = DADUR_TRY(read_json(text, "policy_blob"));
    return {};
  }
  static std::string& key(Community& c) { return c.community_key_id; }
  static std::string& name(Community& c) { return c.community_name; }
};

// The record's seven columns, of the table aliased `alias` ("g." or nothing).
template <class Rec>
std::string columns(bool pg, std::string_view alias = "") {
  using K = Kind<Rec>;
  return fmt::format("{0}{1}, {0}{2}, {3}, {4}, {0}consensus_protocol, {5}, {0}persist_row_hash", alias, K::key_column,
                     K::name_column, json_column(pg, fmt::format("{}members", alias)),
                     time_column(pg, fmt::format("{}founded_at", alias)), K::sixth_column(pg, alias));
}

// The record of the seven columns from position `at` on.
template <class Rec>
Result<Rec> read_group(const TextRow& r, std::size_t at = 0) {
  using K = Kind<Rec>;
  Rec g;
  g.members = DADUR_TRY(read_roster<typename K::Member>(r[at + 2]));
  K::key(g) = text_of(r, at);
  K::name(g) = text_of(r, at + 1);
  g.founded_at = DADUR_TRY(read_time(r[at + 3], "founded_at"));
  g.consensus_protocol = text_of(r, at + 4);
  DADUR_TRY_VOID(K::read_sixth(g, r[at + 5]));
  g.persist_row_hash = text_of(r, at + 6);
  return g;
}

template <class Rec>
Result<std::vector<Rec>> read_groups(const std::vector<TextRow>& rows) {
  std::vector<Rec> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(DADUR_TRY(read_group<Rec>(row)));
  return out;
}

template <class Rec>
Result<std::optional<Rec>> lookup_on(Db& db, std::string_view key) {
  using K = Kind<Rec>;
  auto rows = db.query(fmt::format("SELECT {} FROM {} WHERE {} = $1", columns<Rec>(db.postgres()), K::table, K::key_column),
                       {Param::of_text(std::string(key))});
  if (!rows) return std::unexpected(db_backend(K::lookup_op, rows.error()));
  if (rows->empty()) return std::optional<Rec>{};
  return std::optional(DADUR_TRY(read_group<Rec>(rows->front())));
}

template <class Rec>
Result<void> put_group(BackendRef backend, Rec record) {
  using K = Kind<Rec>;
  record.persist_row_hash = DADUR_TRY(types::compute_persist_row_hash(record));
  const std::string members = json::to_text(record.members);
  return with_db<void>(backend, [&](Db& db) -> Result<void> {
    auto done = db.execute(
        fmt::format("INSERT INTO {} ({}, {}, members, founded_at, consensus_protocol, {}, persist_row_hash) VALUES ($1, "
                    "$2, $3, $4, $5, $6, $7)",
                    K::table, K::key_column, K::name_column, K::sixth),
        {Param::of_text(K::key(record)), Param::of_text(K::name(record)), Param::of_json(members),
         Param::of_time(record.founded_at), Param::of_text(record.consensus_protocol), K::sixth_param(record),
         Param::of_text(record.persist_row_hash)});
    if (!done) return std::unexpected(insert_failure(K::label, done.error()));
    return {};
  });
}

template <class Rec>
bool on_roster(const Rec& group, std::string_view key_id) {
  return std::ranges::any_of(group.members, [&](const auto& m) { return m.key_id == key_id; });
}

Error unknown_group(std::string_view add_op, std::string_view key_column, std::string_view key) {
  return Error::invalid_argument(fmt::format("{} names unknown {} {}", add_op, key_column, dadur_base::debug_quote(key)));
}

// Appends `member` to the roster read on this connection, guarded by the row hash that was read
// (on SQLite the connection stays locked from the read through the update).
template <class Rec>
Result<bool> append_member(BackendRef backend, std::string_view key, typename Kind<Rec>::Member member) {
  using K = Kind<Rec>;
  return with_db<bool>(backend, [&](Db& db) -> Result<bool> {
    auto group = DADUR_TRY(lookup_on<Rec>(db, key));
    if (!group) return std::unexpected(unknown_group(K::add_op, K::key_column, key));
    if (on_roster(*group, member.key_id)) return false;
    const std::string read_hash = group->persist_row_hash;
    group->members.push_back(std::move(member));
    group->persist_row_hash = DADUR_TRY(types::compute_persist_row_hash(*group));
    auto changed = db.execute(
        fmt::format("UPDATE {} SET members = $2, persist_row_hash = $3 WHERE {} = $1 AND persist_row_hash = $4", K::table,
                    K::key_column),
        {Param::of_text(std::string(key)), Param::of_json(json::to_text(group->members)),
         Param::of_text(group->persist_row_hash), Param::of_text(read_hash)});
    if (!changed) return std::unexpected(db_backend(K::add_op, changed.error()));
    if (*changed == 0) {
      return std::unexpected(Error::backend(fmt::format(
          "{} on {} lost a concurrent update (roster changed under the read); retry", K::add_op, dadur_base::debug_quote(key))));
    }
    return true;
  });
}

// The groups whose roster holds an entry with this key_id. SQLite has no index on rosters: a text
// search for the key's JSON string ($2) passes over the rosters that cannot hold it before any is
// parsed (the stored rosters are written as compact JSON without needless escapes).
template <class Rec>
std::string member_groups_sql(bool pg, std::string_view selected) {
  using K = Kind<Rec>;
  return pg ? fmt::format("SELECT {} FROM {} g WHERE g.members @> $1 ORDER BY g.{} ASC", selected, K::table, K::key_column)
            : fmt::format(
                  "SELECT {} FROM {} g WHERE instr(g.members, $2) > 0 AND EXISTS ( SELECT 1 FROM json_each(g.members) "
                  "WHERE json_extract(value, '$.key_id') = $1 ) ORDER BY g.{} ASC",
                  selected, K::table, K::key_column);
}

std::vector<Param> member_params(bool pg, std::string_view member) {
  if (!pg) return {Param::of_text(std::string(member)), Param::of_text(json::to_text(json::Value(member)))};
  return {Param::of_json(directory_reads::membership_probe(member))};
}

// On SQLite `read_connection` runs the read on the read connection (it does not queue behind
// batch writes); PostgreSQL has one pool for both.
template <class T, class F>
Result<T> with_db_for(BackendRef backend, bool read_connection, F work) {
  return read_connection ? with_read_db<T>(backend, std::move(work)) : with_db<T>(backend, std::move(work));
}

template <class Rec>
Result<std::vector<Rec>> list_for_member(BackendRef backend, std::string_view member) {
  using K = Kind<Rec>;
  return with_db<std::vector<Rec>>(backend, [&](Db& db) -> Result<std::vector<Rec>> {
    auto rows = db.query(member_groups_sql<Rec>(db.postgres(), columns<Rec>(db.postgres(), "g.")),
                         member_params(db.postgres(), member));
    if (!rows) return std::unexpected(db_backend(K::list_op, rows.error()));
    return read_groups<Rec>(*rows);
  });
}

// ---- versions ------------------------------------------------------------------------------------

template <class Rec>
std::string live_version_sql(bool pg) {
  using K = Kind<Rec>;
  return fmt::format("SELECT CAST(version AS TEXT), {} FROM {} WHERE {} = $1", columns<Rec>(pg), K::table, K::key_column);
}

template <class Rec>
Result<std::uint32_t> supersede(BackendRef backend, const FederationDirectory& directory, json::Value new_row,
                                std::optional<json::Value> authorization, std::optional<std::string> expected_prior_hash) {
  using K = Kind<Rec>;
  const Instant superseded_at = Instant::now();
  auto decoded = json::from_value<Rec>(new_row);
  if (!decoded) {
    return std::unexpected(Error::invalid_argument(
        fmt::format("supersede {} snapshot decode: {}", K::label, decoded.error().to_string())));
  }
  Rec record = std::move(*decoded);
  if constexpr (std::is_same_v<Rec, Community>) {
    DADUR_TRY_VOID(federation::community_admission::check_community_admission(directory, record));
  }
  record.persist_row_hash = DADUR_TRY(types::compute_persist_row_hash(record));
  const std::string members = json::to_text(record.members);
  const std::string key = K::key(record);
  return with_db<std::uint32_t>(backend, [&](Db& db) -> Result<std::uint32_t> {
    return transaction<std::uint32_t>(db, "begin tx", "commit", [&]() -> Result<std::uint32_t> {
      // A checked supersession on PostgreSQL locks the live row, so a second one waits and then
      // reads the row the first one left (SQLite's transaction holds the write lock from its
      // start).
      auto rows = db.query(live_version_sql<Rec>(db.postgres()) + (db.postgres() && expected_prior_hash ? " FOR UPDATE" : ""),
                           {Param::of_text(key)});
      if (!rows) return std::unexpected(db_backend(fmt::format("supersede read prior {}", K::label), rows.error()));
      if (rows->empty()) {
        return std::unexpected(Error::invalid_argument(fmt::format("supersede: unknown {} group {} (nothing to supersede)",
                                                                   K::label, dadur_base::debug_quote(key))));
      }
      const std::int64_t prior_version = DADUR_TRY(int_column(rows->front()[0], "version"));
      if (prior_version < 0 || prior_version >= std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(Error::backend(fmt::format("supersede: stored version {} has no successor", prior_version)));
      }
      const Rec prior = DADUR_TRY(read_group<Rec>(rows->front(), 1));
      if (expected_prior_hash && prior.persist_row_hash != *expected_prior_hash) {
        return std::unexpected(Error::conflict(
            fmt::format("supersede: {} group {} changed after the quorum check read it (version {} is live); "
                        "rebuild the change against the current group",
                        K::label, dadur_base::debug_quote(key), prior_version)));
      }
      auto inserted = db.execute(
          fmt::format("INSERT INTO zuzadezuz.federation_group_versions (cohort, group_key_id, version, snapshot, "
                      "change_authorization, superseded_at, persist_row_hash) VALUES ('{}', $1, $2, $3, $4, $5, $6)",
                      K::label),
          {Param::of_text(key), Param::of_int(prior_version), Param::of_json(json::to_text(prior)),
           authorization ? Param::of_json(json::to_text(*authorization)) : Param::null_of(Param::Kind::Json),
           Param::of_time(superseded_at), Param::of_text(prior.persist_row_hash)});
      if (!inserted) return std::unexpected(db_backend("insert group version", inserted.error()));
      const std::int64_t next = prior_version + 1;
      auto updated = db.execute(
          fmt::format("UPDATE {} SET {} = $2, members = $3, founded_at = $4, consensus_protocol = $5, {} = $6, "
                      "persist_row_hash = $7, version = $8 WHERE {} = $1",
                      K::table, K::name_column, K::sixth, K::key_column),
          {Param::of_text(key), Param::of_text(K::name(record)), Param::of_json(members), Param::of_time(record.founded_at),
           Param::of_text(record.consensus_protocol), K::sixth_param(record), Param::of_text(record.persist_row_hash),
           Param::of_int(next)});
      if (!updated) return std::unexpected(db_backend(fmt::format("update {}", K::label), updated.error()));
      return static_cast<std::uint32_t>(next);
    });
  });
}

template <class Rec>
Result<std::vector<GroupVersion>> versions(BackendRef backend, std::string_view key) {
  using K = Kind<Rec>;
  return with_db<std::vector<GroupVersion>>(backend, [&](Db& db) -> Result<std::vector<GroupVersion>> {
    const bool pg = db.postgres();
    auto history = db.query(fmt::format("SELECT CAST(version AS TEXT), {}, {}, {} FROM zuzadezuz.federation_group_versions "
                                        "WHERE cohort = $1 AND group_key_id = $2 ORDER BY version ASC",
                                        json_column(pg, "snapshot"), json_column(pg, "change_authorization"),
                                        time_column(pg, "superseded_at")),
                            {Param::of_text(std::string(K::label)), Param::of_text(std::string(key))});
    if (!history) return std::unexpected(db_backend("list_group_versions", history.error()));
    std::vector<GroupVersion> out;
    for (const auto& row : *history) {
      GroupVersion v;
      v.cohort = K::cohort;
      v.group_key_id = std::string(key);
      v.version = static_cast<std::uint32_t>(DADUR_TRY(int_column(row[0], "version")));
      v.snapshot = DADUR_TRY(read_json(row[1], "snapshot"));
      if (row[2]) v.authorization = DADUR_TRY(read_json(row[2], "change_authorization"));
      v.superseded_at = DADUR_TRY(read_time(row[3], "superseded_at"));
      out.push_back(std::move(v));
    }
    auto live = db.query(live_version_sql<Rec>(pg), {Param::of_text(std::string(key))});
    if (!live) return std::unexpected(db_backend(fmt::format("list_group_versions live {}", K::label), live.error()));
    if (!live->empty()) {
      GroupVersion v;
      v.cohort = K::cohort;
      v.group_key_id = std::string(key);
      v.version = static_cast<std::uint32_t>(DADUR_TRY(int_column(live->front()[0], "version")));
      v.snapshot = json::to_value(DADUR_TRY(read_group<Rec>(live->front(), 1)));
      v.is_current = true;
      out.push_back(std::move(v));
    }
    std::ranges::stable_sort(out, {}, &GroupVersion::version);
    return out;
  });
}

// ---- membership revocations ----------------------------------------------------------------------

template <class Rev>
struct RevocationKind;

template <>
struct RevocationKind<FamilyMembershipRevocation> {
  static constexpr std::string_view label = "family_membership_revocation";
  static constexpr std::string_view table = "zuzadezuz.federation_family_membership_revocations";
  static constexpr std::string_view key_column = "family_key_id";
  static constexpr std::string_view event_kind = federation::hard_case::FAMILY_MEMBERSHIP_CHANGE;
  static constexpr std::string_view list_op = "list_family_membership_revocations_for";
  static std::string& key(FamilyMembershipRevocation& r) { return r.family_key_id; }
};

template <>
struct RevocationKind<CommunityMembershipRevocation> {
  static constexpr std::string_view label = "community_membership_revocation";
  static constexpr std::string_view table = "zuzadezuz.federation_community_membership_revocations";
  static constexpr std::string_view key_column = "community_key_id";
  static constexpr std::string_view event_kind = federation::hard_case::COMMUNITY_MEMBERSHIP_CHANGE;
  static constexpr std::string_view list_op = "list_community_membership_revocations_for";
  static std::string& key(CommunityMembershipRevocation& r) { return r.community_key_id; }
};

template <class Rev>
std::string revocation_columns(bool pg) {
  return fmt::format("{}, removed_identity_key_id, {}, {}, reason, {}, persist_row_hash", RevocationKind<Rev>::key_column,
                     time_column(pg, "removed_at"), time_column(pg, "effective_at"), json_column(pg, "witness_set"));
}

template <class Rev>
Result<Rev> read_revocation(const TextRow& r) {
  Rev v;
  if (!r[5]) return std::unexpected(Error::backend("witness_set deserialize: NULL"));
  auto witnesses = json::from_text<std::vector<std::string>>(*r[5]);
  if (!witnesses) return std::unexpected(Error::backend("witness_set deserialize: " + witnesses.error().to_string()));
  v.witness_set = std::move(*witnesses);
  RevocationKind<Rev>::key(v) = text_of(r, 0);
  v.removed_identity_key_id = text_of(r, 1);
  v.removed_at = DADUR_TRY(read_time(r[2], "removed_at"));
  v.effective_at = DADUR_TRY(read_time(r[3], "effective_at"));
  v.reason = r[4];
  v.persist_row_hash = text_of(r, 6);
  return v;
}

// The revocation row, its removal event and (for a community) the epoch advance, on one
// transaction of `db`.
template <class Rev>
Result<void> write_revocation(Db& db, Rev& revocation, const federation::hard_case::HardCaseEvent& event) {
  using K = RevocationKind<Rev>;
  auto inserted = db.execute(
      fmt::format("INSERT INTO {} ({}, removed_identity_key_id, removed_at, effective_at, reason, witness_set, "
                  "persist_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7)",
                  K::table, K::key_column),
      {Param::of_text(K::key(revocation)), Param::of_text(revocation.removed_identity_key_id),
       Param::of_time(revocation.removed_at), Param::of_time(revocation.effective_at), Param::of_opt_text(revocation.reason),
       Param::of_json(json::to_text(revocation.witness_set)), Param::of_text(revocation.persist_row_hash)});
  if (!inserted) return std::unexpected(insert_failure(K::label, inserted.error()));
  if (auto recorded = record_rows::insert_hard_case(db, event); !recorded) {
    return std::unexpected(db_backend("record_hard_case", recorded.error()));
  }
  if constexpr (std::is_same_v<Rev, CommunityMembershipRevocation>) {
    // Both forms stamp the database's current time; SQLite's is its own 'YYYY-MM-DD HH:MM:SS.SSS'.
    auto advanced = db.execute(
        db.postgres()
            ? "INSERT INTO zuzadezuz.federation_community_dek_epoch (community_key_id, epoch, rotated_at) VALUES ($1, 1, "
              "NOW()) ON CONFLICT (community_key_id) DO UPDATE SET epoch = "
              "zuzadezuz.federation_community_dek_epoch.epoch + 1, rotated_at = NOW()"
            : "INSERT INTO federation_community_dek_epoch (community_key_id, epoch, rotated_at) VALUES ($1, 1, "
              "strftime('%Y-%m-%d %H:%M:%f', 'now')) ON CONFLICT (community_key_id) DO UPDATE SET epoch = epoch + 1, "
              "rotated_at = strftime('%Y-%m-%d %H:%M:%f', 'now')",
        {Param::of_text(revocation.community_key_id)});
    if (!advanced) return std::unexpected(db_backend("community DEK rotation-on-removal", advanced.error()));
  }
  return {};
}

template <class Rev>
Result<void> put_revocation(BackendRef backend, Rev revocation) {
  using K = RevocationKind<Rev>;
  revocation.persist_row_hash = DADUR_TRY(types::compute_persist_row_hash(revocation));
  const auto event = federation::hard_case::membership_removed_event(K::event_kind, K::key(revocation),
                                                                     revocation.removed_identity_key_id,
                                                                     revocation.effective_at);
  return with_db<void>(backend, [&](Db& db) -> Result<void> {
    return transaction<void>(db, "begin tx", "commit tx", [&] { return write_revocation(db, revocation, event); });
  });
}

template <class Rev>
Result<std::vector<Rev>> list_revocations(BackendRef backend, std::string_view key, bool read_connection = false) {
  using K = RevocationKind<Rev>;
  return with_db_for<std::vector<Rev>>(backend, read_connection, [&](Db& db) -> Result<std::vector<Rev>> {
    auto rows = db.query(fmt::format("SELECT {} FROM {} WHERE {} = $1 ORDER BY removed_identity_key_id ASC",
                                     revocation_columns<Rev>(db.postgres()), K::table, K::key_column),
                         {Param::of_text(std::string(key))});
    if (!rows) return std::unexpected(db_backend(K::list_op, rows.error()));
    std::vector<Rev> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) out.push_back(DADUR_TRY(read_revocation<Rev>(row)));
    return out;
  });
}

// The keys of the listed groups of the member less those with a removal of it in force now, by
// the one active-membership rule (persist/federation/cohort.hpp), all on the read connection.
template <class Rec, class Rev>
Result<std::vector<std::string>> active_key_ids(BackendRef backend, std::string_view member) {
  using K = Kind<Rec>;
  const auto now = Instant::now();
  auto listed = with_read_db<std::vector<std::string>>(backend, [&](Db& db) -> Result<std::vector<std::string>> {
    auto rows = db.query(member_groups_sql<Rec>(db.postgres(), fmt::format("g.{}", K::key_column)),
                         member_params(db.postgres(), member));
    if (!rows) return std::unexpected(db_backend(K::list_op, rows.error()));
    std::vector<std::string> keys;
    keys.reserve(rows->size());
    for (const auto& row : *rows) keys.push_back(text_of(row, 0));
    return keys;
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<std::string> ids;
  ids.reserve(listed->size());
  for (auto& key : *listed) {
    const auto revocations = DADUR_TRY(list_revocations<Rev>(backend, key, true));
    if (!federation::cohort::member_revoked(revocations, member, now)) ids.push_back(std::move(key));
  }
  return ids;
}

// "2026-05-01 12:00:00 UTC", with the fraction when it is not zero.
std::string utc_display(const Instant& t) {
  std::string text = rfc3339::format(t, rfc3339::Fraction::Auto, rfc3339::Zone::Z);
  text[10] = ' ';
  text.pop_back();
  return text + " UTC";
}

// How far ahead a community removal may take effect.
constexpr std::int64_t COMMUNITY_REMOVAL_SKEW_SECS = 60;

}  // namespace

// ---- families and communities --------------------------------------------------------------------

Result<void> put_family(BackendRef backend, Family family) {
  DADUR_TRY_VOID(federation::check_consensus_protocol_form(family.consensus_protocol));
  return put_group(backend, std::move(family));
}

Result<std::optional<Family>> lookup_family(BackendRef backend, std::string_view family_key_id) {
  return with_db<std::optional<Family>>(backend, [&](Db& db) { return lookup_on<Family>(db, family_key_id); });
}

Result<bool> add_family_member(BackendRef backend, std::string_view family_key_id, FamilyMember member) {
  return append_member<Family>(backend, family_key_id, std::move(member));
}

Result<std::vector<Family>> list_families_for_member(BackendRef backend, std::string_view member) {
  return list_for_member<Family>(backend, member);
}

Result<void> put_community(BackendRef backend, const FederationDirectory& directory, Community community) {
  DADUR_TRY_VOID(federation::check_consensus_protocol_form(community.consensus_protocol));
  DADUR_TRY_VOID(federation::community_admission::check_community_admission(directory, community));
  return put_group(backend, std::move(community));
}

Result<std::optional<Community>> lookup_community(BackendRef backend, std::string_view community_key_id) {
  return with_db<std::optional<Community>>(backend, [&](Db& db) { return lookup_on<Community>(db, community_key_id); });
}

Result<bool> add_community_member(BackendRef backend, const FederationDirectory& directory,
                                  std::string_view community_key_id, CommunityMember member) {
  // The admission checks read through the directory, so they run before the locked read and
  // update: over the community's policy and key with the new member as its only member.
  auto community = DADUR_TRY(lookup_community(backend, community_key_id));
  if (!community) return std::unexpected(unknown_group(Kind<Community>::add_op, "community_key_id", community_key_id));
  if (on_roster(*community, member.key_id)) return false;
  Community candidate = std::move(*community);
  candidate.members = {member};
  DADUR_TRY_VOID(federation::community_admission::check_community_admission(directory, candidate));
  return append_member<Community>(backend, community_key_id, std::move(member));
}

Result<std::vector<Community>> list_communities_for_member(BackendRef backend, std::string_view member) {
  return list_for_member<Community>(backend, member);
}

Result<std::vector<Community>> communities_containing(BackendRef backend, std::string_view cell_id) {
  auto geographic = with_db<std::vector<Community>>(backend, [&](Db& db) -> Result<std::vector<Community>> {
    auto rows = db.query(fmt::format("SELECT {} FROM zuzadezuz.federation_communities WHERE {} = 'geographic' ORDER BY "
                                     "community_key_id ASC",
                                     columns<Community>(db.postgres()),
                                     db.postgres() ? "policy_blob->>'cohort_subkind'"
                                                   : "json_extract(policy_blob, '$.cohort_subkind')"),
                         {});
    if (!rows) return std::unexpected(db_backend("communities_containing", rows.error()));
    return read_groups<Community>(*rows);
  });
  if (!geographic) return std::unexpected(std::move(geographic.error()));
  std::vector<Community> out;
  for (auto& c : *geographic) {
    const auto cell = federation::location::geographic_constraint_cell(c.policy_blob);
    if (cell && federation::location::h3_cell_contained(cell_id, *cell)) out.push_back(std::move(c));
  }
  return out;
}

// ---- versions ------------------------------------------------------------------------------------

Result<std::uint32_t> supersede_group_row(BackendRef backend, const FederationDirectory& directory, Cohort cohort,
                                          json::Value new_row, std::optional<json::Value> authorization,
                                          std::optional<std::string> expected_prior_hash) {
  switch (cohort) {
    case Cohort::Family:
      return supersede<Family>(backend, directory, std::move(new_row), std::move(authorization),
                               std::move(expected_prior_hash));
    case Cohort::Community:
      return supersede<Community>(backend, directory, std::move(new_row), std::move(authorization),
                                  std::move(expected_prior_hash));
    case Cohort::Self: break;
  }
  return std::unexpected(Error::invalid_argument("supersede: the `self` cohort is not versioned"));
}

Result<std::vector<GroupVersion>> list_group_versions(BackendRef backend, Cohort cohort, std::string_view group_key_id) {
  switch (cohort) {
    case Cohort::Family: return versions<Family>(backend, group_key_id);
    case Cohort::Community: return versions<Community>(backend, group_key_id);
    case Cohort::Self: break;
  }
  return std::unexpected(Error::invalid_argument("list_group_versions: the `self` cohort is not versioned"));
}

// ---- membership revocations ----------------------------------------------------------------------

Result<void> put_family_membership_revocation(BackendRef backend, FamilyMembershipRevocation revocation) {
  return put_revocation(backend, std::move(revocation));
}

Result<void> put_community_membership_revocation(BackendRef backend, CommunityMembershipRevocation revocation) {
  Instant bound = Instant::now();
  bound.unix_seconds += COMMUNITY_REMOVAL_SKEW_SECS;
  if (revocation.effective_at > bound) {
    return std::unexpected(Error::invalid_argument(fmt::format(
        "community membership revocation effective_at {} is future-dated (> now + {}s); community removal is immediate "
        "for forward-secrecy (SecReview F4)",
        utc_display(revocation.effective_at), COMMUNITY_REMOVAL_SKEW_SECS)));
  }
  return put_revocation(backend, std::move(revocation));
}

Result<std::vector<FamilyMembershipRevocation>> list_family_membership_revocations_for(BackendRef backend,
                                                                                        std::string_view family_key_id) {
  return list_revocations<FamilyMembershipRevocation>(backend, family_key_id);
}

Result<std::vector<CommunityMembershipRevocation>> list_community_membership_revocations_for(
    BackendRef backend, std::string_view community_key_id) {
  return list_revocations<CommunityMembershipRevocation>(backend, community_key_id);
}

Result<std::vector<std::string>> active_family_key_ids(BackendRef backend, std::string_view identity_key_id) {
  return active_key_ids<Family, FamilyMembershipRevocation>(backend, identity_key_id);
}

Result<std::vector<std::string>> active_community_key_ids(BackendRef backend, std::string_view identity_key_id) {
  return active_key_ids<Community, CommunityMembershipRevocation>(backend, identity_key_id);
}

}  // namespace dadur_persist::store::group_rows
