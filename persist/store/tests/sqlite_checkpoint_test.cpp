// The SQLite back end's write-ahead log off the writer's path: a writer killed with SIGKILL in
// the middle of batches and of checkpoints loses no batch it had reported written and leaves no
// part of one; an idle database gets its log emptied.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "persist/store/sqlite.hpp"
#include "testing/src/child_process.hpp"
#include "testing/src/testing.hpp"

namespace dadur_persist::store::sqlite {
namespace {

using namespace std::chrono_literals;

constexpr int BATCH_ROWS = 200;  // the batch writer's

// Stored rows per batch and how many of them lack their features, read on a fresh connection.
struct Stored {
  std::map<int, std::pair<std::int64_t, std::int64_t>> batches;
  std::string integrity;
};

Stored read_back(const std::string& path) {
  Stored out;
  auto conn = Connection::open(path);
  EXPECT_TRUE(conn.has_value());
  auto check = conn->prepare("PRAGMA integrity_check");
  EXPECT_TRUE(check.has_value());
  if (*check->step()) out.integrity = check->column_text(0);
  auto stmt = conn->prepare(
      "SELECT CAST(substr(trace_id, 7) AS INTEGER), count(*), sum(extracted_features IS NULL) FROM trace_events "
      "GROUP BY trace_id");
  EXPECT_TRUE(stmt.has_value());
  while (*stmt->step()) out.batches[static_cast<int>(stmt->column_int64(0))] = {stmt->column_int64(1), stmt->column_int64(2)};
  return out;
}

TEST(SqliteCheckpoints, AKilledWriterLosesNoReportedBatchAndLeavesNoPartOfOne) {
  dadur_testing::TempDir dir;
  const std::string path = (dir.path() / "crash.db").string();
  std::mt19937 rng(20261217);
  int next = 0;
  for (int round = 0; round < 12; ++round) {
    // Odd rounds checkpoint after nearly every write, so that kills land inside checkpoints.
    dadur_testing::ChildProcess child({DADUR_PERSIST_BATCH_WRITER_BIN, path, std::to_string(next), round % 2 ? "8" : "100000"});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (child.lines().size() < 2 && !child.finished() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(rng)));
    child.kill();
    child.wait();
    const auto lines = child.lines();
    ASSERT_GE(lines.size(), 2u) << "round " << round << ": the writer did not get going";
    const int last = std::stoi(lines.back());

    const Stored stored = read_back(path);
    EXPECT_EQ(stored.integrity, "ok") << "round " << round;
    for (int n = 0; n <= last; ++n) EXPECT_TRUE(stored.batches.contains(n)) << "round " << round << ": batch " << n << " lost";
    for (const auto& [n, counts] : stored.batches) {
      EXPECT_EQ(counts.first, BATCH_ROWS) << "round " << round << ": batch " << n << " stored in part";
      EXPECT_EQ(counts.second, 0) << "round " << round << ": batch " << n << " without its features";
    }
    ASSERT_FALSE(stored.batches.empty());
    next = stored.batches.rbegin()->first + 1;
  }
}

TEST(SqliteCheckpoints, AnIdleDatabaseGetsItsLogEmptied) {
  dadur_testing::TempDir dir;
  const std::string path = (dir.path() / "idle.db").string();
  CheckpointSettings settings;
  settings.interval = 20ms;
  settings.idle = 100ms;
  auto backend = SqliteBackend::open(path, settings);
  ASSERT_TRUE(backend.has_value()) << backend.error().to_string();
  ASSERT_TRUE((*backend)->run_migrations().has_value());
  const std::filesystem::path wal = path + "-wal";
  ASSERT_GT(std::filesystem::file_size(wal), 0u);
  // Polled, not timed: the checkpointer truncates the log once the database has been idle.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::filesystem::file_size(wal) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  // Written rows stay readable through another connection.
  EXPECT_EQ(read_back(path).integrity, "ok");
}

}  // namespace
}  // namespace dadur_persist::store::sqlite
