// The federation directory's location proofs, hard-case events, goals and wholeness witnesses,
// written once for both back ends: the directory objects of persist/store/sqlite and
// persist/store/postgres forward these operations here (persist/store/shared_directory.hpp).
// Every operation blocks; see persist/store/dialect_rows.hpp for how each database step holds its
// connection. Messages are the same on both back ends.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "persist/federation/directory.hpp"
#include "persist/store/dialect_rows.hpp"

namespace dadur_persist::store::record_rows {

using dialect_rows::BackendRef;
using federation::Result;
using HardCaseEvent = federation::hard_case::HardCaseEvent;

Result<void> put_location_proof(BackendRef backend, federation::LocationProof proof);
Result<std::vector<federation::LocationProof>> list_location_proofs_for(BackendRef backend,
                                                                       std::string_view subject_key_id);

Result<void> record_hard_case(BackendRef backend, const HardCaseEvent& event);
Result<std::vector<HardCaseEvent>> list_hard_case_events(BackendRef backend, federation::HardCaseFilter filter);
// The event's insert on an open connection (the group removals write it in their transaction);
// an event_id already stored is left as it is.
std::expected<void, dialect_rows::DbError> insert_hard_case(dialect_rows::Db& db, const HardCaseEvent& event);

Result<void> put_goal(BackendRef backend, federation::Goal goal);
Result<std::optional<federation::Goal>> get_goal(BackendRef backend, const federation::goal::Uuid& goal_id);
Result<std::vector<federation::Goal>> list_goals(BackendRef backend, federation::GoalsFilter filter);
Result<void> retire_goal(BackendRef backend, const federation::goal::Uuid& goal_id,
                         dadur_base::rfc3339::Instant retired_at);

Result<void> put_wholeness_witness(BackendRef backend, const federation::WholenessWitness& witness,
                                   std::string_view signature, std::optional<std::string_view> signature_ml_dsa_65,
                                   std::string_view pqc_key_id, std::string_view ed25519_pubkey_b64,
                                   std::optional<std::string_view> ml_dsa_65_pubkey_b64,
                                   std::optional<std::span<const std::string>> leaves);
Result<std::vector<federation::StoredWitness>> list_wholeness_witnesses_for_peer(BackendRef backend,
                                                                                std::string_view peer_id);
Result<std::optional<std::uint64_t>> last_witness_epoch_for_peer(BackendRef backend, std::string_view peer_id);

// How many witnesses of one peer the corpus keeps.
inline constexpr std::int64_t WITNESS_RETENTION = 8;

}  // namespace dadur_persist::store::record_rows
