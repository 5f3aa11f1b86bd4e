#include "persist/store/postgres/scope_predicate.hpp"

#include <variant>

#include "persist/scope/sql.hpp"

namespace dadur_persist::store::postgres {

PgScopePredicate scope_predicate_pg(const scope::CallerScope& scope, std::string_view label_column,
                                    std::string_view target_column, std::size_t bound) {
  auto built = scope::sql::cohort_scope_sql_predicate(scope::sql::Dialect::Postgres, label_column, target_column, scope);
  PgScopePredicate out{scope::sql::renumber_pg(built.sql, bound), {}};
  out.params.reserve(built.params.size());
  for (const auto& p : built.params) {
    if (const auto* text = std::get_if<std::string>(&p)) {
      out.params.push_back(Param::text(*text));
    } else {
      out.params.push_back(Param::text_array(std::get<std::vector<std::string>>(p)));
    }
  }
  return out;
}

}  // namespace dadur_persist::store::postgres
