// Repository statistics: the fold against a Python oracle of its arithmetic (left-to-right sums
// from negative zero, population deviation, nearest rank with math.ceil) on random rows and on
// the edge cases, statistics.pstdev within rounding, and the filter and scoring cache-key digests
// recomputed with hashlib and struct.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <random>

#include "base/src/hex.hpp"
#include "persist/vuv/aggregates/repository.hpp"
#include "persist/vuv/aggregates/scoring.hpp"
#include "persist/vuv/tests/support.hpp"

namespace dadur_persist::vuv::aggregates::repository {
namespace {

namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;
using rfc3339::Instant;

// The oracle: the same fold written in Python from the description; prints each result as the
// compact JSON text the read model writes (non-finite numbers as null, whole floats as 1.0).
const char* const ORACLE = R"(
import json, math, sys, statistics
def share(c, n): return c / n if n else 0.0
def lower(s): return "".join(chr(ord(ch) + 32) if "A" <= ch <= "Z" else ch for ch in s)
def dist(vals):
    xs = [v for v in vals if v is not None and math.isfinite(v)]
    n = len(xs)
    if n == 0: return {"mean": 0.0, "std": 0.0, "p50": 0.0, "p95": 0.0, "sample_count": 0}
    s = -0.0
    for x in xs: s += x
    mean = s / n
    sq = -0.0
    for x in xs: sq += (x - mean) ** 2
    std = math.sqrt(sq / n)
    srt = sorted(xs)
    def rank(q):
        r = math.ceil(n * q)
        i = 0 if r == 0 else r - 1
        return srt[min(i, n - 1)]
    if n > 1:
        assert abs(statistics.pstdev(xs) - std) <= 1e-9 * max(1.0, abs(std)), (statistics.pstdev(xs), std)
    return {"mean": mean, "std": std, "p50": rank(0.5), "p95": rank(0.95), "sample_count": n}
def per_check(rows, f):
    present = [r[f] for r in rows if r[f] is not None]
    return {"pass_rate": share(sum(1 for v in present if v), len(present)), "sample_count": len(present)}
def fold(doc):
    rows = doc["rows"]
    N = len(rows)
    out = {"period": doc["period"]}
    out["totals"] = {"traces": N, "agents": len({r["agent_id_hash"] for r in rows if r["agent_id_hash"] is not None}),
                     "domains": len({r["deployment_domain"] for r in rows if r["deployment_domain"] is not None})}
    out["scores"] = {"plausibility": dist([r["plausibility"] for r in rows]),
                     "alignment": dist([r["alignment"] for r in rows])}
    ce = [r for r in rows if r["conscience_passed"] is not None]
    out["conscience"] = {"pass_rate": share(sum(1 for r in ce if r["conscience_passed"]), len(ce)),
                         "override_rate": share(sum(1 for r in ce if r["action_was_overridden"]), len(ce)),
                         "by_check": {"coherence": per_check(rows, "coherence_passed"),
                                      "entropy": per_check(rows, "entropy_passed"),
                                      "epistemic_humility": per_check(rows, "epistemic_humility_passed"),
                                      "optimization_veto": per_check(rows, "optimization_veto_passed")},
                         "sample_count": len(ce)}
    ab = [r for r in rows if r["selected_action"] is not None]
    counts = {}
    for r in ab:
        k = lower(r["selected_action"]); counts[k] = counts.get(k, 0) + 1
    out["actions"] = {"distribution": {k: share(counts[k], len(ab)) for k in sorted(counts, key=lambda s: s.encode())},
                      "success_rate": share(sum(1 for r in ab if r["action_success"]), len(ab)),
                      "sample_count": len(ab)}
    fa = [r for r in rows if r["fragility_flag"] is not None or r["fragility_phase"] is not None]
    phases = {}
    for r in fa:
        if r["fragility_phase"] is not None:
            k = lower(r["fragility_phase"]); phases[k] = phases.get(k, 0) + 1
    out["fragility"] = {"fragile_trace_rate": share(sum(1 for r in fa if r["fragility_flag"]), len(fa)),
                        "phase_distribution": {k: share(phases[k], len(fa)) for k in sorted(phases, key=lambda s: s.encode())},
                        "sample_count": len(fa)}
    groups = {}
    for r in rows:
        if r["deployment_domain"] is not None: groups.setdefault(r["deployment_domain"], []).append(r)
    def avg(vals):
        vs = [v for v in vals if v is not None]
        if not vs: return 0.0
        s = -0.0
        for v in vs: s += v
        return s / len(vs)
    out["by_domain"] = [{"domain": d, "traces": len(g), "avg_plausibility": avg([r["plausibility"] for r in g]),
                         "avg_alignment": avg([r["alignment"] for r in g]),
                         "sample_count": sum(1 for r in g if r["plausibility"] is not None or r["alignment"] is not None)}
                        for d, g in sorted(groups.items(), key=lambda kv: kv[0].encode())]
    out["sample_count"] = N
    out["evaluated_at_unix_ms"] = doc["evaluated_at_unix_ms"]
    out["cache_hit"] = doc["cache_hit"]
    return out
def clean(v):
    if isinstance(v, float) and not math.isfinite(v): return None
    if isinstance(v, dict): return {k: clean(x) for k, x in v.items()}
    if isinstance(v, list): return [clean(x) for x in v]
    return v
for line in sys.stdin.read().split("\n")[:-1]:
    doc = json.loads(line)
    for r in doc["rows"]:
        for k in ("plausibility", "alignment"):
            if isinstance(r[k], str): r[k] = float(r[k])
    print(json.dumps(clean(fold(doc)), separators=(",", ":"), ensure_ascii=False, allow_nan=False))
)";

// A row as the oracle reads it (NaN and the infinities as the strings "nan", "inf", "-inf").
json::Value row_json(const PerTraceRow& r) {
  auto text = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); };
  auto flag = [](const std::optional<bool>& v) { return v ? json::Value(*v) : json::Value(); };
  auto num = [](const std::optional<double>& v) {
    if (!v) return json::Value();
    if (std::isnan(*v)) return json::Value("nan");
    if (std::isinf(*v)) return json::Value(*v > 0 ? "inf" : "-inf");
    return json::Value::from_f64(*v);
  };
  return json::Value(json::Object{{"deployment_domain", text(r.deployment_domain)},
                                  {"agent_id_hash", text(r.agent_id_hash)},
                                  {"plausibility", num(r.plausibility)},
                                  {"alignment", num(r.alignment)},
                                  {"conscience_passed", flag(r.conscience_passed)},
                                  {"action_was_overridden", flag(r.action_was_overridden)},
                                  {"entropy_passed", flag(r.entropy_passed)},
                                  {"coherence_passed", flag(r.coherence_passed)},
                                  {"optimization_veto_passed", flag(r.optimization_veto_passed)},
                                  {"epistemic_humility_passed", flag(r.epistemic_humility_passed)},
                                  {"selected_action", text(r.selected_action)},
                                  {"action_success", flag(r.action_success)},
                                  {"fragility_flag", flag(r.fragility_flag)},
                                  {"fragility_phase", text(r.fragility_phase)}});
}

