// The delegation walk against its own reads: reachable_under_scope from an issuer to a target
// five hops down, on a directory where every key issued 50 attestations (one delegation on the
// chain, 49 scores), next to the same reads made directly (for each of the five keys the walk
// expands: the current-key read and list_attestations_by), in the same run.
//
// Bound: on the SQLite file the direct reads take at least 90% of the walk's time
// ("reads_share_of_walk" >= 0.90). The PostgreSQL figure is reported without a bound and needs
// DADUR_TEST_PG_URL; without it the case is skipped.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench/directory_fixture.hpp"
#include "persist/federation/attestation_admission.hpp"
#include "testing/src/testing.hpp"

namespace {

namespace fed = dadur_persist::federation;
namespace adm = dadur_persist::federation::admission;

constexpr int kHops = 5;
constexpr int kPerKey = 50;
constexpr int kKeys = 200;  // the chain's six keys and the keys the scores are about

std::string key(int i) { return fmt::format("bk{:04d}", i); }

// One INSERT per table: the keys, then every key's 50 attestations.
std::string seed_sql(bool postgres) {
  const std::string schema = postgres ? "zuzadezuz." : "";
  const std::string bytes = postgres ? "'\\x00'::bytea" : "X'00'";
  std::string sql = fmt::format(
      "INSERT INTO {}federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, valid_from, "
      "registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
      "persist_row_hash) VALUES ",
      schema);
  for (int i = 0; i < kKeys; ++i) {
    sql += fmt::format("{}('{}', 'pk', 'hybrid', 'agent', '{}', '2025-01-01T00:00:00+00:00', '{{}}', {}, 's', '{}', "
                       "'2025-01-01T00:00:00+00:00', 'h')",
                       i ? ", " : "", key(i), key(i), bytes, key(i));
  }
  sql += fmt::format(
      "; INSERT INTO {}federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, "
      "asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
      "scrub_timestamp, persist_row_hash) VALUES ",
      schema);
  int n = 0;
  for (int k = 0; k < kKeys; ++k) {
    for (int j = 0; j < kPerKey; ++j, ++n) {
      const bool chain_edge = k < kHops && j == kPerKey / 2;
      const std::string to = chain_edge ? key(k + 1) : key((k * 7 + j) % kKeys);
      const std::string envelope = chain_edge ? R"({"scope":["s"],"sub_delegation":true})"
                                              : fmt::format(R"({{"dimension":"quality:v1","score":{}}})", j);
      sql += fmt::format("{}('00000000-0000-4000-8000-{:012d}', '{}', '{}', '{}', '2025-06-{:02d}T00:00:{:02d}+00:00', "
                         "'{}', {}, 's', '{}', '2025-06-01T00:00:00+00:00', 'h')",
                         n ? ", " : "", n, key(k), to, chain_edge ? "delegates_to" : "scores", 1 + j % 28, j % 60,
                         envelope, bytes, key(k));
    }
  }
  return sql;
}

std::shared_ptr<fed::FederationDirectory> seeded(bool postgres) {
  if (postgres) {
    static std::unique_ptr<dadur_testing::PgDatabase> db;
    static std::shared_ptr<fed::FederationDirectory> dir;
    if (!dir && dadur_testing::pg_server_url()) {
      db = std::make_unique<dadur_testing::PgDatabase>();
      auto backend = dadur_persist::store::PostgresBackend::connect(db->url());
      if (!backend || !(*backend)->run_migrations()) return nullptr;
      auto client = (*backend)->get_client();
      if (!client) return nullptr;
      const std::string sql = seed_sql(true);
      const auto semicolon = sql.find("; ");
      if (!(*client)->query(sql.substr(0, semicolon)) || !(*client)->query(sql.substr(semicolon + 2))) return nullptr;
      dir = std::make_shared<dadur_persist::store::postgres::PostgresFederationDirectory>(*backend);
    }
    return dir;
  }
  static dadur_testing::TempDir tmp;
  static std::shared_ptr<fed::FederationDirectory> dir;
  if (!dir) {
    auto backend = dadur_persist::store::SqliteBackend::open((tmp / "trust_graph.db").string());
    if (!backend || !(*backend)->run_migrations()) return nullptr;
    auto done = (*backend)->with_connection([&](auto& conn) { return conn.execute_batch(seed_sql(false)); });
    if (!done) return nullptr;
    dir = std::make_shared<dadur_persist::store::sqlite::SqliteFederationDirectory>(*backend);
  }
  return dir;
}

std::map<std::string, double>& seconds_per_op() {
  static std::map<std::string, double> s;
  return s;
}

void report(benchmark::State& state, const std::string& dialect, const std::string& what, double seconds) {
  auto& s = seconds_per_op();
  s[dialect + what] = seconds / static_cast<double>(state.iterations());
  const auto walk = s.find(dialect + "walk");
  const auto reads = s.find(dialect + "reads");
  if (walk != s.end() && reads != s.end()) {
    state.counters["reads_share_of_walk"] = reads->second / walk->second;
    state.SetLabel(dialect == "sqlite" ? "bound: reads_share_of_walk >= 0.90" : "reported without a bound");
  }
}

template <bool Postgres>
void BM_Walk(benchmark::State& state) {
  auto dir = seeded(Postgres);
  if (!dir) return state.SkipWithError("no database for this case");
  const adm::DirectoryGraph graph(*dir);
  if (!adm::reachable_under_scope(graph, key(0), key(kHops), "s", kHops).value_or(false)) {
    return state.SkipWithError("the target is not reached");
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(adm::reachable_under_scope(graph, key(0), key(kHops), "s", kHops));
  report(state, Postgres ? "postgres" : "sqlite", "walk",
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

template <bool Postgres>
void BM_SameReadsDirect(benchmark::State& state) {
  auto dir = seeded(Postgres);
  if (!dir) return state.SkipWithError("no database for this case");
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int k = 0; k < kHops; ++k) {
      benchmark::DoNotOptimize(dir->lookup_current_federation_key(key(k)));
      benchmark::DoNotOptimize(dir->list_attestations_by(key(k)));
    }
  }
  report(state, Postgres ? "postgres" : "sqlite", "reads",
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

BENCHMARK(BM_Walk<false>)->Name("BM_Walk/sqlite")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SameReadsDirect<false>)->Name("BM_SameReadsDirect/sqlite")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Walk<true>)->Name("BM_Walk/postgres")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SameReadsDirect<true>)->Name("BM_SameReadsDirect/postgres")->Unit(benchmark::kMicrosecond);

}  // namespace
