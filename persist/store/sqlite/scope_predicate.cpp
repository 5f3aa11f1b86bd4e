#include "persist/store/sqlite/scope_predicate.hpp"

#include <variant>

#include "persist/scope/sql.hpp"

namespace dadur_persist::store::sqlite {

SqliteScopePredicate scope_predicate_sqlite(const scope::CallerScope& scope, std::string_view label_column,
                                            std::string_view target_column, std::size_t bound) {
  auto built = scope::sql::cohort_scope_sql_predicate(scope::sql::Dialect::Sqlite, label_column, target_column, scope);
  SqliteScopePredicate out{scope::sql::renumber_sqlite(built.sql, bound), {}};
  out.values.reserve(built.params.size());
  // SQLite predicates hold single texts only.
  for (auto& p : built.params) out.values.push_back(std::get<std::string>(std::move(p)));
  return out;
}

}  // namespace dadur_persist::store::sqlite
