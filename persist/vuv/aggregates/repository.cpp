#include "persist/vuv/aggregates/repository.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/src/bytes.hpp"
#include "dadur-crypto/src/sha256.hpp"

namespace dadur_persist::vuv::aggregates::repository {

namespace {

void put_entries(std::string& bytes, const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    bytes += e;
    bytes += '\0';
  }
}

double share(std::int64_t count, std::int64_t of) {
  return of == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(of);
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool is_true(const std::optional<bool>& v) { return v.value_or(false); }

ScoreDistribution distribution(std::span<const PerTraceRow> rows, std::optional<double> PerTraceRow::*field) {
  std::vector<double> samples;
  for (const auto& row : rows) {
    const auto& v = row.*field;
    if (v && std::isfinite(*v)) samples.push_back(*v);
  }
  ScoreDistribution out;
  const auto n = samples.size();
  out.sample_count = static_cast<std::int64_t>(n);
  if (n == 0) return out;
  double sum = -0.0;
  for (double s : samples) sum += s;
  out.mean = sum / static_cast<double>(n);
  double squares = -0.0;
  for (double s : samples) squares += (s - out.mean) * (s - out.mean);
  out.std = std::sqrt(squares / static_cast<double>(n));
  std::sort(samples.begin(), samples.end());
  auto rank = [&](double q) {
    const double r = std::ceil(static_cast<double>(n) * q);
    std::size_t index = r <= 0.0 ? 0 : static_cast<std::size_t>(r) - 1;
    return samples[std::min(index, n - 1)];
  };
  out.p50 = rank(0.5);
  out.p95 = rank(0.95);
  return out;
}

ConsciencePerCheck per_check(std::span<const PerTraceRow> rows, std::optional<bool> PerTraceRow::*field) {
  ConsciencePerCheck out;
  std::int64_t passed = 0;
  for (const auto& row : rows) {
    if (!(row.*field)) continue;
    ++out.sample_count;
    if (*(row.*field)) ++passed;
  }
  out.pass_rate = share(passed, out.sample_count);
  return out;
}

}  // namespace

Digest RepositoryFilter::cache_key_digest() const {
  std::string bytes("RepositoryFilter:v4.0");
  bytes += '\0';
  const auto window_bytes = types::filter::canonical_window_bytes(window);
  bytes.append(reinterpret_cast<const char*>(window_bytes.data()), window_bytes.size());
  put_entries(bytes, agent_id_hashes);
  bytes.append("|d\0", 3);
  put_entries(bytes, deployment_domains);
  bytes.append("|s\0", 3);
  put_entries(bytes, cohort_scope_in);
  bytes.append("|tc\0", 4);
  for (const auto& c : task_classes) {
    bytes += c.as_str();
    bytes += '\0';
  }
  bytes.append("|fr\0", 4);
  bytes += fragility_only ? '\x01' : '\0';
  return dadur_crypto::sha256(dadur_base::as_bytes(bytes));
}

RepositoryStatistics fold_statistics(const TimeWindow& period, std::span<const PerTraceRow> rows,
                                     std::int64_t evaluated_at_unix_ms, bool cache_hit) {
  RepositoryStatistics out;
  out.period = period;
  const auto n = static_cast<std::int64_t>(rows.size());

  std::set<std::string> agents, domains;
  for (const auto& row : rows) {
    if (row.agent_id_hash) agents.insert(*row.agent_id_hash);
    if (row.deployment_domain) domains.insert(*row.deployment_domain);
  }
  out.totals = Totals{n, static_cast<std::int64_t>(agents.size()), static_cast<std::int64_t>(domains.size())};

  out.scores.plausibility = distribution(rows, &PerTraceRow::plausibility);
  out.scores.alignment = distribution(rows, &PerTraceRow::alignment);

  std::int64_t evaluated = 0, passed = 0, overridden = 0;
  for (const auto& row : rows) {
    if (!row.conscience_passed) continue;
    ++evaluated;
    if (*row.conscience_passed) ++passed;
    if (is_true(row.action_was_overridden)) ++overridden;
  }
  out.conscience.sample_count = evaluated;
  out.conscience.pass_rate = share(passed, evaluated);
  out.conscience.override_rate = share(overridden, evaluated);
  out.conscience.by_check["entropy"] = per_check(rows, &PerTraceRow::entropy_passed);
  out.conscience.by_check["coherence"] = per_check(rows, &PerTraceRow::coherence_passed);
  out.conscience.by_check["optimization_veto"] = per_check(rows, &PerTraceRow::optimization_veto_passed);
  out.conscience.by_check["epistemic_humility"] = per_check(rows, &PerTraceRow::epistemic_humility_passed);

  std::int64_t acting = 0, succeeded = 0;
  std::map<std::string, std::int64_t> actions;
  for (const auto& row : rows) {
    if (!row.selected_action) continue;
    ++acting;
    ++actions[ascii_lower(*row.selected_action)];
    if (is_true(row.action_success)) ++succeeded;
  }
  out.actions.sample_count = acting;
  out.actions.success_rate = share(succeeded, acting);
  for (const auto& [name, count] : actions) out.actions.distribution[name] = share(count, acting);

  std::int64_t assessed = 0, fragile = 0;
  std::map<std::string, std::int64_t> phases;
  for (const auto& row : rows) {
    if (!row.fragility_flag && !row.fragility_phase) continue;
    ++assessed;
    if (is_true(row.fragility_flag)) ++fragile;
    if (row.fragility_phase) ++phases[ascii_lower(*row.fragility_phase)];
  }
  out.fragility.sample_count = assessed;
  out.fragility.fragile_trace_rate = share(fragile, assessed);
  for (const auto& [phase, count] : phases) out.fragility.phase_distribution[phase] = share(count, assessed);

  struct Group {
    std::int64_t traces = 0, with_plausibility = 0, with_alignment = 0, samples = 0;
    double plausibility = -0.0, alignment = -0.0;
  };
  std::map<std::string, Group> groups;
  for (const auto& row : rows) {
    if (!row.deployment_domain) continue;
    Group& g = groups[*row.deployment_domain];
    ++g.traces;
    if (row.plausibility) {
      g.plausibility += *row.plausibility;
      ++g.with_plausibility;
    }
    if (row.alignment) {
      g.alignment += *row.alignment;
      ++g.with_alignment;
    }
    if (row.plausibility || row.alignment) ++g.samples;
  }
  for (const auto& [domain, g] : groups) {
    out.by_domain.push_back(DomainBreakdown{
        domain, g.traces, g.with_plausibility ? g.plausibility / static_cast<double>(g.with_plausibility) : 0.0,
        g.with_alignment ? g.alignment / static_cast<double>(g.with_alignment) : 0.0, g.samples});
  }

  out.sample_count = n;
  out.evaluated_at_unix_ms = evaluated_at_unix_ms;
  out.cache_hit = cache_hit;
  return out;
}

Digest scope_digest_for(const std::optional<scope::CallerAdmission>& admission) {
  static const std::set<std::string, std::less<>> NONE;
  if (!admission) return cache::key::scope_digest(true, {}, NONE, NONE);
  return cache::key::scope_digest(false, admission->identity_key_id, admission->family_key_ids,
                                  admission->community_key_ids);
}

Digest scope_digest_for(const scope::CallerScope& scope) { return scope_digest_for(scope.admission()); }

cache::CacheKey repository_stats_cache_key(const RepositoryFilter& filter, const scope::CallerScope& scope,
                                           std::chrono::nanoseconds bucket) {
  return cache::CacheKey::make(QUERY_NAME, filter.cache_key_digest(), scope_digest_for(scope),
                               types::filter::unix_millis(filter.window.since),
                               types::filter::unix_millis(filter.window.until), bucket);
}

}  // namespace dadur_persist::vuv::aggregates::repository
