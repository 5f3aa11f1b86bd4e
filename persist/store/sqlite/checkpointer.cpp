#include "persist/store/sqlite/checkpointer.hpp"

#include <sqlite3.h>

#include <utility>

namespace dadur_persist::store::sqlite {

std::expected<std::unique_ptr<Checkpointer>, SqliteError> Checkpointer::start(const std::string& path,
                                                                              Connection& writer,
                                                                              CheckpointSettings settings) {
  auto own = Connection::open(path);
  if (!own) return std::unexpected(std::move(own.error()));
  // A passive checkpoint never waits; the truncating one may wait for a writer to finish.
  // The connection reads the log only once it knows the database is in WAL mode.
  if (auto set = own->execute_batch("PRAGMA busy_timeout = 30000; PRAGMA journal_mode = WAL;"); !set) {
    return std::unexpected(std::move(set.error()));
  }
  if (auto off = writer.execute_batch("PRAGMA wal_autocheckpoint = 0;"); !off) return std::unexpected(std::move(off.error()));
  std::unique_ptr<Checkpointer> self(new Checkpointer(std::move(*own), writer.handle(), settings));
  // Setting the hook replaces SQLite's automatic checkpoint on this connection.
  sqlite3_wal_hook(writer.handle(), &Checkpointer::on_commit, self.get());
  self->thread_ = std::thread([raw = self.get()] { raw->run(); });
  return self;
}

Checkpointer::Checkpointer(Connection own, sqlite3* writer, CheckpointSettings settings)
    : own_(std::move(own)), writer_(writer), settings_(settings) {}

Checkpointer::~Checkpointer() {
  sqlite3_wal_hook(writer_, nullptr, nullptr);
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t Checkpointer::passive_count() const {
  std::lock_guard lock(mutex_);
  return passive_;
}

std::uint64_t Checkpointer::truncate_count() const {
  std::lock_guard lock(mutex_);
  return truncates_;
}

int Checkpointer::on_commit(void* self, sqlite3*, const char*, int pages) {
  auto* c = static_cast<Checkpointer*>(self);
  bool wake = false;
  {
    std::lock_guard lock(c->mutex_);
    c->dirty_ = true;
    c->truncated_ = false;
    c->pages_ = pages;
    c->last_commit_ = std::chrono::steady_clock::now();
    wake = pages >= c->settings_.wake_pages;
  }
  if (wake) c->wake_.notify_one();
  return SQLITE_OK;
}

void Checkpointer::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    wake_.wait_for(lock, settings_.interval, [&] { return stop_ || pages_ >= settings_.wake_pages; });
    if (stop_) break;
    const auto now = std::chrono::steady_clock::now();
    int mode = -1;
    if (dirty_) {
      mode = SQLITE_CHECKPOINT_PASSIVE;
      dirty_ = false;
      pages_ = 0;
    } else if (!truncated_ && now - last_commit_ >= settings_.idle) {
      mode = SQLITE_CHECKPOINT_TRUNCATE;
      truncated_ = true;
    }
    if (mode < 0) continue;
    lock.unlock();
    // A checkpoint that could not copy everything (a reader still needs old pages, a writer is
    // busy) is made again later: nothing is lost, the log just stays until then.
    int log_pages = 0;
    int copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(own_.handle(), nullptr, mode, &log_pages, &copied);
    const bool complete = rc == SQLITE_OK && copied >= log_pages;
    lock.lock();
    if (mode == SQLITE_CHECKPOINT_TRUNCATE) {
      ++truncates_;
      if (rc != SQLITE_OK) truncated_ = false;
    } else {
      ++passive_;
      if (!complete) dirty_ = true;
    }
  }
}

}  // namespace dadur_persist::store::sqlite
