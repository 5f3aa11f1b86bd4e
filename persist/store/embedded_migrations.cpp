#include "persist/store/embedded_migrations.hpp"

#include "persist/migrations/embedded.hpp"

namespace dadur_persist::store::postgres::embedded::migrations {
migration::Runner runner() { return migration::Runner::from_files(dadur_persist::migrations::postgres_files()); }
}  // namespace dadur_persist::store::postgres::embedded::migrations

namespace dadur_persist::store::sqlite::embedded::migrations {
migration::Runner runner() { return migration::Runner::from_files(dadur_persist::migrations::sqlite_files()); }
}  // namespace dadur_persist::store::sqlite::embedded::migrations
