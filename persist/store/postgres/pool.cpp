#include "persist/store/postgres/pool.hpp"

#include <unistd.h>

#include <algorithm>

namespace dadur_persist::store::postgres {

std::size_t default_pool_size() {
  static const std::size_t size = [] {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return 2 * static_cast<std::size_t>(std::max(1L, online));
  }();
  return size;
}

PooledClient& PooledClient::operator=(PooledClient&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    client_ = std::move(other.client_);
  }
  return *this;
}

PooledClient::~PooledClient() { give_back(); }

void PooledClient::give_back() {
  if (pool_ && client_) pool_->release(std::move(client_));
  pool_.reset();
  client_.reset();
}

std::shared_ptr<Pool> Pool::create(PoolConfig config) {
  config.max_size = std::max<std::size_t>(1, config.max_size);
  return std::shared_ptr<Pool>(new Pool(std::move(config)));
}

std::expected<PooledClient, PgError> Pool::get() {
  std::unique_ptr<Client> reused;
  std::vector<std::unique_ptr<Client>> discarded;
  {
    std::unique_lock lock(mutex_);
    slot_freed_.wait(lock, [&] { return checked_out_ < config_.max_size; });
    ++checked_out_;
    while (!idle_.empty()) {
      auto candidate = std::move(idle_.front());
      idle_.pop_front();
      if (!candidate->is_closed()) {
        reused = std::move(candidate);
        break;
      }
      discarded.push_back(std::move(candidate));
    }
  }
  discarded.clear();  // closes them outside the lock
  if (reused) return PooledClient(shared_from_this(), std::move(reused));

  auto opened = Client::connect(config_.settings);
  if (!opened) {
    {
      std::lock_guard lock(mutex_);
      --checked_out_;
    }
    slot_freed_.notify_one();
    return std::unexpected(std::move(opened.error()));
  }
  return PooledClient(shared_from_this(), std::make_unique<Client>(std::move(*opened)));
}

void Pool::release(std::unique_ptr<Client> client) {
  // A connection given back inside a transaction is rolled back before anyone reuses it;
  // when that fails (or the connection broke), it is dropped instead.
  if (client && !client->transaction_idle()) {
    if (!client->batch_execute("ROLLBACK") || !client->transaction_idle()) client.reset();
  }
  {
    std::lock_guard lock(mutex_);
    --checked_out_;
    if (client) idle_.push_back(std::move(client));
  }
  slot_freed_.notify_one();
}

Pool::Status Pool::status() const {
  std::lock_guard lock(mutex_);
  return Status{checked_out_, idle_.size()};
}

}  // namespace dadur_persist::store::postgres
