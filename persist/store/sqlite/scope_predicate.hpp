// The cohort-scope predicate (persist/scope/sql.hpp) for a SQLite statement that has bound
// `bound` values before it: its placeholders written "?" followed by bound+1, bound+2, ... in
// order of appearance, and its values as texts in that order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "persist/scope/caller.hpp"

namespace dadur_persist::store::sqlite {

struct SqliteScopePredicate {
  std::string sql;
  std::vector<std::string> values;
};

SqliteScopePredicate scope_predicate_sqlite(const scope::CallerScope& scope, std::string_view label_column,
                                            std::string_view target_column, std::size_t bound);

}  // namespace dadur_persist::store::sqlite
