// The cohort-scope predicate (persist/scope/sql.hpp) for a PostgreSQL statement that has bound
// `bound` values before it: every "$k" written "$" and k+bound (unchanged for 0), and its values
// as typed parameters (text, or text arrays for the membership branches) in that order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "persist/scope/caller.hpp"
#include "persist/store/postgres/client.hpp"

namespace dadur_persist::store::postgres {

struct PgScopePredicate {
  std::string sql;
  std::vector<Param> params;
};

PgScopePredicate scope_predicate_pg(const scope::CallerScope& scope, std::string_view label_column,
                                    std::string_view target_column, std::size_t bound);

}  // namespace dadur_persist::store::postgres
