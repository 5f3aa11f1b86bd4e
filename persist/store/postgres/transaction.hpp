// A transaction on one PostgreSQL connection: begun with "START TRANSACTION" (the server's
// default isolation and access mode), ended by commit(); dropped while still open it sends
// "ROLLBACK" and ignores the outcome, so an operation that fails or returns early leaves nothing.
//
//   auto tx = Transaction::begin(*client);           // PgError on failure
//   ... statements on *client ...
//   if (auto done = tx->commit(); !done) ...;
#pragma once

#include <expected>
#include <utility>

#include "persist/store/postgres/client.hpp"

namespace dadur_persist::store::postgres {

class Transaction {
 public:
  static std::expected<Transaction, PgError> begin(Client& client) {
    if (auto started = client.batch_execute("START TRANSACTION"); !started) {
      return std::unexpected(std::move(started.error()));
    }
    return Transaction(client);
  }

  Transaction(Transaction&& other) noexcept : client_(std::exchange(other.client_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (client_ != nullptr) (void)client_->batch_execute("ROLLBACK");
  }

  // "COMMIT"; afterwards the transaction is over whatever the outcome.
  std::expected<void, PgError> commit() {
    Client* client = std::exchange(client_, nullptr);
    return client->batch_execute("COMMIT");
  }

 private:
  explicit Transaction(Client& client) : client_(&client) {}
  Client* client_;
};

}  // namespace dadur_persist::store::postgres
