// A SQLite database file and its -wal and -shm files are readable by their owner only, whatever
// the umask; an existing database left open to others is narrowed when it is opened. Another
// user (Python under uid 65534) cannot read the database.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "persist/store/sqlite.hpp"
#include "testing/src/testing.hpp"

namespace dadur_persist::store::sqlite {
namespace {

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Opens `path`, switches it to WAL and writes a row, keeping the connection open (so the -wal
// and -shm files exist); the connection.
Connection open_and_write(const std::string& path) {
  auto conn = Connection::open(path);
  EXPECT_TRUE(conn.has_value());
  EXPECT_TRUE(conn->execute_batch("PRAGMA journal_mode=WAL"));
  EXPECT_TRUE(conn->execute_batch("CREATE TABLE IF NOT EXISTS t (x TEXT)"));
  EXPECT_TRUE(conn->execute_batch("INSERT INTO t VALUES ('password hash')"));
  return std::move(*conn);
}

TEST(SqliteFileModes, DatabaseWalAndShmAreOwnerOnly) {
  dadur_testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const mode_t old_mask = ::umask(022);
  const auto fresh = (dir.path() / "fresh.db").string();
  auto conn = open_and_write(fresh);
  // An existing database made open to others before this version.
  const auto old = (dir.path() / "old.db").string();
  { std::ofstream(old).close(); }
  ::chmod(old.c_str(), 0644);
  auto reopened = open_and_write(old);
  ::umask(old_mask);
  for (const auto& db : {fresh, old}) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(mode_of(db + suffix), 0600u) << db << suffix;
    }
  }
  if (::getuid() != 0) GTEST_SKIP() << "needs root to read as another user";
  const std::string probe = R"(
import os, sys
os.setgid(65534); os.setuid(65534)
for path in sys.argv[1:]:
    try:
        open(path, "rb").read(16)
        print("read")
    except PermissionError:
        print("refused")
)";
  const auto control = dir.path() / "control";
  { std::ofstream(control) << "open"; }
  ::chmod(control.c_str(), 0644);
  auto r = dadur_testing::run_process({dadur_testing::system_python(), "-c", probe, control.string(), fresh, fresh + "-wal"});
  EXPECT_EQ(r.out, "read\nrefused\nrefused\n") << r.err;
}

}  // namespace
}  // namespace dadur_persist::store::sqlite
