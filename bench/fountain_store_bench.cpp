// The fountain content store against a bare table in the same database: admission
// (put_fountain_content) of a unit of 64 symbols of 16 KiB, one hybrid verification and 64
// SHA-256 included, against the same 64 byte strings inserted in one transaction into a bare
// table; and the read (get_fountain_content, every symbol re-hashed) against a plain select of
// them. Each iteration times both, so each figure is printed beside its bound from the same run:
// the counter `ratio` is bare time / store time (targets on an SQLite file: admission 0.60 or
// more, read 0.40 or more). PostgreSQL is reported beside (DADUR_TEST_PG_URL; skipped without it),
// and the tier eviction of a unit of 10,000 symbols.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-crypto/src/ml_dsa.hpp"
#include "persist/fountain/admit.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/transaction.hpp"
#include "persist/store/sqlite.hpp"
#include "testing/src/testing.hpp"

namespace {

namespace store = dadur_persist::store;
namespace admit = dadur_persist::fountain::admit;
using dadur_base::Bytes;
using Clock = std::chrono::steady_clock;

template <typename T>
T must(std::expected<T, store::Error> r) {
  if (!r) {
    fmt::print(stderr, "{}\n", r.error().to_string());
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

constexpr std::uint32_t SYMBOLS = 64;
constexpr std::size_t SYMBOL_SIZE = 16 * 1024;

struct Unit {
  store::FountainManifestV1 manifest;
  std::vector<store::FountainSymbolV1> symbols;
};

// A signed unit of `total` symbols of `size` bytes (n_source = 3/4 of them).
Unit make_unit(const std::string& content_id, std::uint32_t total, std::size_t size) {
  static const auto edk = *dadur_crypto::Ed25519Signer::from_seed(Bytes(32, 1));
  static const auto mlk = *dadur_crypto::MlDsa65Signer::from_seed(Bytes(32, 2));
  auto b64 = [](const Bytes& b) { return dadur_base::base64::encode(b); };
  Unit u;
  auto& m = u.manifest;
  m.content_id = content_id;
  m.corpus_kind = "bench";
  m.n_source = total - total / 4;
  m.k_repair = total / 4;
  m.symbol_size = static_cast<std::uint32_t>(size);
  m.original_content_length = std::uint64_t{m.n_source} * size;
  m.min_viable_symbols = m.n_source;
  for (std::uint32_t i = 0; i < total; ++i) {
    Bytes bytes(size);
    for (std::size_t j = 0; j < size; ++j) bytes[j] = static_cast<std::uint8_t>(i * 131 + j * 7 + content_id.size());
    m.symbol_hashes.push_back(admit::symbol_sha256_hex(bytes));
    u.symbols.push_back({content_id, i, static_cast<std::uint8_t>(i % 256), std::move(bytes)});
  }
  m.envelope = dadur_base::json::Object{{"pubkey_ed25519", b64(*edk.public_key())},
                                        {"pubkey_ml_dsa_65", b64(*mlk.public_key())}};
  m.pqc_key_id = "bench-publisher";
  const Bytes message = *m.canonical_bytes();
  const Bytes ed_sig = *edk.sign(message);
  Bytes bound = message;
  bound.insert(bound.end(), ed_sig.begin(), ed_sig.end());
  m.signature = b64(ed_sig);
  m.signature_ml_dsa_65 = b64(*mlk.sign(bound));
  return u;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The bare-table bound of one dialect.
class Bare {
 public:
  virtual ~Bare() = default;
  virtual void insert(int unit, const std::vector<store::FountainSymbolV1>& symbols) = 0;
  virtual std::size_t select(int unit) = 0;  // bytes read
};

class SqliteBare final : public Bare {
 public:
  explicit SqliteBare(std::shared_ptr<store::SqliteBackend> b) : b_(std::move(b)) {
    b_->with_connection([](store::sqlite::Connection& c) {
      (void)c.execute_batch("CREATE TABLE IF NOT EXISTS bench_bare (unit INTEGER NOT NULL, id INTEGER NOT NULL, "
                            "bytes BLOB NOT NULL, PRIMARY KEY (unit, id))");
    });
  }
  void insert(int unit, const std::vector<store::FountainSymbolV1>& symbols) override {
    b_->with_connection([&](store::sqlite::Connection& c) {
      (void)c.execute_batch("BEGIN DEFERRED");
      auto st = *c.prepare("INSERT INTO bench_bare (unit, id, bytes) VALUES (?1, ?2, ?3)");
      for (const auto& s : symbols) {
        (void)st.reset();
        (void)st.bind(1, std::int64_t{unit});
        (void)st.bind(2, std::int64_t{s.symbol_id});
        (void)st.bind_blob(3, s.symbol_bytes);
        if (!st.step()) std::abort();
      }
      (void)c.execute_batch("COMMIT");
    });
  }
  std::size_t select(int unit) override {
    std::vector<Bytes> rows;
    b_->with_connection([&](store::sqlite::Connection& c) {
      auto st = *c.prepare("SELECT bytes FROM bench_bare WHERE unit = ?1 ORDER BY id");
      (void)st.bind(1, std::int64_t{unit});
      while (*st.step()) rows.push_back(std::get<Bytes>(st.column_value(0)));
    });
    std::size_t n = 0;
    for (const auto& r : rows) n += r.size();
    return n;
  }

 private:
  std::shared_ptr<store::SqliteBackend> b_;
};

class PostgresBare final : public Bare {
 public:
  explicit PostgresBare(std::shared_ptr<store::PostgresBackend> b) : b_(std::move(b)) {
    auto c = must(b_->get_client());
    (void)c->batch_execute("CREATE TABLE IF NOT EXISTS bench_bare (unit BIGINT NOT NULL, id BIGINT NOT NULL, "
                           "bytes BYTEA NOT NULL, PRIMARY KEY (unit, id))");
  }
  void insert(int unit, const std::vector<store::FountainSymbolV1>& symbols) override {
    namespace pg = store::postgres;
    auto c = must(b_->get_client());
    auto tx = *pg::Transaction::begin(*c);
    for (const auto& s : symbols) {
      const pg::Param params[] = {pg::Param::int8(unit), pg::Param::int8(s.symbol_id), pg::Param::bytea(s.symbol_bytes)};
      if (!c->execute_prepared("INSERT INTO bench_bare (unit, id, bytes) VALUES ($1, $2, $3)", params)) std::abort();
    }
    (void)tx.commit();
  }
  std::size_t select(int unit) override {
    namespace pg = store::postgres;
    auto c = must(b_->get_client());
    auto rows = *c->query("SELECT bytes FROM bench_bare WHERE unit = $1 ORDER BY id", {pg::Param::int8(unit)});
    std::size_t n = 0;
    for (int i = 0; i < rows.size(); ++i) n += rows.value(i, 0).size();
    return n;
  }

 private:
  std::shared_ptr<store::PostgresBackend> b_;
};

struct Fixture {
  std::unique_ptr<dadur_testing::TempDir> dir;
  std::unique_ptr<dadur_testing::PgDatabase> pg;
  std::shared_ptr<store::Backend> backend;
  std::unique_ptr<Bare> bare;
};

// nullopt when the dialect is not available.
std::optional<Fixture> open(bool postgres) {
  Fixture f;
  if (postgres) {
    if (std::getenv("DADUR_TEST_PG_URL") == nullptr) return std::nullopt;
    f.pg = std::make_unique<dadur_testing::PgDatabase>();
    auto b = must(store::PostgresBackend::connect(f.pg->url()));
    f.bare = std::make_unique<PostgresBare>(b);
    f.backend = b;
  } else {
    f.dir = std::make_unique<dadur_testing::TempDir>();
    auto b = must(store::SqliteBackend::open((*f.dir / "bench.db").string()));
    f.bare = std::make_unique<SqliteBare>(b);
    f.backend = b;
  }
  must(f.backend->run_migrations());
  return f;
}

// The store's mean time beside the bare table's, their ratio (bare / store) and its target.
void report(benchmark::State& state, double store_s, double bare_s, double target) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["store_ms"] = store_s / n * 1e3;
  state.counters["bare_ms"] = bare_s / n * 1e3;
  state.counters["ratio"] = bare_s / store_s;
  state.counters["target"] = target;
}

void admission(benchmark::State& state, bool postgres) {
  auto f = open(postgres);
  if (!f) {
    state.SkipWithError("DADUR_TEST_PG_URL unset");
    return;
  }
  double store_s = 0, bare_s = 0;
  int unit = 0;
  for (auto _ : state) {
    Unit u = make_unit(fmt::format("unit-{}", unit), SYMBOLS, SYMBOL_SIZE);
    auto start = Clock::now();
    must(f->backend->put_fountain_content(u.manifest, u.symbols));
    const double s = seconds_since(start);
    start = Clock::now();
    f->bare->insert(unit, u.symbols);
    bare_s += seconds_since(start);
    store_s += s;
    state.SetIterationTime(s);
    ++unit;
  }
  report(state, store_s, bare_s, 0.60);
}

void read(benchmark::State& state, bool postgres) {
  auto f = open(postgres);
  if (!f) {
    state.SkipWithError("DADUR_TEST_PG_URL unset");
    return;
  }
  Unit u = make_unit("unit-read", SYMBOLS, SYMBOL_SIZE);
  must(f->backend->put_fountain_content(u.manifest, u.symbols));
  f->bare->insert(0, u.symbols);
  double store_s = 0, bare_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto content = must(f->backend->get_fountain_content("unit-read", "bench"));
    const double s = seconds_since(start);
    if (!content || content->symbols.size() != SYMBOLS) std::abort();
    start = Clock::now();
    benchmark::DoNotOptimize(f->bare->select(0));
    bare_s += seconds_since(start);
    store_s += s;
    state.SetIterationTime(s);
  }
  report(state, store_s, bare_s, 0.40);
}

// Tier eviction of a unit of 10,000 small symbols to "t5" (every row deleted); reported only.
void evict(benchmark::State& state, bool postgres) {
  auto f = open(postgres);
  if (!f) {
    state.SkipWithError("DADUR_TEST_PG_URL unset");
    return;
  }
  Unit u = make_unit("unit-evict", 10000, 64);
  for (auto _ : state) {
    must(f->backend->put_fountain_content(u.manifest, u.symbols));
    const auto start = Clock::now();
    const auto deleted = must(f->backend->evict_fountain_content_to_tier("unit-evict", "bench",
                                                                          store::FountainTier::T4));
    state.SetIterationTime(seconds_since(start));
    if (deleted != 2500) std::abort();
  }
}

void BM_SqliteFountainAdmission(benchmark::State& s) { admission(s, false); }
void BM_SqliteFountainRead(benchmark::State& s) { read(s, false); }
void BM_SqliteFountainEvict10k(benchmark::State& s) { evict(s, false); }
void BM_PostgresFountainAdmission(benchmark::State& s) { admission(s, true); }
void BM_PostgresFountainRead(benchmark::State& s) { read(s, true); }
void BM_PostgresFountainEvict10k(benchmark::State& s) { evict(s, true); }

}  // namespace

BENCHMARK(BM_SqliteFountainAdmission)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_SqliteFountainRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_SqliteFountainEvict10k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PostgresFountainAdmission)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_PostgresFountainRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_PostgresFountainEvict10k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
