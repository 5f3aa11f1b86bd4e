// Keeps a database file's write-ahead log bounded without making a writer wait for it.
//
// The writer connection's automatic checkpoints are off; instead each commit reports the log's
// size (SQLite's WAL hook) and a thread of its own, on a connection of its own, copies the log
// back into the database: a passive checkpoint (it never blocks readers or the writer) on a timer
// while commits keep coming and at once when the log passes a page count, and one truncating
// checkpoint once the database has been idle for a while, which empties the log file.
//
// A checkpoint only copies committed pages; a crash at any moment (of the writer or of the
// checkpointer) leaves every committed transaction readable, as SQLite's own recovery replays
// the log on the next open.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "persist/store/sqlite/connection.hpp"

namespace dadur_persist::store::sqlite {

// The checkpointer's settings; the defaults suit a node's ingest.
struct CheckpointSettings {
  // How often a log that has grown is checkpointed passively.
  std::chrono::milliseconds interval{1000};
  // A log of this many pages (4 KiB each by default) is checkpointed at once.
  std::int64_t wake_pages = 4096;
  // After this long without a commit the log is checkpointed once more and truncated.
  std::chrono::milliseconds idle{5000};
};

class Checkpointer {
 public:
  // Starts checkpointing the database file at `path` for the writer connection `writer`, whose
  // automatic checkpoints it turns off. Failure: the text of the connection that could not be
  // opened or set up.
  static std::expected<std::unique_ptr<Checkpointer>, SqliteError> start(const std::string& path, Connection& writer,
                                                                         CheckpointSettings settings = {});
  // Stops the thread (waiting for a checkpoint under way) and gives the writer back its hook.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Checkpoints made so far: passive and truncating (for tests and metrics).
  std::uint64_t passive_count() const;
  std::uint64_t truncate_count() const;

 private:
  Checkpointer(Connection own, sqlite3* writer, CheckpointSettings settings);
  static int on_commit(void* self, sqlite3* db, const char* name, int pages);
  void run();

  Connection own_;
  sqlite3* writer_;
  CheckpointSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool dirty_ = false;       // commits since the last checkpoint
  bool truncated_ = true;    // the log is empty since the last truncating checkpoint
  std::int64_t pages_ = 0;   // the log's size at the last commit
  std::chrono::steady_clock::time_point last_commit_ = std::chrono::steady_clock::now();
  std::uint64_t passive_ = 0;
  std::uint64_t truncates_ = 0;
  std::thread thread_;
};

}  // namespace dadur_persist::store::sqlite
