#include "persist/store/federation_group_records.hpp"

#include <limits>

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/src/debug_quote.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/record.hpp"
#include "base/src/json/write.hpp"
#include "persist/federation/location.hpp"
#include "persist/witness/admit.hpp"

namespace dadur_persist::store::record_rows {

namespace {

using namespace dialect_rows;  // NOLINT: the statement interface this file is written in
using federation::Error;
namespace json = dadur_base::json;
namespace goal = federation::goal;
namespace types = federation::types;
using Instant = dadur_base::rfc3339::Instant;

// ---- location proofs ----------------------------------------------------------------------------

std::string proof_columns(bool pg) {
  return fmt::format(
      "subject_key_id, cell_id, CAST(cell_resolution AS TEXT), {}, {}, {}, {}, persist_row_hash", time_column(pg, "asserted_at"),
      time_column(pg, "valid_until"),
      pg ? "encode(attestation_evidence, 'hex')"
         : "CASE WHEN attestation_evidence IS NULL THEN NULL ELSE lower(hex(attestation_evidence)) END",
      time_column(pg, "withdrawn_at"));
}

Result<federation::LocationProof> read_proof(const TextRow& r) {
  federation::LocationProof p;
  p.subject_key_id = text_of(r, 0);
  p.cell_id = text_of(r, 1);
  const std::int64_t resolution = DADUR_TRY(int_column(r[2], "cell_resolution"));
  if (resolution < 0 || resolution > 255) {
    return std::unexpected(Error::backend(fmt::format("cell_resolution decode: {}", resolution)));
  }
  p.cell_resolution = static_cast<std::uint8_t>(resolution);
  p.asserted_at = DADUR_TRY(read_time(r[3], "asserted_at"));
  p.valid_until = DADUR_TRY(read_opt_time(r[4], "valid_until"));
  if (r[5]) {
    auto bytes = dadur_base::hex::decode(*r[5]);
    if (!bytes) return std::unexpected(Error::backend("attestation_evidence decode: " + bytes.error().to_string()));
    p.attestation_evidence = std::move(*bytes);
  }
  p.withdrawn_at = DADUR_TRY(read_opt_time(r[6], "withdrawn_at"));
  p.persist_row_hash = text_of(r, 7);
  return p;
}

// ---- hard cases ---------------------------------------------------------------------------------

Result<HardCaseEvent> read_event(const TextRow& r) {
  HardCaseEvent e;
  e.event_id = text_of(r, 0);
  e.kind = text_of(r, 1);
  e.target_key_id = r[2];
  e.subject_key_id = r[3];
  e.detail = DADUR_TRY(read_json(r[4], "detail"));
  e.emitted_at = DADUR_TRY(read_time(r[5], "emitted_at"));
  return e;
}

// ---- goals ----------------------------------------------------------------------------------------

std::string goal_columns(bool pg) {
  return fmt::format(
      "{}, declared_by_key_id, {}, goal_text, scope_kind, scope_cohort_id, meta_dimension, meta_rationale, {}, {}",
      pg ? "goal_id::text" : "goal_id", time_column(pg, "declared_at"), json_column(pg, "meta_deliberation"),
      time_column(pg, "retired_at"));
}

// The goal id as a statement parameter: PostgreSQL compares and stores it as a UUID.
std::string goal_id_placeholder(bool pg) { return pg ? "$1::text::uuid" : "$1"; }

Result<goal::Goal> read_goal(const TextRow& r) {
  goal::Goal g;
  auto id = goal::parse_uuid(text_of(r, 0));
  if (!id) return std::unexpected(Error::backend(fmt::format("decode column goal_id: {}", id.error())));
  g.goal_id = *id;
  g.declared_by_key_id = text_of(r, 1);
  g.declared_at = DADUR_TRY(read_time(r[2], "declared_at"));
  g.goal_text = text_of(r, 3);
  const std::string scope_kind = text_of(r, 4);
  if (scope_kind == "cohort") {
    if (!r[5]) return std::unexpected(Error::backend("scope_kind=cohort but scope_cohort_id IS NULL (CHECK bypass?)"));
    g.scope = goal::Cohort{*r[5]};
  } else if (scope_kind == "federation") {
    g.scope = goal::Federation{};
  } else if (scope_kind == "single_declarer") {
    g.scope = goal::SingleDeclarer{};
  } else {
    return std::unexpected(Error::backend("unknown scope_kind: " + scope_kind));
  }
  const std::string dimension = text_of(r, 6);
  const auto m1 = goal::from_wire_str(dimension);
  if (!m1) return std::unexpected(Error::backend("unknown meta_dimension: " + dimension));
  g.meta_goal_alignment.dimension = *m1;
  g.meta_goal_alignment.rationale = text_of(r, 7);
  if (r[8] && !r[8]->empty() && *r[8] != "null") {
    auto ref = json::from_text<goal::DeliberationRef>(*r[8]);
    if (!ref) return std::unexpected(Error::backend("deliberation_ref decode: " + ref.error().to_string()));
    g.meta_goal_alignment.deliberation_ref = std::move(*ref);
  }
  g.retired_at = DADUR_TRY(read_opt_time(r[9], "retired_at"));
  return g;
}

std::string scope_kind_of(const goal::GoalScope& scope) {
  switch (scope.index()) {
    case 0: return "single_declarer";
    case 1: return "cohort";
    default: return "federation";
  }
}

// The name of the check constraint a refused insert names (PostgreSQL: violates check
// constraint "name"; SQLite: CHECK constraint failed: name), when it is a check refusal.
std::optional<std::optional<std::string>> check_violation(std::string_view message) {
  constexpr std::string_view pg = "violates check constraint \"";
  constexpr std::string_view sqlite = "CHECK constraint failed";
  if (auto at = message.find(pg); at != std::string_view::npos) {
    const auto start = at + pg.size();
    const auto end = message.find('"', start);
    if (end == std::string_view::npos) return std::optional<std::string>{};
    return std::optional(std::string(message.substr(start, end - start)));
  }
  if (auto at = message.find(sqlite); at != std::string_view::npos) {
    std::string_view rest = message.substr(at + sqlite.size());
    if (rest.starts_with(": ")) return std::optional(std::string(rest.substr(2)));
    return std::optional<std::string>{};
  }
  return std::nullopt;
}

Error goal_insert_failure(const DbError& e) {
  if (e.foreign_key) return Error::invalid_argument("FK constraint violated on put_goal: " + e.message);
  if (auto check = check_violation(e.message)) {
    return Error::invalid_argument(fmt::format("CHECK constraint violated on put_goal (constraint={}): {}",
                                               dadur_base::debug_quote(check->value_or("?")), e.message));
  }
  return Error::backend("insert goal: " + e.message);
}

// ---- witnesses ------------------------------------------------------------------------------------

constexpr auto I64_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

Result<federation::StoredWitness> read_witness(const TextRow& r) {
  federation::StoredWitness w;
  w.peer_id = text_of(r, 0);
  const std::int64_t epoch = DADUR_TRY(int_column(r[1], "epoch_id"));
  const std::int64_t observed = DADUR_TRY(int_column(r[2], "observed_at_unix_ms"));
  if (!r[3]) return std::unexpected(Error::backend("deserialize claim_namespaces: NULL"));
  auto namespaces = json::from_text<std::vector<std::string>>(*r[3]);
  if (!namespaces) return std::unexpected(Error::backend("deserialize claim_namespaces: " + namespaces.error().to_string()));
  w.claim_namespaces = std::move(*namespaces);
  w.merkle_root = text_of(r, 4);
  const std::int64_t leaves = DADUR_TRY(int_column(r[5], "leaf_count"));
  const std::int64_t version = DADUR_TRY(int_column(r[6], "witness_version"));
  w.signature = text_of(r, 7);
  w.signature_ml_dsa_65 = text_of(r, 8);
  w.pqc_key_id = text_of(r, 9);
  if (epoch < 0) return std::unexpected(Error::backend("witness epoch_id out of u64 range"));
  if (leaves < 0 || leaves > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(Error::backend("witness leaf_count out of u32 range"));
  }
  if (observed < 0) return std::unexpected(Error::backend("witness observed_at out of u64 range"));
  if (version < 0 || version > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(Error::backend("witness_version out of u16 range"));
  }
  w.epoch_id = static_cast<std::uint64_t>(epoch);
  w.observed_at_unix_ms = static_cast<std::uint64_t>(observed);
  w.leaf_count = static_cast<std::uint32_t>(leaves);
  w.witness_version = static_cast<std::uint16_t>(version);
  return w;
}

}  // namespace

// ---- location proofs ----------------------------------------------------------------------------

Result<void> put_location_proof(BackendRef backend, federation::LocationProof proof) {
  DADUR_TRY(federation::location::parse_canonical_cell(proof.cell_id, proof.cell_resolution));
  if (proof.cell_resolution > federation::location::ROUGH_RESOLUTION_BOUND) {
    return std::unexpected(Error::invalid_argument(fmt::format(
        "location_proof resolution {} exceeds the §0.8.1 rough-only bound ({}) \u2014 over-precise location is refused",
        proof.cell_resolution, federation::location::ROUGH_RESOLUTION_BOUND)));
  }
  proof.persist_row_hash = DADUR_TRY(types::compute_persist_row_hash(proof));
  return with_db<void>(backend, [&](Db& db) -> Result<void> {
    auto done = db.execute(
        "INSERT INTO zuzadezuz.federation_location_proofs (subject_key_id, cell_id, cell_resolution, asserted_at, "
        "valid_until, attestation_evidence, withdrawn_at, persist_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
        {Param::of_text(proof.subject_key_id), Param::of_text(proof.cell_id), Param::of_int(proof.cell_resolution),
         Param::of_time(proof.asserted_at), Param::of_opt_time(proof.valid_until),
         proof.attestation_evidence ? Param::of_blob(*proof.attestation_evidence) : Param::null_of(Param::Kind::Blob),
         Param::of_opt_time(proof.withdrawn_at), Param::of_text(proof.persist_row_hash)});
    if (!done) {
      if (done.error().foreign_key) {
        return std::unexpected(Error::invalid_argument("FK constraint violated on location_proof insert: " + done.error().message));
      }
      return std::unexpected(Error::backend("insert location_proof: " + done.error().message));
    }
    return {};
  });
}

Result<std::vector<federation::LocationProof>> list_location_proofs_for(BackendRef backend,
                                                                       std::string_view subject_key_id) {
  return with_db<std::vector<federation::LocationProof>>(
      backend, [&](Db& db) -> Result<std::vector<federation::LocationProof>> {
        auto rows = db.query(fmt::format("SELECT {} FROM zuzadezuz.federation_location_proofs WHERE subject_key_id = $1 "
                                         "ORDER BY asserted_at ASC",
                                         proof_columns(db.postgres())),
                             {Param::of_text(std::string(subject_key_id))});
        if (!rows) return std::unexpected(db_backend("list_location_proofs_for", rows.error()));
        std::vector<federation::LocationProof> out;
        out.reserve(rows->size());
        for (const auto& row : *rows) out.push_back(DADUR_TRY(read_proof(row)));
        return out;
      });
}

// ---- hard cases ---------------------------------------------------------------------------------

std::expected<void, DbError> insert_hard_case(Db& db, const HardCaseEvent& event) {
  auto done = db.execute(
      "INSERT INTO zuzadezuz.hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, emitted_at) "
      "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (event_id) DO NOTHING",
      {Param::of_text(event.event_id), Param::of_text(event.kind), Param::of_opt_text(event.target_key_id),
       Param::of_opt_text(event.subject_key_id), Param::of_json(json::to_text(event.detail)),
       Param::of_time(event.emitted_at)});
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

Result<void> record_hard_case(BackendRef backend, const HardCaseEvent& event) {
  return with_db<void>(backend, [&](Db& db) -> Result<void> {
    if (auto done = insert_hard_case(db, event); !done) return std::unexpected(db_backend("record_hard_case", done.error()));
    return {};
  });
}

Result<std::vector<HardCaseEvent>> list_hard_case_events(BackendRef backend, federation::HardCaseFilter filter) {
  return with_db<std::vector<HardCaseEvent>>(backend, [&](Db& db) -> Result<std::vector<HardCaseEvent>> {
    const bool pg = db.postgres();
    std::string sql = fmt::format(
        "SELECT event_id, kind, target_key_id, subject_key_id, {}, {} FROM zuzadezuz.hard_case_events",
        json_column(pg, "detail"), time_column(pg, "emitted_at"));
    std::vector<std::string> conditions;
    std::vector<Param> params;
    if (filter.kind) {
      params.push_back(Param::of_text(*filter.kind));
      conditions.push_back(fmt::format("kind = ${}", params.size()));
    }
    if (filter.since) {
      // SQLite compares the stored text, written in the same form (so in time order).
      params.push_back(Param::of_time(as_stored_instant(*filter.since, pg)));
      conditions.push_back(fmt::format("emitted_at >= ${}", params.size()));
    }
    if (!conditions.empty()) sql += fmt::format(" WHERE {}", fmt::join(conditions, " AND "));
    sql += " ORDER BY emitted_at DESC, event_id DESC";
    auto rows = db.query(sql, params);
    if (!rows) return std::unexpected(db_backend("list_hard_case_events", rows.error()));
    std::vector<HardCaseEvent> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) out.push_back(DADUR_TRY(read_event(row)));
    return out;
  });
}

// ---- goals ----------------------------------------------------------------------------------------

Result<void> put_goal(BackendRef backend, federation::Goal g) {
  const std::string hash = DADUR_TRY(types::compute_persist_row_hash(g));
  const std::string id = boost::uuids::to_string(g.goal_id);
  const auto* cohort = std::get_if<goal::Cohort>(&g.scope);
  const auto& alignment = g.meta_goal_alignment;
  return with_db<void>(backend, [&](Db& db) -> Result<void> {
    auto inserted = db.execute(
        fmt::format("INSERT INTO zuzadezuz.goals (goal_id, declared_by_key_id, declared_at, goal_text, goal_text_canonical, "
                    "scope_kind, scope_cohort_id, meta_dimension, meta_rationale, meta_deliberation, retired_at, "
                    "persist_row_hash) VALUES ({}, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) ON CONFLICT (goal_id) DO "
                    "NOTHING",
                    goal_id_placeholder(db.postgres())),
        {Param::of_text(id), Param::of_text(g.declared_by_key_id), Param::of_time(g.declared_at), Param::of_text(g.goal_text),
         Param::of_text(goal::canonicalize_goal_text(g.goal_text)), Param::of_text(scope_kind_of(g.scope)),
         cohort != nullptr ? Param::of_text(cohort->cohort_id) : Param::null_of(Param::Kind::Text),
         Param::of_text(std::string(goal::wire_str(alignment.dimension))), Param::of_text(alignment.rationale),
         alignment.deliberation_ref ? Param::of_json(json::to_text(*alignment.deliberation_ref))
                                    : Param::null_of(Param::Kind::Json),
         Param::of_opt_time(g.retired_at), Param::of_text(hash)});
    if (!inserted) return std::unexpected(goal_insert_failure(inserted.error()));
    if (*inserted == 1) return {};
    auto stored = db.query(
        fmt::format("SELECT persist_row_hash FROM zuzadezuz.goals WHERE goal_id = {}", goal_id_placeholder(db.postgres())),
        {Param::of_text(id)});
    if (!stored) return std::unexpected(db_backend("put_goal conflict check", stored.error()));
    if (stored->empty() || stored->front()[0] == hash) return {};
    return std::unexpected(Error::conflict(fmt::format("goal_id {} already exists with different content", id)));
  });
}

Result<std::optional<federation::Goal>> get_goal(BackendRef backend, const goal::Uuid& goal_id) {
  return with_db<std::optional<federation::Goal>>(backend, [&](Db& db) -> Result<std::optional<federation::Goal>> {
    auto rows = db.query(fmt::format("SELECT {} FROM zuzadezuz.goals WHERE goal_id = {}", goal_columns(db.postgres()),
                                     goal_id_placeholder(db.postgres())),
                         {Param::of_text(boost::uuids::to_string(goal_id))});
    if (!rows) return std::unexpected(db_backend("get_goal", rows.error()));
    if (rows->empty()) return std::optional<federation::Goal>{};
    return std::optional(DADUR_TRY(read_goal(rows->front())));
  });
}

Result<std::vector<federation::Goal>> list_goals(BackendRef backend, federation::GoalsFilter filter) {
  std::vector<std::string> predicates;
  std::vector<Param> params;
  auto add = [&](std::string_view column, std::string value) {
    params.push_back(Param::of_text(std::move(value)));
    predicates.push_back(fmt::format("{} = ${}", column, params.size()));
  };
  if (!filter.include_retired) predicates.emplace_back("retired_at IS NULL");
  if (filter.declared_by_key_id) add("declared_by_key_id", *filter.declared_by_key_id);
  if (filter.m1_dimension) add("meta_dimension", std::string(goal::wire_str(*filter.m1_dimension)));
  if (filter.scope_kind) add("scope_kind", *filter.scope_kind);
  if (filter.cohort_id) add("scope_cohort_id", *filter.cohort_id);
  const std::string where = predicates.empty() ? "" : fmt::format("WHERE {}", fmt::join(predicates, " AND "));
  return with_db<std::vector<federation::Goal>>(backend, [&](Db& db) -> Result<std::vector<federation::Goal>> {
    auto rows = db.query(
        fmt::format("SELECT {} FROM zuzadezuz.goals {} ORDER BY declared_at, goal_id", goal_columns(db.postgres()), where),
        params);
    if (!rows) return std::unexpected(db_backend("list_goals", rows.error()));
    std::vector<federation::Goal> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) out.push_back(DADUR_TRY(read_goal(row)));
    return out;
  });
}

