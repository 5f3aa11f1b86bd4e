// The envelope-level view of a replicated store (ReplicationDirectory) and the adapters that
// make any such store a session's provider and applier.
//
// Every operation is awaitable: the store does its blocking reads and writes on the engine's
// blocking pool, and a session awaits them, so no runtime thread waits on the database.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "edge/replication/protocol.hpp"
#include "edge/replication/summary.hpp"

namespace dadur_edge::replication::directory {

class ReplicationDirectory {
 public:
  virtual ~ReplicationDirectory() = default;
  virtual boost::asio::awaitable<std::vector<EnvelopeRef>> list_envelope_refs(EnvelopeKind kind) = 0;
  virtual boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> fetch_envelope_bytes(EnvelopeKind kind,
                                                                                              EnvelopeHash hash) = 0;
  virtual boost::asio::awaitable<bool> apply_envelope_bytes(EnvelopeKind kind, std::vector<std::uint8_t> bytes) = 0;
};

// The provider over a directory: refs are its listing, envelopes its fetch.
class DirectoryStateAdapter final : public summary::StateProvider {
 public:
  explicit DirectoryStateAdapter(std::shared_ptr<ReplicationDirectory> directory) : directory_(std::move(directory)) {}
  boost::asio::awaitable<std::vector<EnvelopeRef>> local_refs(EnvelopeKind kind) override {
    co_return co_await directory_->list_envelope_refs(kind);
  }
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> fetch_envelope(EnvelopeKind kind,
                                                                                EnvelopeHash hash) override {
    co_return co_await directory_->fetch_envelope_bytes(kind, hash);
  }

 private:
  std::shared_ptr<ReplicationDirectory> directory_;
};

// The applier over a directory: each delivered envelope goes to its apply.
class MutableDirectoryStateAdapter final : public summary::StateApplier {
 public:
  explicit MutableDirectoryStateAdapter(std::shared_ptr<ReplicationDirectory> directory)
      : directory_(std::move(directory)) {}
  boost::asio::awaitable<bool> apply_envelope(EnvelopeKind kind, std::vector<std::uint8_t> bytes) override {
    co_return co_await directory_->apply_envelope_bytes(kind, std::move(bytes));
  }

 private:
  std::shared_ptr<ReplicationDirectory> directory_;
};

}  // namespace dadur_edge::replication::directory

namespace dadur_edge::replication {
using directory::DirectoryStateAdapter;
using directory::MutableDirectoryStateAdapter;
using directory::ReplicationDirectory;
}  // namespace dadur_edge::replication