const TimeWindow PERIOD{Instant{1735689600, 0}, Instant{1735776000, 500'000'000}};

PerTraceRow plausible(double p, std::optional<std::string> domain = std::nullopt) {
  PerTraceRow r;
  r.plausibility = p;
  r.deployment_domain = std::move(domain);
  return r;
}

std::vector<PerTraceRow> random_rows(std::mt19937_64& rng, std::size_t n) {
  std::uniform_int_distribution<int> pick(0, 9);
  std::uniform_real_distribution<double> score(-2.0, 2.0);
  const std::vector<std::string> domains = {"Prod", "prod", "dev", "ß", "a b"};
  const std::vector<std::string> actions = {"Speak", "SPEAK", "ponder", "Tool", "defer"};
  const std::vector<std::string> phases = {"Early", "late", "MID"};
  auto maybe_bool = [&]() -> std::optional<bool> {
    const int x = pick(rng);
    if (x < 3) return std::nullopt;
    return x % 2 == 0;
  };
  std::vector<PerTraceRow> rows;
  for (std::size_t i = 0; i < n; ++i) {
    PerTraceRow r;
    if (pick(rng) > 1) r.deployment_domain = domains[pick(rng) % domains.size()];
    if (pick(rng) > 0) r.agent_id_hash = fmt::format("agent-{}", pick(rng));
    const int p = pick(rng);
    if (p == 0) r.plausibility = std::nan("");
    else if (p == 1) r.plausibility = INFINITY;
    else if (p > 3) r.plausibility = score(rng);
    if (pick(rng) > 2) r.alignment = score(rng);
    r.conscience_passed = maybe_bool();
    r.action_was_overridden = maybe_bool();
    r.entropy_passed = maybe_bool();
    r.coherence_passed = maybe_bool();
    r.optimization_veto_passed = maybe_bool();
    r.epistemic_humility_passed = maybe_bool();
    if (pick(rng) > 2) r.selected_action = actions[pick(rng) % actions.size()];
    r.action_success = maybe_bool();
    r.fragility_flag = maybe_bool();
    if (pick(rng) > 5) r.fragility_phase = phases[pick(rng) % phases.size()];
    rows.push_back(std::move(r));
  }
  return rows;
}

