// The migration tool set up with each dialect's embedded migration set (persist/migrations/
// {postgres,sqlite}/duzi/), target the latest version, history table `dadur_persist_schema_history`.
#pragma once

#include "persist/store/migration_runner.hpp"

namespace dadur_persist::store::postgres::embedded::migrations {
migration::Runner runner();
}

namespace dadur_persist::store::sqlite::embedded::migrations {
migration::Runner runner();
}
