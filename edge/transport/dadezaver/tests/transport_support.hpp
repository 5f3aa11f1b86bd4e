// Test support for the Dadezaver transport: a runtime thread, signers from seeds, loopback
// configurations, plain driver nodes as peers, and fakes of the deny list and of store-and-forward.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "dadezaver-std/src/driver/builder.hpp"
#include "dadezaver-std/src/driver/driver.hpp"
#include "edge/identity.hpp"
#include "edge/inbound_channel.hpp"
#include "edge/transport/dadezaver/addressing.hpp"
#include "edge/transport/dadezaver/rooting.hpp"
#include "edge/transport/dadezaver/transport.hpp"
#include "edge/transport/store_and_forward.hpp"
#include "testing/src/testing.hpp"

namespace dadur_edge::transport::dadezaver::test {

namespace asio = boost::asio;
namespace ev = dadezaver_core::node::event;
using dadur_testing::TempDir;

// One thread running an io_context for the tasks of a test.
class Runtime {
 public:
  Runtime() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Runtime() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

  // Runs a task to completion and gives its result.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }
  // Starts a task; its result arrives in the future.
  template <typename T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Polls `done` every 20 ms until it holds or `limit` passes (the limit only guards against a
// hang); gives what `done` answered last.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

inline TcpAddress loopback(std::uint16_t port) { return TcpAddress(asio::ip::make_address("127.0.0.1"), port); }

// A signer over a software Ed25519 seed filled with `fill`.
inline std::shared_ptr<const identity::LocalSigner> seeded_signer(const TempDir& tmp, const std::string& key_id,
                                                                  std::uint8_t fill) {
  const auto dir = tmp / ("seeds-" + std::to_string(fill));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "ed25519.seed", std::ios::binary) << std::string(32, static_cast<char>(fill));
  auto signer = identity::LocalSigner::from_keyring_seed_dir(dir, key_id);
  EXPECT_TRUE(signer) << (signer ? "" : signer.error().to_string());
  return signer ? *signer : nullptr;
}

// A transport configuration on loopback that announces every second.
inline DadezaverTransportConfig loopback_config(const std::filesystem::path& dir, const std::string& key_id,
                                                std::uint16_t port) {
  auto config = DadezaverTransportConfig::create(dir / "dadezaver.identity", key_id);
  config.listen_addr = loopback(port);
  config.announce_interval = std::chrono::seconds(1);
  return config;
}

// Waits on `rt` for the listen task of `transport` fed into a fresh inbound channel.
struct Listening {
  std::shared_ptr<InboundChannel> channel = std::make_shared<InboundChannel>(64, 64ull << 20);
  std::future<std::expected<void, TransportError>> done;

  Listening(Runtime& rt, const std::shared_ptr<DadezaverTransport>& transport) {
    done = rt.start(transport->listen(channel->sender()));
  }
  // Closing the channel ends the listener.
  void stop() {
    channel->close();
    if (done.valid()) {
      auto result = done.get();
      EXPECT_TRUE(result) << (result ? "" : result.error().to_string());
    }
  }
  ~Listening() {
    if (done.valid()) stop();
  }
};

// A plain driver node on loopback with the edge's "dadur" / "edge" destination of its own
// identity: it answers link requests (with the given resource strategy) when `accept` is set,
// and records every event it sees.
class RawPeer {
 public:
  RawPeer(Runtime& rt, const std::filesystem::path& dir, std::vector<TcpAddress> connect_to, bool accept,
          std::uint8_t strategy)
      : accept_(accept), strategy_(strategy) {
    dadezaver_std::driver::builder::DadezaverNodeBuilder builder;
    builder.storage_path(dir / "raw_storage");
    builder.enable_transport = false;
    for (const auto& a : connect_to) builder.add_tcp_client(a);
    auto built = builder.build_sync();
    EXPECT_TRUE(built) << (built ? "" : built.error().to_string());
    node_ = std::shared_ptr<dadezaver_std::driver::DadezaverNode>(std::move(*built));
    auto dest = addressing::edge_inbound_destination(node_->engine()->core.node_identity());
    EXPECT_TRUE(dest);
    dest_ = dest->hash;
    node_->register_destination_at(std::move(*dest));
    receiver_ = node_->take_event_receiver();
    auto started = node_->start();
    EXPECT_TRUE(started) << (started ? "" : started.error().to_string());
    pump_ = rt.start(pump(node_, &*receiver_));
  }
  ~RawPeer() {
    node_->shutdown();
    (void)node_->wait_stopped(std::chrono::seconds(2));
    // The pump ends when the node, and with it the event channels, goes.
    node_.reset();
    if (pump_.valid()) pump_.wait_for(std::chrono::seconds(5));
  }

