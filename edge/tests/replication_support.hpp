// Test support for directory replication: an in-memory envelope store that serves as a session's
// provider and applier, and an in-memory transport that hands each frame to the receiving node's
// registry under the sender's name.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dadur-crypto/src/sha256.hpp"
#include "edge/replication/registry.hpp"
#include "edge/replication/summary.hpp"

namespace dadur_edge::replication_testing {

using boost::asio::awaitable;
using namespace dadur_edge::replication;

inline EnvelopeHash hash_of(const std::vector<std::uint8_t>& bytes) { return dadur_crypto::sha256(bytes); }
inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
inline EnvelopeHash filled(std::uint8_t b) {
  EnvelopeHash h{};
  h.fill(b);
  return h;
}

// Envelopes by kind, keyed by their SHA-256; an envelope beginning "bad" is refused on apply.
class MemoryState : public summary::StateProvider, public summary::StateApplier {
 public:
  void put(EnvelopeKind kind, std::string_view text) {
    std::lock_guard lock(mutex_);
    auto b = bytes_of(text);
    held_[kind][hash_of(b)] = b;
  }
  std::set<std::string> texts(EnvelopeKind kind) {
    std::lock_guard lock(mutex_);
    std::set<std::string> out;
    for (const auto& [h, b] : held_[kind]) out.emplace(b.begin(), b.end());
    return out;
  }
  int fetches = 0;
  int lists = 0;

  awaitable<std::vector<EnvelopeRef>> local_refs(EnvelopeKind kind) override {
    std::lock_guard lock(mutex_);
    ++lists;
    std::vector<EnvelopeRef> refs;
    std::uint64_t seq = 0;
    for (const auto& [h, b] : held_[kind]) refs.push_back(EnvelopeRef{h, ++seq});
    co_return refs;
  }
  awaitable<std::optional<std::vector<std::uint8_t>>> fetch_envelope(EnvelopeKind kind, EnvelopeHash hash) override {
    std::lock_guard lock(mutex_);
    ++fetches;
    auto it = held_[kind].find(hash);
    if (it == held_[kind].end()) co_return std::nullopt;
    co_return it->second;
  }
  awaitable<bool> apply_envelope(EnvelopeKind kind, std::vector<std::uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    const std::string text(bytes.begin(), bytes.end());
    if (text.empty() || text.starts_with("bad")) co_return false;
    held_[kind][hash_of(bytes)] = bytes;
    co_return true;
  }

 private:
  std::mutex mutex_;
  std::map<EnvelopeKind, std::map<EnvelopeHash, std::vector<std::uint8_t>>> held_;
};

// Frames go straight into the registry of the node named as destination, reported as sent by
// `self`. `fail_after` sends succeed before every further send fails; `sent` records the frames.
class MemoryTransport : public Transport {
 public:
  explicit MemoryTransport(std::string self) : self_(std::move(self)) {}
  void connect(std::string peer, std::shared_ptr<ReplicationRegistry> registry) {
    std::lock_guard lock(mutex_);
    peers_[std::move(peer)] = std::move(registry);
  }
  std::string id() const override { return "memory"; }
  awaitable<std::expected<TransportSendOutcome, TransportError>> send(std::string destination,
                                                                      std::vector<std::uint8_t> bytes) override {
    std::shared_ptr<ReplicationRegistry> registry;
    {
      std::lock_guard lock(mutex_);
      sent.push_back(bytes);
      if (fail_after >= 0 && static_cast<int>(sent.size()) > fail_after) {
        co_return std::unexpected(TransportError::io("link down"));
      }
      auto it = peers_.find(destination);
      if (it != peers_.end()) registry = it->second;
    }
    if (registry) {
      const std::string from = self_;
      (void)co_await registry->route_inbound_bytes(from, bytes);
    }
    co_return TransportSendOutcome::delivered();
  }
  awaitable<std::expected<void, TransportError>> listen(InboundSender) override {
    co_return std::expected<void, TransportError>{};
  }

  std::vector<std::vector<std::uint8_t>> sent;
  int fail_after = -1;

 private:
  std::string self_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ReplicationRegistry>> peers_;
};

}  // namespace dadur_edge::replication_testing
