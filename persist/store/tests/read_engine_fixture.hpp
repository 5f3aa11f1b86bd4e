// Test support for the read engine: one fixture of traces, model calls and directory rows,
// written the same way into either dialect, and the dialect's read engine over it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/src/json/parse.hpp"
#include "persist/store/postgres/read_engine.hpp"
#include "persist/store/read_sql.hpp"
#include "persist/store/sqlite/read_engine.hpp"
#include "persist/store/tests/trace_fixtures.hpp"
#include "persist/vuv/caches.hpp"

namespace dadur_persist::store::store_testing {

using scope::CallerAdmission;
using scope::CallerScope;

// The read engine of the dialect, with fresh result caches.
inline std::unique_ptr<vuv::ReadEngine> read_engine(const Dialect& d) {
  if (d.is_sqlite()) {
    vuv::install_result_caches(d.sqlite()->components());
    return std::make_unique<sqlite::SqliteReadEngine>(d.sqlite());
  }
  vuv::install_result_caches(d.postgres()->components());
  return std::make_unique<postgres::PostgresReadEngine>(d.postgres());
}

inline dadur_base::json::Object payload(std::string_view text) {
  auto v = dadur_base::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return *v->as_object();
}

// A caller admitted as `identity` (its own occurrence key), with families and communities.
inline CallerScope caller(const std::string& identity, std::vector<std::string> families = {},
                          std::vector<std::string> communities = {}) {
  return CallerScope(CallerAdmission::from_resolved(identity, identity, std::move(families), std::move(communities)));
}

// A stored trace event of the fixture: agent, trace, type, second, scope and payload.
struct FixtureEvent {
  std::string agent;
  std::string trace;
  schema::ReasoningEventType type;
  std::int64_t second;
  std::string scope = "federation";
  std::optional<std::string> target;
  std::string payload = "{}";
  schema::TraceLevel level = schema::TraceLevel::Detailed;
  bool scrubbed = false;
  std::optional<std::string> task_id;
};

// A model call whose parent is the fixture event at `parent` (0-based), at `second`.
struct FixtureCall {
  std::size_t parent;
  std::int64_t second;
  std::uint32_t attempt = 0;
  std::string model = "m";
};

// Writes the events and calls in one batch (event ids are 1, 2, ... in order on a fresh store).
inline void write_traces(const Dialect& d, const std::vector<FixtureEvent>& events, const std::vector<FixtureCall>& calls) {
  decompose::Decomposed rows;
  for (const auto& e : events) {
    auto r = event(e.agent, e.trace, e.type, e.second);
    r.cohort_scope = e.scope;
    r.cohort_target_id = e.target;
    r.payload = payload(e.payload);
    r.trace_level = e.level;
    r.pii_scrubbed = e.scrubbed;
    r.task_id = e.task_id;
    r.deployment_domain = "domain-" + e.agent;
    r.agent_name = "name-" + e.agent;
    rows.events.push_back(std::move(r));
  }
  for (const auto& c : calls) {
    const auto& parent = events.at(c.parent);
    auto call = llm_call(parent.trace, c.second);
    call.parent_event_id = static_cast<std::int64_t>(c.parent) + 1;
    call.attempt_index = c.attempt;
    call.model = c.model;
    rows.llm_calls.push_back(std::move(call));
    rows.llm_call_events.push_back(c.parent);
  }
  auto done = d.backend()->insert_trace_batch(rows);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
}

// A time in the form the store writes it in SQLite ("+00:00"), which PostgreSQL reads too.
inline std::string stored_time(std::int64_t second) { return read_sql::sqlite_time_text(at(second)); }

inline void add_listed_key(const Dialect& d, const std::string& key_id, std::int64_t valid_from,
                           const std::string& identity_type = "agent", const std::string& identity_ref = "ref",
                           bool pqc = false) {
  must(d.exec(fmt::format(
      "INSERT INTO {} (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, valid_from, "
      "registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
      "pqc_completed_at, persist_row_hash) VALUES ('{}', 'AAAA', 'hybrid', '{}', '{}', '{}', '{{}}', {}, 'sig', '{}', "
      "'{}', {}, 'h')",
      d.t("zuzadezuz.federation_keys"), key_id, identity_type, identity_ref, stored_time(valid_from), d.bytes("00"),
      key_id, stored_time(valid_from), pqc ? "'" + stored_time(valid_from) + "'" : "NULL")));
}

inline void add_listed_revocation(const Dialect& d, int id, const std::string& revoked, const std::string& revoking,
                                  std::int64_t revoked_at) {
  must(d.exec(fmt::format(
      "INSERT INTO {} (revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, "
      "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
      "persist_row_hash) VALUES ('{}', '{}', '{}', 'compromised', '{}', '{}', '{{}}', {}, 'sig', '{}', '{}', 'h')",
      d.t("zuzadezuz.federation_revocations"), uuid(id), revoked, revoking, stored_time(revoked_at),
      stored_time(revoked_at), d.bytes("00"), revoking, stored_time(revoked_at))));
}

inline void add_listed_attestation(const Dialect& d, int id, const std::string& attesting, const std::string& attested,
                                   std::int64_t asserted_at, const std::string& scope = "federation",
                                   const std::string& dimension = "", double weight = 0.5) {
  std::string escaped;
  for (char c : dimension) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  const std::string envelope = dimension.empty() ? "{}" : fmt::format(R"({{"dimension":"{}"}})", escaped);
  must(d.exec(fmt::format(
      "INSERT INTO {} (attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, asserted_at, "
      "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
      "persist_row_hash, cohort_scope) VALUES ('{}', '{}', '{}', 'vouches', {}, '{}', '{}', {}, 'sig', '{}', '{}', "
      "'h', '{}')",
      d.t("zuzadezuz.federation_attestations"), uuid(id), attesting, attested, weight, stored_time(asserted_at),
      envelope, d.bytes("00"), attesting, stored_time(asserted_at), scope)));
}

// The read error's kind and text.
template <class R>
void expect_error(const R& result, vuv::Error::Kind kind, const std::string& text) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), kind);
  EXPECT_EQ(result.error().text(), text);
}

inline vuv::TimeWindow window(std::int64_t since, std::int64_t until) { return vuv::TimeWindow{at(since), at(until)}; }

// A test run once per dialect, on a fresh store (a SQLite file) and its read engine.
class ReadEngineTest : public ::testing::TestWithParam<DialectKind> {
 protected:
  void SetUp() override {
    DADUR_REQUIRE_DIALECT(GetParam());
    d_ = std::make_unique<Dialect>(GetParam(), GetParam() == DialectKind::Sqlite);
    engine_ = read_engine(*d_);
  }
  bool sqlite() const { return GetParam() == DialectKind::Sqlite; }
  const vuv::ReadEngine& engine() const { return *engine_; }

  std::unique_ptr<Dialect> d_;
  std::unique_ptr<vuv::ReadEngine> engine_;
};

}  // namespace dadur_persist::store::store_testing
