// The lookup on the token-verification path: the user-certificate store's `get_by_kid` on SQLite
// and PostgreSQL, next to a bare prepared SELECT of the same row by the unique `jwt_kid` index
// on the same database in the same run. Each case prints lookups per second of both, their
// ratio and the bound it is held to (0.80).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/src/json/parse.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/wa_cert/postgres.hpp"
#include "persist/wa_cert/sqlite.hpp"
#include "testing/src/testing.hpp"

namespace {

using dadur_persist::store::PostgresBackend;
using dadur_persist::store::SqliteBackend;
namespace wa_cert = dadur_persist::wa_cert;

constexpr double BOUND = 0.80;
constexpr int USERS = 1000;
constexpr int ROUNDS = 5000;

wa_cert::WaCert user(int i) {
  wa_cert::WaCert c;
  c.wa_id = "wa-" + std::to_string(i);
  c.name = "User " + std::to_string(i);
  c.pubkey = "pk-" + std::to_string(i);
  c.jwt_kid = "kid-" + std::to_string(i);
  c.scopes = *dadur_base::json::parse(R"(["read","write"])");
  c.custom_permissions = *dadur_base::json::parse(R"({"memory":true})");
  c.created = {1'700'000'000, 123'456'000};
  return c;
}

// Lookups per second of each way, measured in interleaved slices of 100 lookups so that a change
// of load on the machine falls on all of them alike.
template <class... Lookup>
std::array<double, sizeof...(Lookup)> per_second(Lookup&&... lookup) {
  constexpr std::size_t N = sizeof...(Lookup);
  std::array<std::chrono::duration<double>, N> spent{};
  for (int slice = 0; slice < ROUNDS / 100; ++slice) {
    std::size_t way = 0;
    (
        [&] {
          const auto start = std::chrono::steady_clock::now();
          for (int i = 0; i < 100; ++i) {
            if (!lookup("kid-" + std::to_string((slice * 100 + i) % USERS))) std::abort();
          }
          spent[way++] += std::chrono::steady_clock::now() - start;
        }(),
        ...);
  }
  std::array<double, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = ROUNDS / spent[i].count();
  return out;
}

// `reprepared`: the bare SELECT prepared anew for every lookup, as the store does by design (no
// statement outlives its call); it shows how much of the gap that costs.
void report(benchmark::State& state, double store, double bare, double reprepared) {
  state.counters["get_by_kid/s"] = store;
  state.counters["bare_select/s"] = bare;
  state.counters["bare_reprepared/s"] = reprepared;
  state.counters["ratio"] = bare > 0 ? store / bare : 0;
  state.counters["bound"] = BOUND;
}

void BM_SqliteGetByKid(benchmark::State& state) {
  dadur_testing::TempDir dir;
  auto opened = SqliteBackend::open((dir / "bench.db").string());
  if (!opened || !(*opened)->run_migrations()) {
    state.SkipWithError("sqlite set-up failed");
    return;
  }
  std::shared_ptr<const SqliteBackend> backend = *opened;
  const wa_cert::sqlite::SqliteWaCertBackend store(backend);
  for (int i = 0; i < USERS; ++i) (void)store.upsert_wa_cert(user(i));
  const std::string text =
      std::string("SELECT ") + std::string(wa_cert::WA_CERT_COLUMNS) + " FROM zuzadezuz_wa_cert WHERE jwt_kid = ?1";
  for (auto _ : state) {
    // The bare statements run on a connection of their own to the same file.
    auto conn = dadur_persist::store::sqlite::Connection::open((dir / "bench.db").string());
    auto stmt = conn->prepare(text);
    const auto figures = per_second(
        [&](const std::string& kid) {
          auto found = store.get_by_kid(kid);
          return found && *found;
        },
        [&](const std::string& kid) {
          (void)stmt->bind(1, std::string_view(kid));
          auto row = stmt->step();
          const bool ok = row && *row;
          if (ok) benchmark::DoNotOptimize(stmt->column_text_view(0));
          (void)stmt->reset();
          return ok;
        },
        [&](const std::string& kid) {
          auto once = conn->prepare(text);
          (void)once->bind(1, std::string_view(kid));
          auto row = once->step();
          return row && *row;
        });
    report(state, figures[0], figures[1], figures[2]);
  }
}

void BM_PostgresGetByKid(benchmark::State& state) {
  if (!dadur_testing::pg_server_url()) {
    state.SkipWithError("no PostgreSQL server (set DADUR_TEST_PG_URL)");
    return;
  }
  dadur_testing::PgDatabase db;
  auto connected = PostgresBackend::connect(db.url());
  if (!connected || !(*connected)->run_migrations()) {
    state.SkipWithError("postgres set-up failed");
    return;
  }
  std::shared_ptr<const PostgresBackend> backend = *connected;
  const wa_cert::postgres::PostgresWaCertBackend store(backend);
  for (int i = 0; i < USERS; ++i) (void)store.upsert_wa_cert(user(i));
  for (auto _ : state) {
    auto client = backend->checkout();
    const std::string text =
        std::string("SELECT ") + std::string(wa_cert::WA_CERT_COLUMNS) + " FROM zuzadezuz.wa_cert WHERE jwt_kid = $1";
    const auto figures = per_second(
        [&](const std::string& kid) {
          auto found = store.get_by_kid(kid);
          return found && *found;
        },
        [&](const std::string& kid) {
          auto rows = (*client)->query_prepared(text, {dadur_persist::store::postgres::Param::text(kid)});
          return rows && rows->size() == 1;
        },
        [&](const std::string& kid) {
          auto rows = (*client)->query(text, {dadur_persist::store::postgres::Param::text(kid)});
          return rows && rows->size() == 1;
        });
    report(state, figures[0], figures[1], figures[2]);
  }
}

BENCHMARK(BM_SqliteGetByKid)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostgresGetByKid)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