TEST(FoldStatistics, AgreesWithThePythonOracle) {
  std::vector<std::vector<PerTraceRow>> sets;
  sets.push_back({});
  for (double n : {1.0, 2.0, 3.0, 10.0, 20.0, 21.0, 100.0}) {
    std::vector<PerTraceRow> rows;
    for (int i = 0; i < static_cast<int>(n); ++i) rows.push_back(plausible(static_cast<double>((i * 37) % 101) / 7.0));
    sets.push_back(std::move(rows));
  }
  sets.push_back({plausible(0.8)});
  sets.push_back({plausible(1.0), plausible(3.0)});
  sets.push_back({plausible(std::nan(""), "d"), plausible(0.5, "d"), plausible(0.25, "e")});
  {
    std::vector<PerTraceRow> rows(3);
    rows[0].selected_action = "Speak";
    rows[1].selected_action = "SPEAK";
    rows[2].selected_action = "ponder";
    rows[0].deployment_domain = "Prod";
    rows[1].deployment_domain = "prod";
    rows[2].fragility_phase = "Early";
    rows[1].conscience_passed = true;
    sets.push_back(std::move(rows));
  }
  std::mt19937_64 rng(43);
  for (std::size_t n : {5u, 50u, 400u}) sets.push_back(random_rows(rng, n));

  std::string input;
  std::vector<std::string> ours;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    json::Array rows;
    for (const auto& r : sets[i]) rows.push_back(row_json(r));
    input += json::to_text(json::Value(json::Object{{"period", json::to_value(PERIOD)},
                                                    {"rows", json::Value(std::move(rows))},
                                                    {"evaluated_at_unix_ms", json::Value(static_cast<std::int64_t>(i))},
                                                    {"cache_hit", json::Value(i % 2 == 1)}})) +
             "\n";
    ours.push_back(json::to_text(fold_statistics(PERIOD, sets[i], static_cast<std::int64_t>(i), i % 2 == 1)));
  }
  const auto theirs = vuv_testing::lines_of(dadur_testing::run_python(dadur_testing::system_python(), ORACLE, input));
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << "set " << i;
}

