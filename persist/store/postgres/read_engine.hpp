// The read engine of the PostgreSQL back end: the listings, lookups and aggregates of the read
// model over one PostgresBackend (statements in persist/store/read_sql.hpp). Each operation takes
// one pooled connection in a single attempt ("pool: {}") and holds it until its rows are
// decoded; a failed statement is Backend "{operation}: {server's text}".
#pragma once

#include <memory>

#include "persist/federation/directory.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/client.hpp"
#include "persist/vuv/vuv.hpp"

namespace dadur_persist::store::postgres {

// Row decoders of the read engine; columns by name, a column that does not read fails with
// "decode column {}: {}". The summary's trace_level must be one of the three names
// ("trace_level decode: {}").
vuv::ReadResult<vuv::TraceSummary> pg_row_to_trace_summary(const Row& row);
vuv::ReadResult<vuv::aggregates::repository::PerTraceRow> pg_row_to_per_trace(const Row& row);
// The directory's whole rows, as selected by the attestation and revocation listings.
federation::Result<federation::types::Attestation> pg_row_to_attestation(const Row& row);
federation::Result<federation::types::Revocation> pg_row_to_revocation(const Row& row);

class PostgresReadEngine final : public vuv::ReadEngine {
 public:
  explicit PostgresReadEngine(std::shared_ptr<const PostgresBackend> backend) : backend_(std::move(backend)) {}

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
  std::shared_ptr<const PostgresBackend> backend_;
};

}  // namespace dadur_persist::store::postgres
