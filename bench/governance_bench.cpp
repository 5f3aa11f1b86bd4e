// The active-membership listing that every scoped read and write-scope admission runs, next to
// the plain roster listing for the same member in the same run, on an SQLite file: a member of
// one family and a member of twenty (the active listing reads each listed family's removals,
// n + 1 reads). The store also holds 1,000 families of other members, each with one removal.
//
// Reported: active_us and plain_us per call, and share = plain / active (the active listing's
// speed as a share of the plain one's), with its bound 0.45 for the one-family member.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/directory_fixture.hpp"
#include "persist/store/tests/key_record_fixture.hpp"
#include "testing/src/testing.hpp"

namespace {

namespace fed = dadur_persist::federation;
using Instant = dadur_base::rfc3339::Instant;

constexpr int OTHER_FAMILIES = 1000;

using dadur_persist::store::store_testing::user_key_record;

struct Store {
  dadur_testing::TempDir dir;
  std::shared_ptr<fed::FederationDirectory> directory;
  std::string error;
};

bool put_family(const fed::FederationDirectory& d, const std::string& id, std::vector<std::string> members,
                std::string& error) {
  auto k = d.put_public_key(user_key_record(id));
  if (!k) return error = k.error().to_string(), false;
  fed::Family f;
  f.family_key_id = id;
  f.family_name = "family " + id;
  for (auto& m : members) f.members.push_back({std::move(m), Instant{1'767'225'600, 0}, std::nullopt});
  f.founded_at = Instant{1'767'225'600, 0};
  f.consensus_protocol = "majority";
  auto put = d.put_family(f);
  if (!put) return error = put.error().to_string(), false;
  // One removal of another member in every family: the active listing reads a row per family.
  auto removed = d.put_family_membership_revocation(
      {id, "gone", Instant{1'767'225'600, 0}, Instant{1'767'225'600, 0}, std::nullopt, {}, ""});
  if (!removed) return error = removed.error().to_string(), false;
  return true;
}

void fill(Store& s) {
  s.directory = dadur_bench::sqlite_directory((s.dir.path() / "store.db").string());
  if (!s.directory) {
    s.error = "the store did not open";
    return;
  }
  const auto& d = *s.directory;
  for (const char* id : {"one", "twenty", "gone", "other-a", "other-b"}) {
    if (auto k = d.put_public_key(user_key_record(id)); !k) {
      s.error = k.error().to_string();
      return;
    }
  }
  for (int i = 0; i < OTHER_FAMILIES; ++i) {
    if (!put_family(d, "o" + std::to_string(i), {"other-a", "other-b", "gone"}, s.error)) return;
  }
  if (!put_family(d, "f-one", {"other-a", "one", "gone"}, s.error)) return;
  for (int i = 0; i < 20; ++i) {
    if (!put_family(d, "f-twenty-" + std::to_string(i), {"twenty", "other-b", "gone"}, s.error)) return;
  }
}

const Store& store() {
  static Store s;
  static const bool filled = (fill(s), true);
  (void)filled;
  return s;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Argument: the number of families of the member (1 or 20).
void BM_ActiveFamiliesNextToThePlainListing(benchmark::State& state) {
  const auto& s = store();
  const std::string member = state.range(0) == 1 ? "one" : "twenty";
  const auto expected = static_cast<std::size_t>(state.range(0));
  if (!s.directory || s.directory->list_families_for_member_active(member).value_or(std::vector<fed::Family>{}).size() != expected) {
    state.SkipWithError(("the families were not stored: " + s.error).c_str());
    for (auto _ : state) {
    }
    return;
  }
  double active = 0, plain = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(s.directory->list_families_for_member_active(member));
    active += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(s.directory->list_families_for_member(member));
    plain += seconds_since(t0);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["active_us"] = active / n * 1e6;
  state.counters["plain_us"] = plain / n * 1e6;
  state.counters["share"] = plain / active;
  if (state.range(0) == 1) state.counters["bound_share"] = 0.45;
  state.SetLabel(state.range(0) == 1 ? "member of 1 family" : "member of 20 families");
}

BENCHMARK(BM_ActiveFamiliesNextToThePlainListing)->ArgName("families")->Arg(1)->Arg(20)->MinTime(2)->UseRealTime();

}  // namespace
