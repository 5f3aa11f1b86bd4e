// Hybrid verifications per second through the federation directory (verify_hybrid_via_directory
// with the signer's key row read from the real directory: an envelope of about 2 KB, Ed25519 and
// ML-DSA-65 halves, the ML-DSA-65 key on the row), on SQLite and PostgreSQL, next to the same
// verification over an in-memory key directory measured in the same run.
//
// Bound: on SQLite, at least 85% of the in-memory rate. Each directory case reports its ratio
// to the in-memory case ("ratio_to_memory") once both have run; the PostgreSQL figure is
// reported without a bound. The PostgreSQL case needs DADUR_TEST_PG_URL (scripts/pg-fixture);
// without it it is skipped.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "base/src/base64.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/log.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-crypto/src/ml_dsa.hpp"
#include "persist/federation/key_directory.hpp"
#include "bench/directory_fixture.hpp"
#include "persist/verify/hybrid.hpp"
#include "testing/src/testing.hpp"

namespace {

namespace fed = dadur_persist::federation;
namespace kd = dadur_persist::verify::key_directory;
namespace hybrid = dadur_persist::verify::hybrid;
using dadur_base::base64::encode;

struct Signed {
  std::string message;
  std::string ed25519_pub, ml_dsa_pub, ed25519_sig, ml_dsa_sig;
};

const Signed& signed_envelope() {
  static const Signed s = [] {
    Signed out;
    out.message = R"({"kind":"envelope","body":")" + std::string(1950, 'x') + R"(","seq":1})";
    auto ed = *dadur_crypto::Ed25519Signer::random();
    auto ml = *dadur_crypto::MlDsa65Signer::random();
    const auto ed_sig = *ed.sign(dadur_base::as_bytes(out.message));
    dadur_base::Bytes pq_message(out.message.begin(), out.message.end());
    pq_message.insert(pq_message.end(), ed_sig.begin(), ed_sig.end());
    out.ed25519_pub = encode(ed.public_key_bytes());
    out.ml_dsa_pub = encode(ml.public_key_bytes());
    out.ed25519_sig = encode(ed_sig);
    out.ml_dsa_sig = encode(*ml.sign(pq_message));
    return out;
  }();
  return s;
}

fed::KeyRecord signer_row(const Signed& s) {
  fed::KeyRecord k;
  k.key_id = "signer";
  k.pubkey_ed25519_base64 = s.ed25519_pub;
  k.pubkey_ml_dsa_65_base64 = s.ml_dsa_pub;
  k.algorithm = "hybrid";
  k.identity_type = "agent";
  k.identity_ref = "signer";
  k.valid_from = dadur_base::rfc3339::Instant{1'735'689'600, 0};
  k.registration_envelope = *dadur_base::json::parse(R"({"register":"signer"})");
  k.original_content_hash = "00";
  k.scrub_signature_classical = "c2ln";
  k.scrub_key_id = "signer";
  k.scrub_timestamp = k.valid_from;
  return k;
}

class MemoryKeys : public kd::KeyDirectory {
 public:
  explicit MemoryKeys(kd::KeyRecord r) : record_(std::move(r)) {}
  std::expected<std::optional<kd::KeyRecord>, kd::DirectoryError> lookup_public_key(std::string_view) const override {
    return record_;
  }

 private:
  kd::KeyRecord record_;
};

std::map<std::string, double>& rates() {
  static std::map<std::string, double> r;
  return r;
}

void run(benchmark::State& state, const kd::KeyDirectory& keys, const std::string& label) {
  const Signed& s = signed_envelope();
  for (auto _ : state) {
    auto ok = hybrid::verify_hybrid_via_directory(keys, dadur_base::as_bytes(s.message), "signer", s.ed25519_sig,
                                                  s.ml_dsa_sig, hybrid::HybridPolicy::strict(), std::nullopt);
    if (!ok) {
      state.SkipWithError(ok.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["verifications_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                                  benchmark::Counter::kIsRate);
  state.SetLabel(label);
}

void BM_VerifyInMemory(benchmark::State& state) {
  const Signed& s = signed_envelope();
  const MemoryKeys keys(kd::KeyRecord{"signer", s.ed25519_pub, s.ml_dsa_pub});
  const auto start = std::chrono::steady_clock::now();
  run(state, keys, "in-memory key directory");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (secs > 0) rates()["memory"] = static_cast<double>(state.iterations()) / secs;
}

template <class Make>
void directory_case(benchmark::State& state, const std::string& name, Make make) {
  const Signed& s = signed_envelope();
  std::shared_ptr<fed::FederationDirectory> dir = make();
  if (!dir) {
    state.SkipWithError("no database for this case");
    return;
  }
  if (auto put = dir->put_public_key(signer_row(s)); !put) {
    state.SkipWithError(put.error().to_string().c_str());
    return;
  }
  const fed::FederationKeyDirectory keys(dir);
  const auto start = std::chrono::steady_clock::now();
  run(state, keys, name + " key directory (bound on SQLite: >= 0.85 of in-memory)");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (secs > 0 && rates().contains("memory")) {
    const double rate = static_cast<double>(state.iterations()) / secs;
    state.counters["ratio_to_memory"] = rate / rates()["memory"];
  }
}

void BM_VerifyViaSqliteDirectory(benchmark::State& state) {
  static dadur_testing::TempDir dir_path;
  directory_case(state, "sqlite", [&] { return dadur_bench::sqlite_directory((dir_path / "bench.db").string()); });
}

void BM_VerifyViaPostgresDirectory(benchmark::State& state) {
  if (!dadur_testing::pg_server_url()) {
    state.SkipWithError("DADUR_TEST_PG_URL unset");
    return;
  }
  static dadur_testing::PgDatabase db;
  directory_case(state, "postgres", [&] { return dadur_bench::postgres_directory(db.url()); });
}

BENCHMARK(BM_VerifyInMemory)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_VerifyViaSqliteDirectory)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_VerifyViaPostgresDirectory)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

namespace {

// The directory's share alone: one key-row lookup through the verification adapter.
void BM_LookupViaSqliteDirectory(benchmark::State& state) {
  static dadur_testing::TempDir dir_path;
  auto backend = dadur_persist::store::SqliteBackend::open((dir_path / "lookup.db").string());
  if (!backend || !(*backend)->run_migrations()) {
    state.SkipWithError("sqlite");
    return;
  }
  auto dir = std::make_shared<dadur_persist::store::sqlite::SqliteFederationDirectory>(*backend);
  (void)dir->put_public_key(signer_row(signed_envelope()));
  const fed::FederationKeyDirectory keys(dir);
  for (auto _ : state) benchmark::DoNotOptimize(keys.lookup_public_key("signer"));
}
BENCHMARK(BM_LookupViaSqliteDirectory)->Unit(benchmark::kMicrosecond);

}  // namespace
