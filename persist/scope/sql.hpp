// The cohort-scope read predicate: one SQL condition, built from the caller's scope, that admits
// exactly the rows the caller may see. Rows under an open label ("affiliations", "species",
// "biosphere", "federation") are visible to everybody; rows under "self", "family" or "community"
// only to an admitted caller that the row's target column names (its identity, one of its
// families, one of its communities). Any other label, other letter case, or NULL matches nothing.
//
// The text uses "?" placeholders (SQLite) or "$1", "$2", ... (PostgreSQL), numbered from the
// start; the dialect wrappers (scope_predicate_sqlite / scope_predicate_pg in the store) renumber
// them after the values a query binds before the predicate. Every value is bound, never spliced.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "persist/scope/caller.hpp"

namespace dadur_persist::scope::sql {

enum class Dialect { Sqlite, Postgres };

// One value to bind: a single text, or (PostgreSQL membership branches) a list of texts.
using ScopeParam = std::variant<std::string, std::vector<std::string>>;

struct ScopePredicate {
  std::string sql;
  std::vector<ScopeParam> params;  // in placeholder order
};

// The open labels, in this order.
inline constexpr std::string_view OPEN_LABELS[] = {"affiliations", "species", "biosphere", "federation"};

// The predicate over the label column and the target column for the caller. Never fails.
ScopePredicate cohort_scope_sql_predicate(Dialect dialect, std::string_view label_column, std::string_view target_column,
                                          const CallerScope& scope);

// One membership branch ("family" or "community"): "(L = 'label' AND 1=0)" without members;
// otherwise "(L = 'label' AND T = ANY($n))" with the members as one list (PostgreSQL, counter
// advanced) or "(L = 'label' AND T IN (?,?,...))" with one value per member (SQLite).
std::string target_membership_branch(Dialect dialect, std::string_view label_column, std::string_view label,
                                     std::string_view target_column, const std::set<std::string, std::less<>>& members,
                                     std::size_t& counter, std::vector<ScopeParam>& params);

// The k-th "?" (from 1) becomes "?{start + k}".
std::string renumber_sqlite(std::string_view sql, std::size_t start);
// Every "$d" becomes "${start + d}"; the text is unchanged when start is 0.
std::string renumber_pg(std::string_view sql, std::size_t start);

}  // namespace dadur_persist::scope::sql
