// Test support for the trace event store: rows built in code, and federation directory rows
// (keys, revocations, attestations, occurrences, groups) seeded with plain SQL in either dialect.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/src/rfc3339.hpp"
#include "persist/store/postgres/row_decoders.hpp"
#include "persist/store/sqlite/row_decoders.hpp"
#include "persist/store/tests/dialects.hpp"
#include "persist/store/trace_rows.hpp"
#include "persist/store/types.hpp"

namespace dadur_persist::store::store_testing {

namespace rfc3339 = dadur_base::rfc3339;
using schema::ReasoningEventType;

// 2024-05-01T12:00:00Z plus `seconds`.
inline rfc3339::Instant at(std::int64_t seconds, std::uint32_t nanos = 0) {
  return rfc3339::Instant{1714564800 + seconds, nanos};
}

// RFC 3339 text of now plus `seconds` (negative: in the past), for expiry and revocation times.
inline std::string now_plus(std::int64_t seconds) {
  auto t = rfc3339::Instant::now();
  t.unix_seconds += seconds;
  return rfc3339::format(t, rfc3339::Fraction::None, rfc3339::Zone::Z);
}

// An event row with every required field set; `second` sets its ts.
inline TraceEventRow event(const std::string& agent, const std::string& trace, ReasoningEventType type,
                           std::int64_t second = 0, std::uint32_t attempt = 0) {
  TraceEventRow r;
  r.trace_id = trace;
  r.thought_id = trace + "-th";
  r.event_type = type;
  r.attempt_index = attempt;
  r.ts = at(second);
  r.agent_id_hash = agent;
  r.trace_level = schema::TraceLevel::Detailed;
  r.signature = "sig-" + agent;
  r.signing_key_id = "key-" + agent;
  r.schema_version = "2.7.0";
  r.signature_verified = true;
  return r;
}

// A model-call row of `trace` with every required field set.
inline TraceLlmCallRow llm_call(const std::string& trace, std::int64_t second = 0) {
  TraceLlmCallRow r;
  r.trace_id = trace;
  r.thought_id = trace + "-th";
  r.parent_event_type = ReasoningEventType::DmaResults;
  r.ts = at(second);
  r.duration_ms = 12.5;
  r.handler_name = "h";
  r.service_name = "s";
  return r;
}

// Every stored event row, in event_id order, through the page read.
inline std::vector<std::pair<std::int64_t, TraceEventRow>> stored_events(const Dialect& d) {
  auto page = d.backend()->fetch_trace_events_page(0, 1 << 30, std::nullopt);
  EXPECT_TRUE(page.has_value()) << page.error().to_string();
  return page ? std::move(*page) : std::vector<std::pair<std::int64_t, TraceEventRow>>{};
}

// Every stored model-call row, in call_id order, through the dialect's decoder; the first decode
// failure as text instead.
inline std::expected<std::vector<TraceLlmCallRow>, std::string> stored_llm_calls(const Dialect& d,
                                                                                  const std::string& where = "") {
  const std::string sql = fmt::format("SELECT {} FROM {} {} ORDER BY call_id", trace_rows::TRACE_LLM_CALL_COLUMNS,
                                      d.t("zuzadezuz.trace_llm_calls"), where);
  std::vector<TraceLlmCallRow> rows;
  if (d.is_sqlite()) {
    auto failure = d.sqlite()->with_connection([&](sqlite::Connection& c) -> std::optional<std::string> {
      auto stmt = c.prepare(sql);
      if (!stmt) return stmt.error().message;
      while (true) {
        auto more = stmt->step();
        if (!more) return more.error().message;
        if (!*more) return std::nullopt;
        auto row = sqlite::sqlite_row_to_llm_call_row(*stmt);
        if (!row) return row.error().message;
        rows.push_back(std::move(*row));
      }
    });
    if (failure) return std::unexpected(*failure);
    return rows;
  }
  auto client = d.postgres()->get_client();
  if (!client) return std::unexpected(client.error().to_string());
  auto result = (*client)->query(sql);
  if (!result) return std::unexpected(result.error().message);
  for (int i = 0; i < result->size(); ++i) {
    auto row = postgres::pg_row_to_llm_call_row(result->row(i));
    if (!row) return std::unexpected(row.error().to_string());
    rows.push_back(std::move(*row));
  }
  return rows;
}

inline std::string count_rows(const Dialect& d, const std::string& table, const std::string& where = "") {
  return d.query(fmt::format("SELECT COUNT(*) FROM {} {}", d.t(table), where))[0][0].value();
}

inline void must(const std::optional<std::string>& error) { ASSERT_FALSE(error.has_value()) << *error; }

// A federation key row; `scrub_key_id` defaults to the key itself (self-registered).
inline void add_key(const Dialect& d, const std::string& key_id, const std::string& identity_ref = "ref",
                    const std::string& identity_type = "agent", const std::string& ed_b64 = "AAAA",
                    const std::string& ml_dsa = "NULL", const std::string& valid_until = "NULL",
                    const std::string& scrub_key_id = "") {
  must(d.exec(fmt::format(
      "INSERT INTO {} (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, "
      "valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, persist_row_hash) VALUES ('{}', '{}', {}, 'hybrid', '{}', '{}', '2024-01-01T00:00:00Z', {}, '{{}}', "
      "{}, 'sig', '{}', '2024-01-01T00:00:00Z', 'h')",
      d.t("zuzadezuz.federation_keys"), key_id, ed_b64, ml_dsa, identity_type, identity_ref, valid_until, d.bytes("00"),
      scrub_key_id.empty() ? key_id : scrub_key_id)));
}

inline std::string uuid(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

inline void revoke(const Dialect& d, int id, const std::string& revoked, const std::string& revoking,
                   const std::string& effective_at = "2020-01-01T00:00:00Z", const std::string& scrub = "") {
  must(d.exec(fmt::format(
      "INSERT INTO {} (revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, "
      "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
      "persist_row_hash) VALUES ('{}', '{}', '{}', 'compromised', '2020-01-01T00:00:00Z', '{}', '{{}}', {}, 'sig', "
      "'{}', '2020-01-01T00:00:00Z', 'h')",
      d.t("zuzadezuz.federation_revocations"), uuid(id), revoked, revoking, effective_at, d.bytes("00"),
      scrub.empty() ? revoking : scrub)));
}

inline void attest(const Dialect& d, int id, const std::string& attesting, const std::string& attested,
                   const std::string& scrub = "") {
  must(d.exec(fmt::format(
      "INSERT INTO {} (attestation_id, attesting_key_id, attested_key_id, attestation_type, asserted_at, "
      "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
      "persist_row_hash) VALUES ('{}', '{}', '{}', 'vouches', '2024-01-01T00:00:00Z', '{{}}', {}, 'sig', '{}', "
      "'2024-01-01T00:00:00Z', 'h')",
      d.t("zuzadezuz.federation_attestations"), uuid(id), attesting, attested, d.bytes("00"),
      scrub.empty() ? attesting : scrub)));
}

inline void add_occurrence(const Dialect& d, const std::string& identity, const std::string& occurrence) {
  must(d.exec(fmt::format(
      "INSERT INTO {} (identity_key_id, occurrence_key_id, device_class, asserted_at, persist_row_hash) "
      "VALUES ('{}', '{}', 'server', '2024-01-01T00:00:00Z', 'h')",
      d.t("zuzadezuz.federation_identity_occurrences"), identity, occurrence)));
}

inline void revoke_occurrence(const Dialect& d, const std::string& identity, const std::string& occurrence,
                              const std::string& effective_at) {
  must(d.exec(fmt::format(
      "INSERT INTO {} (identity_key_id, occurrence_key_id, revoked_at, effective_at, persist_row_hash) "
      "VALUES ('{}', '{}', '2024-01-01T00:00:00Z', '{}', 'h')",
      d.t("zuzadezuz.federation_identity_occurrence_revocations"), identity, occurrence, effective_at)));
}

// A family ("family") or community ("community") whose roster holds `members` (key ids).
inline void add_group(const Dialect& d, const std::string& kind, const std::string& key,
                      const std::vector<std::string>& members) {
  std::string roster = "[";
  for (std::size_t i = 0; i < members.size(); ++i) {
    roster += fmt::format("{}{{\"key_id\":\"{}\",\"role\":\"member\"}}", i == 0 ? "" : ",", members[i]);
  }
  roster += "]";
  must(d.exec(fmt::format(
      "INSERT INTO {0} ({1}_key_id, {1}_name, members, founded_at, consensus_protocol, persist_row_hash) "
      "VALUES ('{2}', 'n', '{3}', '2024-01-01T00:00:00Z', 'majority', 'h')",
      d.t(kind == "family" ? "zuzadezuz.federation_families" : "zuzadezuz.federation_communities"), kind, key, roster)));
}

inline void remove_member(const Dialect& d, const std::string& kind, const std::string& key, const std::string& member,
                          const std::string& effective_at) {
  must(d.exec(fmt::format(
      "INSERT INTO {0} ({1}_key_id, removed_identity_key_id, removed_at, effective_at, persist_row_hash) "
      "VALUES ('{2}', '{3}', '2024-01-01T00:00:00Z', '{4}', 'h')",
      d.t(fmt::format("zuzadezuz.federation_{}_membership_revocations", kind)), kind, key, member, effective_at)));
}

}  // namespace dadur_persist::store::store_testing

namespace dadur_persist::store::types {

// Readable failure output for row comparisons.
inline void PrintTo(const TraceEventRow& r, std::ostream* os) {
  *os << fmt::format("{{{} {} {} #{} {} payload={} ts={}}}", r.agent_id_hash, r.trace_id,
                     schema::events::wire_str(r.event_type), r.attempt_index, r.cohort_scope,
                     trace_rows::payload_text(r), dadur_base::rfc3339::format(r.ts));
}
inline void PrintTo(const TraceLlmCallRow& r, std::ostream* os) { *os << r.to_json(); }

}  // namespace dadur_persist::store::types