Result<void> retire_goal(BackendRef backend, const goal::Uuid& goal_id, Instant retired_at) {
  const std::string id = boost::uuids::to_string(goal_id);
  return with_db<void>(backend, [&](Db& db) -> Result<void> {
    const std::string placeholder = goal_id_placeholder(db.postgres());
    auto exists = db.query(fmt::format("SELECT 1 FROM zuzadezuz.goals WHERE goal_id = {}", placeholder), {Param::of_text(id)});
    if (!exists) return std::unexpected(db_backend("retire_goal existence", exists.error()));
    if (exists->empty()) return std::unexpected(Error::invalid_argument(fmt::format("goal_id {} does not exist", id)));
    auto updated = db.execute(
        fmt::format("UPDATE zuzadezuz.goals SET retired_at = $2 WHERE goal_id = {} AND retired_at IS NULL", placeholder),
        {Param::of_text(id), Param::of_time(retired_at)});
    if (!updated) return std::unexpected(db_backend("retire_goal update", updated.error()));
    return {};
  });
}

// ---- witnesses ------------------------------------------------------------------------------------

Result<void> put_wholeness_witness(BackendRef backend, const federation::WholenessWitness& witness,
                                   std::string_view signature, std::optional<std::string_view> signature_ml_dsa_65,
                                   std::string_view pqc_key_id, std::string_view ed25519_pubkey_b64,
                                   std::optional<std::string_view> ml_dsa_65_pubkey_b64,
                                   std::optional<std::span<const std::string>> leaves) {
  auto admitted = witness::admit::admit_witness(witness, signature, signature_ml_dsa_65, pqc_key_id, ed25519_pubkey_b64,
                                                ml_dsa_65_pubkey_b64, leaves);
  if (!admitted) return std::unexpected(Error(Error::WitnessAdmit{std::move(admitted.error())}));
  const federation::StoredWitness& w = *admitted;
  const std::string namespaces = json::to_text(w.claim_namespaces);
  if (w.epoch_id > I64_MAX) return std::unexpected(Error::backend("witness epoch_id exceeds i64"));
  if (w.observed_at_unix_ms > I64_MAX) return std::unexpected(Error::backend("witness observed_at_unix_ms exceeds i64"));
  const Instant admitted_at = Instant::now();
  return with_db<void>(backend, [&](Db& db) -> Result<void> {
    if (auto b = db.begin(); !b) return std::unexpected(db_backend("begin witness tx", b.error()));
    auto work = [&]() -> Result<void> {
      std::vector<Param> params{Param::of_text(w.peer_id),
                                Param::of_int(static_cast<std::int64_t>(w.epoch_id)),
                                Param::of_int(static_cast<std::int64_t>(w.observed_at_unix_ms)),
                                Param::of_json(namespaces),
                                Param::of_text(w.merkle_root),
                                Param::of_int(w.leaf_count),
                                Param::of_int(w.witness_version),
                                Param::of_text(w.signature),
                                Param::of_text(w.signature_ml_dsa_65),
                                Param::of_text(w.pqc_key_id)};
      // PostgreSQL fills admitted_at itself; SQLite's column has no default.
      if (!db.postgres()) params.push_back(Param::of_time(admitted_at));
      auto inserted = db.execute(
          fmt::format("INSERT INTO zuzadezuz.wholeness_witness_corpus (peer_id, epoch_id, observed_at_unix_ms, "
                      "claim_namespaces, merkle_root, leaf_count, witness_version, signature, signature_ml_dsa_65, "
                      "pqc_key_id{}) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10{}) ON CONFLICT (peer_id, epoch_id, "
                      "observed_at_unix_ms) DO NOTHING",
                      db.postgres() ? "" : ", admitted_at", db.postgres() ? "" : ",$11"),
          params);
      if (!inserted) return std::unexpected(db_backend("insert wholeness_witness_corpus", inserted.error()));
      auto pruned = db.execute(
          "DELETE FROM zuzadezuz.wholeness_witness_corpus WHERE peer_id = $1 AND (epoch_id, observed_at_unix_ms) IN ( "
          "SELECT epoch_id, observed_at_unix_ms FROM ( SELECT epoch_id, observed_at_unix_ms, ROW_NUMBER() OVER ( ORDER "
          "BY observed_at_unix_ms DESC, epoch_id DESC) AS rn FROM zuzadezuz.wholeness_witness_corpus WHERE peer_id = $1 "
          ") ranked WHERE ranked.rn > $2 )",
          {Param::of_text(w.peer_id), Param::of_int(WITNESS_RETENTION)});
      if (!pruned) return std::unexpected(db_backend("prune wholeness_witness_corpus", pruned.error()));
      return {};
    };
    if (auto r = work(); !r) {
      db.rollback();
      return r;
    }
    if (auto c = db.commit(); !c) {
      db.rollback();
      return std::unexpected(db_backend("commit witness tx", c.error()));
    }
    return {};
  });
}

