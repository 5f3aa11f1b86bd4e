// A signed attestation's dry run from Python against the direct C++ check, on one SQLite file:
//   - `Engine.verify_signed_attestation` (record decode, the store's record checks, key lookup,
//     Ed25519 and ML-DSA-65 verification) from the distribution's Python, a child process
//     (persist_signing_bench.py), CALLS calls per round;
//   - the C++ `verify_hybrid_via_directory` of the same canonical bytes, key id and signatures
//     through the directory over the same file, CALLS calls per round.
// The rounds of the two roads alternate; the bound is Python at 85% or more of the direct road's
// pace (direct seconds / Python seconds >= 0.85, medians of the rounds).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/src/base64.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/value.hpp"
#include "persist/federation/key_directory.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/verify/hybrid.hpp"
#include "bench/python_child.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadur_persist;
using Clock = std::chrono::steady_clock;

constexpr int CALLS = 100;
constexpr int ROUNDS = 25;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::string member(const dadur_base::json::Value& v, std::string_view name) {
  const auto* o = v.as_object();
  const auto* m = o ? o->find(name) : nullptr;
  auto s = m ? m->as_string() : std::nullopt;
  if (!s) fail("missing " + std::string(name));
  return std::string(*s);
}

}  // namespace

int main() {
  dadur_testing::TempDir dir;
  const std::string path = (dir / "signing.db").string();
  // The Python road prepares the attestation, prints what the direct road needs, then runs one
  // round per line it reads and answers with the round's seconds.
  dadur_bench::PythonChild python(std::string(DADUR_SOURCE_DIR) + "/bench/persist_signing_bench.py",
                                  {std::string("sqlite:///") + path, dir.path().string(), std::to_string(CALLS)},
                                  {{"DADUR_DATA_DIR", dir.path().string()}, {"DADUR_PERSIST_KEYRING_PATH_OK", "1"}});
  auto prepared = dadur_base::json::parse(python.line());
  if (!prepared) fail("prepared line: " + prepared.error().to_string());
  const std::string key_id = member(*prepared, "key_id");
  const auto canonical = dadur_base::base64::decode(member(*prepared, "canonical_b64"));
  if (!canonical) fail("canonical base64");
  const std::string ed = member(*prepared, "ed");
  const std::string pq = member(*prepared, "pq");

  auto backend = store::SqliteBackend::open(path);
  if (!backend) fail("open: " + backend.error().to_string());
  const federation::FederationKeyDirectory directory(
      std::make_shared<const store::sqlite::SqliteFederationDirectory>(*backend));
  auto direct_round = [&] {
    const auto t0 = Clock::now();
    for (int i = 0; i < CALLS; ++i) {
      auto ok = verify::hybrid::verify_hybrid_via_directory(directory, *canonical, key_id, ed, pq,
                                                            verify::hybrid::HybridPolicy::strict(), std::nullopt);
      if (!ok) fail("verify_hybrid_via_directory: " + ok.error().to_string());
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };

  direct_round();
  python.seconds("round");
  std::vector<double> direct_rounds;
  std::vector<double> python_rounds;
  for (int r = 0; r < ROUNDS; ++r) {
    direct_rounds.push_back(direct_round());
    python_rounds.push_back(python.seconds("round"));
  }
  const double direct = median(direct_rounds);
  const double py = median(python_rounds);
  const double ratio = direct / py;
  std::printf("sqlite     verify_signed_attestation, %d calls: direct verify_hybrid_via_directory %.1f us/call, "
              "Python %.1f us/call; direct/Python %.2f (bound >= 0.85: %s)\n",
              CALLS, direct / CALLS * 1e6, py / CALLS * 1e6, ratio, ratio >= 0.85 ? "met" : "NOT met");
  return 0;
}