TEST(FoldStatistics, ThePartsEdgeCases) {
  auto none = fold_statistics(PERIOD, {}, 5, false);
  EXPECT_EQ(json::to_text(none.conscience),
            R"({"pass_rate":0.0,"override_rate":0.0,"by_check":{"coherence":{"pass_rate":0.0,"sample_count":0},)"
            R"("entropy":{"pass_rate":0.0,"sample_count":0},"epistemic_humility":{"pass_rate":0.0,"sample_count":0},)"
            R"("optimization_veto":{"pass_rate":0.0,"sample_count":0}},"sample_count":0})");
  EXPECT_EQ(json::to_text(none.actions), R"({"distribution":{},"success_rate":0.0,"sample_count":0})");
  EXPECT_TRUE(none.by_domain.empty());
  const std::vector<PerTraceRow> two = {plausible(1.0), plausible(3.0)};
  EXPECT_EQ(json::to_text(fold_statistics(PERIOD, two, 0, false).scores.plausibility),
            R"({"mean":2.0,"std":1.0,"p50":1.0,"p95":3.0,"sample_count":2})");
  const std::vector<PerTraceRow> nan_row = {plausible(std::nan(""), "d")};
  const auto with_nan = fold_statistics(PERIOD, nan_row, 0, false);
  EXPECT_EQ(with_nan.totals.traces, 1);
  EXPECT_EQ(with_nan.scores.plausibility.sample_count, 0);
  EXPECT_EQ(json::to_text(with_nan.by_domain),
            R"([{"domain":"d","traces":1,"avg_plausibility":null,"avg_alignment":0.0,"sample_count":1}])");
}

