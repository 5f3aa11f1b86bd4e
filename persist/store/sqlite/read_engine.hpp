// The read engine of the SQLite back end: the listings, lookups and aggregates of the read model
// over one SqliteBackend (statements in persist/store/read_sql.hpp). Each operation runs on the
// back end's read connection under its lock, from preparing its statement to its last row, and
// reports a failure as Backend "{operation} prepare|query|row: {SQLite's text}".
#pragma once

#include <memory>

#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/vuv/vuv.hpp"

namespace dadur_persist::store::sqlite {

// Row decoders of the read engine. Columns are found by name.
// The summary: an unreadable time or a trace_level other than the three names fails the row
// ("unknown trace_level: {}"); a thought_depth beyond 32 bits is absent, an llm_calls or
// tokens_total beyond 32 bits fails; a NULL signature_verified is false.
std::expected<vuv::TraceSummary, SqliteError> sqlite_row_to_trace_summary(const Statement& row);
// Never fails: a column that does not read as its type gives an absent field.
vuv::aggregates::repository::PerTraceRow sqlite_row_to_per_trace(const Statement& row);
// The directory's whole rows, as selected by the attestation and revocation listings.
std::expected<federation::types::Attestation, SqliteError> sqlite_row_to_attestation(const Statement& row);
std::expected<federation::types::Revocation, SqliteError> sqlite_row_to_revocation(const Statement& row);

class SqliteReadEngine final : public vuv::ReadEngine {
 public:
  explicit SqliteReadEngine(std::shared_ptr<const SqliteBackend> backend) : backend_(std::move(backend)) {}

  vuv::ReadResult<vuv::TraceListPage> list_trace_summaries(vuv::TraceFilter filter,
                                                           std::optional<vuv::TraceCursor> cursor, std::int64_t limit,
                                                           vuv::CallerScope scope) const override;
  vuv::ReadResult<std::optional<vuv::TraceSummary>> get_trace_summary(std::string trace_id,
                                                                      vuv::CallerScope scope) const override;
  vuv::ReadResult<std::optional<vuv::TraceDetail>> get_trace_detail(std::string trace_id,
                                                                    vuv::CallerScope scope) const override;
  vuv::ReadResult<vuv::LlmCallListPage> list_llm_calls(vuv::LlmCallFilter filter,
                                                       std::optional<vuv::LlmCallCursor> cursor, std::int64_t limit,
                                                       vuv::CallerScope scope) const override;
  vuv::ReadResult<vuv::RepositoryStatistics> get_repository_statistics(vuv::RepositoryFilter filter,
                                                                       vuv::CallerScope scope) const override;
  vuv::ReadResult<vuv::ScrubAggregate> aggregate_scrub_stats(vuv::TimeWindow window,
                                                             vuv::CallerScope scope) const override;
  vuv::ReadResult<vuv::FederationKeyListPage> list_federation_keys(vuv::FederationKeyFilter filter,
                                                                   std::optional<vuv::FederationKeyCursor> cursor,
                                                                   std::int64_t limit,
                                                                   vuv::CallerScope scope) const override;
  vuv::ReadResult<vuv::AttestationListPage> list_attestations(vuv::AttestationFilter filter,
                                                              std::optional<vuv::AttestationCursor> cursor,
                                                              std::int64_t limit, vuv::CallerScope scope) const override;
  vuv::ReadResult<vuv::AttestationListPage> list_attestations_for(std::string target_key_id,
                                                                  std::optional<vuv::AttestationCursor> cursor,
                                                                  std::int64_t limit,
                                                                  vuv::CallerScope scope) const override;
  vuv::ReadResult<vuv::RevocationListPage> list_revocations(vuv::RevocationFilter filter,
                                                            std::optional<vuv::RevocationCursor> cursor,
                                                            std::int64_t limit, vuv::CallerScope scope) const override;

 private:
  std::shared_ptr<const SqliteBackend> backend_;
};

}  // namespace dadur_persist::store::sqlite
