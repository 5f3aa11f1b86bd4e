#include "persist/scope/sql.hpp"

#include <cctype>

#include <fmt/format.h>

namespace dadur_persist::scope::sql {

namespace {

std::string open_list() {
  std::string out;
  for (std::string_view label : OPEN_LABELS) {
    if (!out.empty()) out += ',';
    out += '\'';
    out += label;
    out += '\'';
  }
  return out;
}

}  // namespace

std::string target_membership_branch(Dialect dialect, std::string_view label_column, std::string_view label,
                                     std::string_view target_column, const std::set<std::string, std::less<>>& members,
                                     std::size_t& counter, std::vector<ScopeParam>& params) {
  if (members.empty()) return fmt::format("({} = '{}' AND 1=0)", label_column, label);
  std::string clause;
  if (dialect == Dialect::Postgres) {
    clause = fmt::format("{} = ANY(${})", target_column, counter);
    ++counter;
    params.emplace_back(std::vector<std::string>(members.begin(), members.end()));
  } else {
    std::string marks;
    for (const auto& m : members) {
      if (!marks.empty()) marks += ',';
      marks += '?';
      params.emplace_back(m);
    }
    clause = fmt::format("{} IN ({})", target_column, marks);
  }
  return fmt::format("({} = '{}' AND {})", label_column, label, clause);
}

ScopePredicate cohort_scope_sql_predicate(Dialect dialect, std::string_view label_column, std::string_view target_column,
                                          const CallerScope& scope) {
  const std::string open = open_list();
  if (scope.is_anonymous()) return {fmt::format("({} IN ({}))", label_column, open), {}};
  const CallerAdmission& admission = *scope.admission();
  std::size_t counter = 1;
  std::vector<ScopeParam> params;
  std::string self_mark = "?";
  if (dialect == Dialect::Postgres) self_mark = fmt::format("${}", counter++);
  params.emplace_back(admission.identity_key_id);
  const std::string self = fmt::format("({} = 'self' AND {} = {})", label_column, target_column, self_mark);
  const std::string family = target_membership_branch(dialect, label_column, "family", target_column,
                                                      admission.family_key_ids, counter, params);
  const std::string community = target_membership_branch(dialect, label_column, "community", target_column,
                                                         admission.community_key_ids, counter, params);
  return {fmt::format("({} IN ({}) OR {} OR {} OR {})", label_column, open, self, family, community),
          std::move(params)};
}

std::string renumber_sqlite(std::string_view sql, std::size_t start) {
  std::string out;
  out.reserve(sql.size() + 8);
  std::size_t k = 0;
  for (char c : sql) {
    out += c;
    if (c == '?') out += std::to_string(start + ++k);
  }
  return out;
}

std::string renumber_pg(std::string_view sql, std::size_t start) {
  if (start == 0) return std::string(sql);
  std::string out;
  out.reserve(sql.size() + 8);
  for (std::size_t i = 0; i < sql.size();) {
    if (sql[i] == '$' && i + 1 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i + 1]))) {
      std::size_t j = i + 1;
      std::size_t d = 0;
      while (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j]))) d = d * 10 + (sql[j++] - '0');
      out += '$';
      out += std::to_string(start + d);
      i = j;
    } else {
      out += sql[i++];
    }
  }
  return out;
}

}  // namespace dadur_persist::scope::sql
