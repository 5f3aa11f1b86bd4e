// The archive of expired federation keys on a migrated SQLite file: a key that a revocation still
// references stays (one WARN event counts it), an unreferenced one goes, and the run succeeds
// every time instead of failing as a whole.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "persist/maintenance/sqlite.hpp"
#include "persist/store/sqlite.hpp"
#include "testing/src/log_capture.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadur_persist;

constexpr std::string_view KEPT = "expired federation keys kept: other rows still reference them";

std::string key_row(const std::string& id, const std::string& valid_until) {
  return "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
         "valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
         "scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ('" + id + "', 'pk', 'hybrid', 'agent', '" + id +
         "', '2020-01-01T00:00:00Z', " + valid_until + ", '{}', x'00', 'sig', 'k_root', '2020-01-01T00:00:00Z', 'h');";
}

TEST(ArchiveExpiredKeys, AReferencedKeyStaysAndIsCountedOnce) {
  dadur_testing::TempDir dir;
  auto opened = store::SqliteBackend::open((dir / "m.db").string());
  ASSERT_TRUE(opened);
  std::shared_ptr<const store::SqliteBackend> backend = *opened;
  ASSERT_TRUE(backend->run_migrations());
  const std::string seed =
      key_row("k_root", "NULL") + key_row("k_ref", "'2020-06-01 00:00:00'") + key_row("k_free", "'2020-06-01T00:00:00Z'") +
      key_row("k_new", "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 days')") +
      "INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, revoked_at, effective_at, "
      "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
      "persist_row_hash) VALUES ('r1', 'k_ref', 'k_root', '2021-01-01T00:00:00Z', '2021-01-01T00:00:00Z', '{}', x'00', "
      "'sig', 'k_root', '2021-01-01T00:00:00Z', 'h');";
  ASSERT_TRUE(backend->with_connection([&](store::sqlite::Connection& c) { return c.execute_batch(seed); }));

  const maintenance::sqlite::SqliteMaintenanceBackend runs(backend);
  for (const std::uint64_t expected_deleted : {1u, 0u}) {
    dadur_testing::LogCapture log("dadur_persist::maintenance");
    auto report = runs.archive_expired(maintenance::ArchiveWindow::substrate_default());
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->per_module.at("federation_keys_expired"), expected_deleted);
    EXPECT_EQ(report->per_module.size(), 4u);
    EXPECT_EQ(report->total_removed, expected_deleted);
    EXPECT_EQ(log.count_exact(KEPT), 1u);
    EXPECT_NE(log.fields_of(KEPT).find('1'), std::string::npos) << log.fields_of(KEPT);
  }
  auto left = dadur_testing::run_process(
      {"sqlite3", (dir / "m.db").string(), "SELECT key_id FROM federation_keys ORDER BY key_id"});
  EXPECT_EQ(left.out, "k_new\nk_ref\nk_root\n");
  // The umbrella run succeeds on the same rows.
  auto maintained = runs.maintain();
  ASSERT_TRUE(maintained) << maintained.error().to_string();
  EXPECT_EQ(maintained->vacuum.dialect, "sqlite");
}

}  // namespace
