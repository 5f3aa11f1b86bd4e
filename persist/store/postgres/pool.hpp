// The PostgreSQL connection pool: up to `max_size` connections checked out at once, idle ones
// reused first in, first out, no time-outs anywhere (waiting for a free slot, opening a
// connection). Before an idle connection is handed out the pool asks the client whether it is
// closed (a local check, nothing is sent) and discards it if so. When a holder gives a
// connection back inside a transaction (open or failed), the pool rolls it back; a connection
// that cannot be rolled back is discarded, so no holder ever inherits another's transaction.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "persist/store/postgres/client.hpp"

namespace dadur_persist::store::postgres {

struct PoolConfig {
  // libpq keyword/value pairs every pooled connection is opened with.
  std::vector<std::pair<std::string, std::string>> settings;
  std::size_t max_size = 2;
};

// Twice the number of online logical processors (counted once per process), at least 2.
std::size_t default_pool_size();

class Pool;

// A checked-out connection; dropping it gives it back to the pool.
class PooledClient {
 public:
  PooledClient(PooledClient&&) noexcept = default;
  PooledClient& operator=(PooledClient&& other) noexcept;
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;
  ~PooledClient();

  Client& operator*() const { return *client_; }
  Client* operator->() const { return client_.get(); }
  Client& client() const { return *client_; }

 private:
  friend class Pool;
  PooledClient(std::shared_ptr<Pool> pool, std::unique_ptr<Client> client)
      : pool_(std::move(pool)), client_(std::move(client)) {}
  void give_back();

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Client> client_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> create(PoolConfig config);

  // One checkout attempt: waits without limit for a free slot, then hands out an idle
  // connection that is not closed, or opens a new one (whose failure is the error).
  std::expected<PooledClient, PgError> get();

  std::size_t max_size() const { return config_.max_size; }
  struct Status {
    std::size_t checked_out = 0;
    std::size_t idle = 0;
  };
  Status status() const;

 private:
  friend class PooledClient;
  explicit Pool(PoolConfig config) : config_(std::move(config)) {}
  void release(std::unique_ptr<Client> client);

  const PoolConfig config_;
  mutable std::mutex mutex_;
  std::condition_variable slot_freed_;
  std::deque<std::unique_ptr<Client>> idle_;  // front: released longest ago
  std::size_t checked_out_ = 0;
};

}  // namespace dadur_persist::store::postgres