  const std::shared_ptr<dadezaver_std::driver::DadezaverNode>& node() const { return node_; }
  const dadezaver_core::destination::DestinationHash& dest() const { return dest_; }
  std::array<std::uint8_t, 32> signing_key() const { return node_->engine()->core.node_identity().ed25519_public(); }

  template <typename T>
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += std::holds_alternative<T>(e) ? 1 : 0;
    return n;
  }
  template <typename T>
  std::vector<T> events_of() const {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    for (const auto& e : events_)
      if (const auto* p = std::get_if<T>(&e)) out.push_back(*p);
    return out;
  }

 private:
  asio::awaitable<void> pump(std::weak_ptr<dadezaver_std::driver::DadezaverNode> weak,
                             dadezaver_std::driver::EventReceiver* receiver) {
    for (;;) {
      auto next = co_await receiver->recv();
      if (!next) co_return;
      if (auto node = weak.lock()) {
        if (const auto* req = std::get_if<ev::LinkRequest>(&*next); req && accept_) {
          if (node->accept_link(req->link_id)) (void)node->set_resource_strategy(req->link_id, strategy_);
        }
        if (const auto* est = std::get_if<ev::LinkEstablished>(&*next)) {
          (void)node->set_resource_strategy(est->link_id, strategy_);
        }
      }
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(*next));
    }
  }

  bool accept_;
  std::uint8_t strategy_;
  std::shared_ptr<dadezaver_std::driver::DadezaverNode> node_;
  dadezaver_core::destination::DestinationHash dest_;
  std::optional<dadezaver_std::driver::EventReceiver> receiver_;
  std::future<void> pump_;
  mutable std::mutex mutex_;
  std::vector<ev::NodeEvent> events_;
};

// A deny list held in memory that counts its calls.
class FakeRules final : public BlackholeRuleStore {
 public:
  std::vector<Record> rules;
  std::optional<std::string> list_error;
  std::atomic<int> list_calls{0};
  std::atomic<int> hits{0};

  asio::awaitable<std::expected<std::vector<Record>, std::string>> blackhole_list() override {
    ++list_calls;
    if (list_error) co_return std::unexpected(*list_error);
    co_return rules;
  }
  asio::awaitable<std::expected<void, std::string>> blackhole_record_hit(dadur_base::Bytes) override {
    ++hits;
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<std::uint64_t, std::string>> blackhole_prune_expired(
      dadur_base::rfc3339::Instant) override {
    co_return 0;
  }
};

// Store-and-forward that counts what it was handed.
class CountingStore final : public store_and_forward::StoreAndForward {
 public:
  std::atomic<int> queued{0};
  std::expected<void, store_and_forward::SafError> queue(std::string_view, std::span<const std::uint8_t>) override {
    ++queued;
    return {};
  }
  std::expected<std::vector<store_and_forward::PendingDelivery>, store_and_forward::SafError> drain(
      std::string_view, std::uint32_t) override {
    return std::vector<store_and_forward::PendingDelivery>{};
  }
  std::uint32_t pending_count(std::string_view) override { return static_cast<std::uint32_t>(queued.load()); }
};

// The Ed25519 signing half of a transport's identity public key (its second 32 bytes).
inline std::array<std::uint8_t, 32> signing_key_of(const DadezaverTransport& transport) {
  std::array<std::uint8_t, 32> key{};
  std::copy(transport.identity_public_key().begin() + 32, transport.identity_public_key().end(), key.begin());
  return key;
}

// Puts a rooted-peer record for `key_id` into the transport's table, as rooting would.
inline void seed_peer(Runtime& rt, const DadezaverTransport& transport, const std::string& key_id,
                      const std::array<std::uint8_t, 32>& signing_key, const DestinationHash& destination_hash) {
  auto peers = transport.peers();
  RootedPeer peer;
  peer.transport_signing_key = signing_key;
  peer.destination_hash = destination_hash;
  auto insert = [](std::shared_ptr<PeerTable> table, std::string id, RootedPeer rooted) -> asio::awaitable<void> {
    auto guard = co_await table->mutex.lock();
    table->map.insert_or_assign(id, std::move(rooted));
  };
  rt.run(insert(peers, key_id, peer));
}

// Links the transport's node still holds.
inline std::size_t core_links(const DadezaverTransport& transport) {
  std::lock_guard lock(transport.node()->engine()->mutex);
  return transport.node()->engine()->core.links.size();
}

// The next frame the listener pushed, waiting for it (a delivery is reported to the sender
// before the receiving listener has necessarily handed the frame on).
inline std::optional<InboundDelivery> next_frame(InboundChannel& channel) {
  std::optional<InboundDelivery> frame;
  (void)eventually([&] {
    frame = channel.try_receive();
    return frame.has_value();
  });
  return frame;
}

inline bool has_path(const dadezaver_std::driver::DadezaverNode& node, const DestinationHash& dest) {
  return node.get_path_clone(dest).has_value();
}

}  // namespace dadur_edge::transport::dadezaver::test
