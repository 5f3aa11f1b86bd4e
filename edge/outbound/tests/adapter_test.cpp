// The generic adapter: every operation runs on the blocking pool, with the caller's arguments,
// and resolves to the persistence result unchanged (values and errors alike); and the handle
// drives a real SQLite queue through one delivery with acknowledgement.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "edge/outbound/adapter.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/outbound_queue.hpp"
#include "testing/src/testing.hpp"

// g++ 12 warns wrongly about the frames of coroutine lambdas (Asio allocates them itself).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace dadur_edge::outbound {
namespace {

namespace ob = dadur_persist::outbound;

// Records the thread and the arguments of each call; answers with fixed results.
class RecordingQueue final : public ob::OutboundQueue {
 public:
  mutable std::vector<std::thread::id> threads;
  mutable std::vector<std::string> calls;

  void note(std::string call) const {
    threads.push_back(std::this_thread::get_id());
    calls.push_back(std::move(call));
  }

  ob::Result<std::string> enqueue_outbound(std::string_view sender, std::string_view destination,
                                           std::string_view type, std::string_view version,
                                           dadur_base::ByteView envelope, const Sha256& hash, std::int32_t size,
                                           bool requires_ack, std::optional<std::int64_t> ack_timeout,
                                           std::int32_t max_attempts, std::int64_t ttl, Instant next) const override {
    note(fmt::format("enqueue {} {} {} {} {} {} {} {} {} {} {} {}", sender, destination, type, version,
                     dadur_base::as_chars(envelope), hash[0], size, requires_ack, ack_timeout.value_or(-1),
                     max_attempts, ttl, next.unix_seconds));
    return "id-1";
  }
  ob::Result<std::vector<OutboundRow>> claim_pending_outbound(std::int64_t batch, std::int64_t duration,
                                                              std::string_view by) const override {
    note(fmt::format("claim {} {} {}", batch, duration, by));
    return std::vector<OutboundRow>(2);
  }
  ob::Result<void> mark_transport_delivered(std::string_view id, std::string_view transport) const override {
    note(fmt::format("delivered {} {}", id, transport));
    return std::unexpected(ob::Error::invalid_transition("queue_id x not in 'sending'"));
  }
  ob::Result<TransportFailureOutcome> mark_transport_failed(std::string_view id, std::string_view cls,
                                                            std::string_view detail, std::string_view transport,
                                                            Instant next) const override {
    note(fmt::format("failed {} {} {} {} {}", id, cls, detail, transport, next.unix_seconds));
    return TransportFailureOutcome::retrying(3);
  }
  ob::Result<void> mark_replay_resolved(std::string_view id) const override {
    note(fmt::format("replay {}", id));
    return {};
  }
  ob::Result<std::optional<OutboundRow>> match_ack_to_outbound(const Sha256& hash,
                                                               std::optional<std::string_view> dest) const override {
    note(fmt::format("match {} {}", hash[31], dest.value_or("-")));
    return std::optional<OutboundRow>{};
  }
  ob::Result<void> mark_ack_received(std::string_view id, dadur_base::ByteView ack) const override {
    note(fmt::format("ack {} {}", id, dadur_base::as_chars(ack)));
    return {};
  }
  ob::Result<std::uint64_t> sweep_ack_timeouts() const override {
    note("sweep_ack");
    return 7;
  }
  ob::Result<std::uint64_t> sweep_ttl_expired() const override {
    note("sweep_ttl");
    return std::unexpected(ob::Error::backend("sweep_ttl_expired: disk I/O error"));
  }
  ob::Result<std::uint64_t> sweep_expired_claims() const override {
    note("sweep_claims");
    return 9;
  }
  ob::Result<std::optional<OutboundRow>> outbound_status(std::string_view id) const override {
    note(fmt::format("status {}", id));
    OutboundRow row;
    row.queue_id = std::string(id);
    return row;
  }
  ob::Result<std::vector<OutboundRow>> list_outbound(const OutboundFilter& filter, std::int64_t limit) const override {
    note(fmt::format("list {} {}", filter.message_type.value_or("-"), limit));
    return std::vector<OutboundRow>{};
  }
  ob::Result<void> cancel_outbound(std::string_view) const override { return {}; }
  ob::Result<void> replay_abandoned(std::string_view) const override { return {}; }
};

// Runs `body(handle)` as a coroutine on a one-thread runtime and waits for it.
template <typename F>
void run_on_runtime(std::shared_ptr<OutboundHandle> handle, F body) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, body(std::move(handle)), boost::asio::use_future);
  io.run();
  done.get();
}

