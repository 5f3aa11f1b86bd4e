// Signed attestation writes per second through the directory (put_attestation with every gate:
// key reads, dimension policy, the revocation read, content hash and the strict hybrid
// verification, then the insert) of a 1 KB "scores" record by a hybrid attester, on SQLite and
// PostgreSQL, next to verify_hybrid of the same bytes measured in the same run.
//
// Bound: on SQLite, put_attestation reaches at least 60% of the verify_hybrid rate. Each
// directory case reports "ratio_to_verify" once the verification case has run; the PostgreSQL
// figure is reported with its ratio too. The PostgreSQL case needs DADUR_TEST_PG_URL.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/parse.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-crypto/src/ml_dsa.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "bench/directory_fixture.hpp"
#include "persist/verify/canonical.hpp"
#include "persist/verify/hybrid.hpp"
#include "testing/src/testing.hpp"

namespace {

namespace fed = dadur_persist::federation;
namespace hybrid = dadur_persist::verify::hybrid;
using dadur_base::base64::encode;

struct Signed {
  dadur_base::json::Value envelope;
  dadur_base::Bytes canonical;
  std::string hash, ed25519_pub, ml_dsa_pub, ed25519_sig, ml_dsa_sig;
};

const Signed& signed_record() {
  static const Signed s = [] {
    Signed out;
    out.envelope = *dadur_base::json::parse(fmt::format(
        R"({{"attestation_type":"scores","attested_key_id":"subject","dimension":"quality:v1","score":0.75,)"
        R"("body":"{}"}})",
        std::string(900, 'x')));
    out.canonical = *dadur_persist::verify::canonical::vuv_produce_canonicalize(out.envelope);
    out.hash = dadur_base::hex::encode(dadur_crypto::sha256(out.canonical));
    auto ed = *dadur_crypto::Ed25519Signer::random();
    auto ml = *dadur_crypto::MlDsa65Signer::random();
    const auto ed_sig = *ed.sign(out.canonical);
    dadur_base::Bytes pq_message = out.canonical;
    pq_message.insert(pq_message.end(), ed_sig.begin(), ed_sig.end());
    out.ed25519_pub = encode(ed.public_key_bytes());
    out.ml_dsa_pub = encode(ml.public_key_bytes());
    out.ed25519_sig = encode(ed_sig);
    out.ml_dsa_sig = encode(*ml.sign(pq_message));
    return out;
  }();
  return s;
}

fed::KeyRecord key_row(const std::string& id, const Signed& s) {
  fed::KeyRecord k;
  k.key_id = id;
  k.pubkey_ed25519_base64 = s.ed25519_pub;
  k.pubkey_ml_dsa_65_base64 = s.ml_dsa_pub;
  k.algorithm = "hybrid";
  k.identity_type = "agent";
  k.identity_ref = id;
  k.valid_from = dadur_base::rfc3339::Instant{1'735'689'600, 0};
  k.registration_envelope = *dadur_base::json::parse(R"({"register":"bench"})");
  k.original_content_hash = "00";
  k.scrub_signature_classical = "c2ln";
  k.scrub_key_id = id;
  k.scrub_timestamp = k.valid_from;
  return k;
}

fed::Attestation record(const Signed& s, std::uint64_t n) {
  fed::Attestation a;
  a.attestation_id = fmt::format("00000000-0000-4000-8000-{:012d}", n);
  a.attesting_key_id = "signer";
  a.attested_key_id = "subject";
  a.attestation_type = "scores";
  a.asserted_at = dadur_base::rfc3339::Instant{1'760'000'000, 0};
  a.attestation_envelope = s.envelope;
  a.original_content_hash = s.hash;
  a.scrub_signature_classical = s.ed25519_sig;
  a.scrub_signature_pqc = s.ml_dsa_sig;
  a.scrub_key_id = "signer";
  a.scrub_timestamp = a.asserted_at;
  a.pqc_completed_at = a.asserted_at;
  return a;
}

std::map<std::string, double>& rates() {
  static std::map<std::string, double> r;
  return r;
}

void BM_VerifyHybrid(benchmark::State& state) {
  const Signed& s = signed_record();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto ok = hybrid::verify_hybrid(s.canonical, s.ed25519_sig, s.ml_dsa_sig, s.ed25519_pub, s.ml_dsa_pub,
                                    hybrid::HybridPolicy::strict(), std::nullopt);
    if (!ok) {
      state.SkipWithError(ok.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(ok);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (secs > 0) rates()["verify"] = static_cast<double>(state.iterations()) / secs;
  state.counters["per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

template <class Make>
void put_case(benchmark::State& state, const std::string& label, Make make) {
  const Signed& s = signed_record();
  std::shared_ptr<fed::FederationDirectory> dir = make();
  if (!dir) {
    state.SkipWithError("no database for this case");
    return;
  }
  for (const char* id : {"signer", "subject"}) {
    if (auto put = dir->put_public_key(key_row(id, s)); !put) {
      state.SkipWithError(put.error().to_string().c_str());
      return;
    }
  }
  static std::uint64_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto put = dir->put_attestation(record(s, ++n));
    if (!put) {
      state.SkipWithError(put.error().to_string().c_str());
      return;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (secs > 0 && rates().contains("verify")) {
    state.counters["ratio_to_verify"] = static_cast<double>(state.iterations()) / secs / rates()["verify"];
  }
  state.SetLabel(label);
}

void BM_PutAttestationSqlite(benchmark::State& state) {
  static dadur_testing::TempDir dir_path;
  put_case(state, "sqlite (bound: ratio_to_verify >= 0.60)",
           [&] { return dadur_bench::sqlite_directory((dir_path / "bench.db").string()); });
}

void BM_PutAttestationPostgres(benchmark::State& state) {
  if (!dadur_testing::pg_server_url()) {
    state.SkipWithError("DADUR_TEST_PG_URL unset");
    return;
  }
  static dadur_testing::PgDatabase db;
  put_case(state, "postgres (no bound)", [&] { return dadur_bench::postgres_directory(db.url()); });
}

BENCHMARK(BM_VerifyHybrid)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_PutAttestationSqlite)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_PutAttestationPostgres)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