Result<std::vector<federation::StoredWitness>> list_wholeness_witnesses_for_peer(BackendRef backend,
                                                                                std::string_view peer_id) {
  return with_db<std::vector<federation::StoredWitness>>(
      backend, [&](Db& db) -> Result<std::vector<federation::StoredWitness>> {
        auto rows = db.query(
            fmt::format("SELECT peer_id, CAST(epoch_id AS TEXT), CAST(observed_at_unix_ms AS TEXT), {}, merkle_root, "
                        "CAST(leaf_count AS TEXT), CAST(witness_version AS TEXT), signature, signature_ml_dsa_65, "
                        "pqc_key_id FROM zuzadezuz.wholeness_witness_corpus WHERE peer_id = $1 ORDER BY "
                        "observed_at_unix_ms DESC, epoch_id DESC",
                        json_column(db.postgres(), "claim_namespaces")),
            {Param::of_text(std::string(peer_id))});
        if (!rows) return std::unexpected(db_backend("list_wholeness_witnesses_for_peer", rows.error()));
        std::vector<federation::StoredWitness> out;
        out.reserve(rows->size());
        for (const auto& row : *rows) out.push_back(DADUR_TRY(read_witness(row)));
        return out;
      });
}

Result<std::optional<std::uint64_t>> last_witness_epoch_for_peer(BackendRef backend, std::string_view peer_id) {
  return with_db<std::optional<std::uint64_t>>(backend, [&](Db& db) -> Result<std::optional<std::uint64_t>> {
    auto rows = db.query(
        "SELECT CAST(MAX(epoch_id) AS TEXT) AS max_epoch FROM zuzadezuz.wholeness_witness_corpus WHERE peer_id = $1",
        {Param::of_text(std::string(peer_id))});
    if (!rows) return std::unexpected(db_backend("last_witness_epoch_for_peer", rows.error()));
    if (rows->size() != 1) return std::unexpected(Error::backend("last_witness_epoch_for_peer: expected one row"));
    const auto& max = rows->front()[0];
    if (!max) return std::optional<std::uint64_t>{};
    const std::int64_t epoch = DADUR_TRY(int_column(max, "max_epoch"));
    if (epoch < 0) return std::unexpected(Error::backend("witness epoch_id out of u64 range"));
    return std::optional(static_cast<std::uint64_t>(epoch));
  });
}

}  // namespace dadur_persist::store::record_rows