TEST(CacheKeyDigests, RepositoryAndScoringRecipesAgreeWithHashlib) {
  const TimeWindow w{Instant{1700000000, 123'456'789}, Instant{1700003600, 999'999'999}};
  const TimeWindow b{Instant{-1, 0}, Instant{0, 1'000'000}};
  RepositoryFilter f1;
  f1.window = w;
  f1.agent_id_hashes = {"a2", "a1"};
  f1.deployment_domains = {"prod", "dev"};
  f1.cohort_scope_in = {"family"};
  f1.task_classes = {TaskClass::WakeupRitual, TaskClass::QaEval};
  f1.fragility_only = true;
  RepositoryFilter f2 = f1;
  std::swap(f2.deployment_domains[0], f2.deployment_domains[1]);
  RepositoryFilter f3;
  f3.window = w;
  const auto admission = scope::CallerAdmission::from_resolved("occ", "I", std::vector<std::string>{"f2", "f1"},
                                                               std::vector<std::string>{});
  const scope::CallerScope caller(admission);
  const std::string out = dadur_testing::run_python(dadur_testing::system_python(), R"(
import hashlib, struct
def ms(s, ns): return s * 1000 + ns // 1000000
def window(a, b): return struct.pack("<q", ms(*a)) + struct.pack("<q", ms(*b))
W = window((1700000000, 123456789), (1700003600, 999999999))
B = window((-1, 0), (0, 1000000))
def repo(agents, domains, scopes, classes, frag):
    b = b"RepositoryFilter:v4.0\x00" + W
    for a in agents: b += a.encode() + b"\x00"
    b += b"|d\x00"
    for d in domains: b += d.encode() + b"\x00"
    b += b"|s\x00"
    for s in scopes: b += s.encode() + b"\x00"
    b += b"|tc\x00"
    for c in classes: b += c.encode() + b"\x00"
    b += b"|fr\x00" + (b"\x01" if frag else b"\x00")
    return hashlib.sha256(b).digest()
def scope_digest(identity, fams, coms):
    b = b"CallerScope:v4.0\x00\x01" + struct.pack("<Q", len(identity)) + identity.encode()
    for g in (fams, coms):
        b += struct.pack("<Q", len(g))
        for x in sorted(g): b += struct.pack("<Q", len(x)) + x.encode()
    return hashlib.sha256(b).digest()
ANON = hashlib.sha256(b"CallerScope:v4.0\x00\x00").digest()
def key(name, fd, sd, a, b):
    bucket = 3600000
    lo, hi = min(a, b), max(a, b)
    raw = b"CacheKey:v4.0\x00" + struct.pack("<Q", len(name)) + name.encode() + fd + sd
    raw += struct.pack("<q", lo // bucket) + struct.pack("<q", hi // bucket) + struct.pack("<q", bucket)
    return hashlib.sha256(raw).hexdigest()
def scoring(ids, baseline, watermark):
    b = b"ScoringFactorsFilter:v1.0\x00" + struct.pack("<Q", len(ids))
    for i in sorted(ids, key=lambda s: s.encode()): b += struct.pack("<Q", len(i.encode())) + i.encode()
    b += b"|w\x00" + W + b"|b\x00" + ((b"\x01" + B) if baseline else b"\x00") + b"|iw\x00" + struct.pack("<q", watermark)
    return hashlib.sha256(b).digest()
a, z = ms(1700000000, 123456789), ms(1700003600, 999999999)
f1 = repo(["a2", "a1"], ["prod", "dev"], ["family"], ["wakeup_ritual", "qa_eval"], True)
print(f1.hex())
print(repo(["a2", "a1"], ["dev", "prod"], ["family"], ["wakeup_ritual", "qa_eval"], True).hex())
print(repo([], [], [], [], False).hex())
print(key("get_repository_statistics:v4.0", f1, scope_digest("I", ["f1", "f2"], []), a, z))
print(key("get_repository_statistics:v4.0", f1, ANON, a, z))
print(key("aggregate_scoring_factors_batch:v1.0", scoring(["b", "a", "ab"], True, -7), ANON, a, z))
print(key("aggregate_scoring_factors_batch:v1.0", scoring(["a", "ab", "b"], True, -7), ANON, a, z))
print(key("aggregate_scoring_factors_batch:v1.0", scoring(["a", "a", "b"], False, 0), scope_digest("I", ["f1", "f2"], []), a, z))
print(key("aggregate_scoring_factors_batch:v1.0", scoring([], False, 0), ANON, a, z))
)");
  const auto lines = vuv_testing::lines_of(out);
  ASSERT_EQ(lines.size(), 9u);
  const auto hex = [](const auto& d) { return dadur_base::hex::encode(d); };
  const auto bucket = std::chrono::seconds(3600);
  EXPECT_EQ(hex(f1.cache_key_digest()), lines[0]);
  EXPECT_EQ(hex(f2.cache_key_digest()), lines[1]);
  EXPECT_NE(lines[0], lines[1]);
  EXPECT_EQ(hex(f3.cache_key_digest()), lines[2]);
  EXPECT_EQ(hex(repository_stats_cache_key(f1, caller, bucket).digest()), lines[3]);
  EXPECT_EQ(hex(repository_stats_cache_key(f1, scope::CallerScope::anonymous(), bucket).digest()), lines[4]);
  using scoring::scoring_factors_cache_key;
  EXPECT_EQ(hex(scoring_factors_cache_key({"b", "a", "ab"}, w, b, std::nullopt, -7, bucket).digest()), lines[5]);
  EXPECT_EQ(lines[5], lines[6]);  // the order of the ids does not matter
  EXPECT_EQ(hex(scoring_factors_cache_key({"a", "a", "b"}, w, std::nullopt, admission, 0, bucket).digest()), lines[7]);
  EXPECT_NE(scoring_factors_cache_key({"a", "b"}, w, std::nullopt, admission, 0, bucket),
            scoring_factors_cache_key({"a", "a", "b"}, w, std::nullopt, admission, 0, bucket));
  EXPECT_NE(scoring_factors_cache_key({"a"}, w, std::nullopt, std::nullopt, 0, bucket),
            scoring_factors_cache_key({"a"}, w, std::nullopt, std::nullopt, 1, bucket));
  EXPECT_EQ(hex(scoring_factors_cache_key({}, w, std::nullopt, std::nullopt, 0, bucket).digest()), lines[8]);
}

}  // namespace
}  // namespace dadur_persist::vuv::aggregates::repository