TEST(Adapter, ForwardsEveryOperationOnThePoolUnchanged) {
  auto queue = std::make_shared<RecordingQueue>();
  boost::asio::thread_pool pool(2);
  std::thread::id runtime_thread = std::this_thread::get_id();
  run_on_runtime(make_outbound_handle(queue, pool), [&](std::shared_ptr<OutboundHandle> h) -> boost::asio::awaitable<void> {
    Sha256 hash{};
    hash[0] = 7;
    hash[31] = 9;
    auto id = co_await h->enqueue_outbound("a", "b", "T", "1.0.0", dadur_base::to_bytes("env"), hash, 3, true, 30, 5,
                                          60, Instant{100, 0});
    EXPECT_EQ(id.value(), "id-1");
    auto claimed = co_await h->claim_pending_outbound(32, 30, "edge-1");
    EXPECT_EQ(claimed->size(), 2u);
    auto delivered = co_await h->mark_transport_delivered("q1", "http");
    EXPECT_EQ(delivered.error().to_string(), "invalid state transition: queue_id x not in 'sending'");
    auto failed = co_await h->mark_transport_failed("q1", "io", "eof", "http", Instant{200, 0});
    EXPECT_EQ(failed->attempt(), 3);
    EXPECT_TRUE(co_await h->mark_replay_resolved("q2"));
    auto matched = co_await h->match_ack_to_outbound(hash, std::string("b"));
    EXPECT_FALSE(matched->has_value());
    auto matched_any = co_await h->match_ack_to_outbound(hash);
    EXPECT_TRUE(matched_any.has_value());
    EXPECT_TRUE(co_await h->mark_ack_received("q3", dadur_base::to_bytes("ackbytes")));
    EXPECT_EQ((co_await h->sweep_ack_timeouts()).value(), 7u);
    auto ttl = co_await h->sweep_ttl_expired();
    EXPECT_EQ(ttl.error().to_string(), "backend: sweep_ttl_expired: disk I/O error");
    EXPECT_EQ((co_await h->sweep_expired_claims()).value(), 9u);
    auto status = co_await h->outbound_status("q4");
    EXPECT_EQ((*status)->queue_id, "q4");
    OutboundFilter filter;
    filter.message_type = "Ping";
    auto listed = co_await h->list_outbound(filter, -1);
    EXPECT_TRUE(listed.has_value());
  });
  EXPECT_EQ(queue->calls, (std::vector<std::string>{
                              "enqueue a b T 1.0.0 env 7 3 true 30 5 60 100",
                              "claim 32 30 edge-1",
                              "delivered q1 http",
                              "failed q1 io eof http 200",
                              "replay q2",
                              "match 9 b",
                              "match 9 -",
                              "ack q3 ackbytes",
                              "sweep_ack",
                              "sweep_ttl",
                              "sweep_claims",
                              "status q4",
                              "list Ping -1",
                          }));
  for (const auto& id : queue->threads) EXPECT_NE(id, runtime_thread) << "an operation ran on the runtime thread";
}

TEST(Adapter, ArgumentsOutliveTheCaller) {
  // The caller's strings are gone before the operation runs on the pool.
  auto queue = std::make_shared<RecordingQueue>();
  boost::asio::thread_pool pool(1);
  auto handle = make_outbound_handle(queue, pool);
  boost::asio::io_context io;
  std::future<void> done;
  {
    std::string id(100, 'q');
    std::string transport = "transport-with-a-long-name-beyond-small-string";
    done = boost::asio::co_spawn(
        io,
        [](std::shared_ptr<OutboundHandle> h, boost::asio::awaitable<Result<void>> call) -> boost::asio::awaitable<void> {
          (void)h;
          auto r = co_await std::move(call);
          EXPECT_FALSE(r.has_value());
        }(handle, handle->mark_transport_delivered(id, transport)),
        boost::asio::use_future);
  }
  handle.reset();
  io.run();
  done.get();
  EXPECT_EQ(queue->calls.at(0), fmt::format("delivered {} transport-with-a-long-name-beyond-small-string",
                                            std::string(100, 'q')));
}

TEST(Adapter, DrivesASqliteQueueThroughAnAcknowledgedDelivery) {
  dadur_testing::TempDir dir;
  auto backend = dadur_persist::store::SqliteBackend::open((dir / "q.db").string());
  ASSERT_TRUE(backend);
  ASSERT_TRUE((*backend)->run_migrations());
  for (const char* key : {"me", "peer"}) {
    auto inserted = (*backend)->with_connection([&](dadur_persist::store::sqlite::Connection& c) {
      return c.execute_batch(fmt::format(
          "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
          "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
          "scrub_timestamp, persist_row_hash) VALUES ('{0}', 'AAAA', 'hybrid', 'node', 'ref', '2024-01-01T00:00:00Z', "
          "'{{}}', X'00', 'sig', '{0}', '2024-01-01T00:00:00Z', 'h')",
          key));
    });
    ASSERT_TRUE(inserted) << inserted.error().message;
  }
  boost::asio::thread_pool pool(2);
  auto queue = std::make_shared<dadur_persist::store::sqlite::SqliteOutboundQueue>(*backend);
  run_on_runtime(make_outbound_handle(queue, pool), [](std::shared_ptr<OutboundHandle> h) -> boost::asio::awaitable<void> {
    Sha256 hash{};
    hash.fill(0xab);
    auto id = co_await h->enqueue_outbound("me", "peer", "Ping", "1.0.0", dadur_base::to_bytes("{}"), hash, 2, true, 30,
                                          3, 600, Instant::now());
    EXPECT_TRUE(id.has_value());
    auto claimed = co_await h->claim_pending_outbound(32, 30, "edge-test");
    EXPECT_EQ(claimed->size(), 1u);
    EXPECT_TRUE(co_await h->mark_transport_delivered(*id, "http"));
    auto matched = co_await h->match_ack_to_outbound(hash, std::string("peer"));
    EXPECT_TRUE(matched && *matched && (*matched)->queue_id == *id);
    EXPECT_TRUE(co_await h->mark_ack_received(*id, dadur_base::to_bytes("ack")));
    auto row = co_await h->outbound_status(*id);
    EXPECT_EQ((*row)->status, OutboundStatus::Delivered);
  });
}

}  // namespace
}  // namespace dadur_edge::outbound
