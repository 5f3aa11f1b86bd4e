// Test support for the edge core: an in-memory outbound queue that records every call, scripted
// transports, an empty verify directory, a runtime runner and a log capture.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/src/log.hpp"
#include "base/src/async/notify.hpp"
#include "base/src/async/select.hpp"
#include "base/tests/async_support.hpp"
#include "edge/edge.hpp"
#include "testing/src/log_capture.hpp"

namespace dadur_edge::core_testing {

using boost::asio::awaitable;
namespace ob = dadur_edge::outbound;

using dadur_base::async::testing::run;
using dadur_base::async::testing::sleep_for;

// Polls `cond` every millisecond for up to `limit`.
inline awaitable<bool> eventually(std::function<bool()> cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await sleep_for(std::chrono::milliseconds(1));
  }
  co_return true;
}

using dadur_testing::LogCapture;

// An outbound queue in memory: claims hand out the rows put in `due`, and every call is recorded.
class FakeQueue : public ob::OutboundHandle {
 public:
  std::mutex mutex;
  std::deque<ob::OutboundRow> due;
  std::vector<std::string> calls;  // "claim", "delivered <id> <transport>", "failed <id> <class> <detail>", ...
  std::vector<ob::Instant> next_attempts;
  bool fail_claims = false;
  bool fail_marks = false;
  bool fail_sweeps = false;

  std::vector<std::string> calls_snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::size_t count_prefix(std::string_view prefix) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& c : calls) n += c.starts_with(prefix) ? 1 : 0;
    return n;
  }

  ob::QueueFuture<std::string> enqueue_outbound(std::string, std::string, std::string, std::string, dadur_base::Bytes,
                                                ob::Sha256, std::int32_t, bool, std::optional<std::int64_t>, std::int32_t,
                                                std::int64_t, ob::Instant) override {
    co_return std::string("q-new");
  }
  ob::QueueFuture<std::vector<ob::OutboundRow>> claim_pending_outbound(std::int64_t batch, std::int64_t,
                                                                       std::string) override {
    std::lock_guard lock(mutex);
    calls.push_back("claim");
    if (fail_claims) co_return std::unexpected(ob::Error::backend("database is locked"));
    std::vector<ob::OutboundRow> rows;
    while (!due.empty() && static_cast<std::int64_t>(rows.size()) < batch) {
      rows.push_back(std::move(due.front()));
      due.pop_front();
    }
    co_return rows;
  }
  ob::QueueFuture<void> mark_transport_delivered(std::string queue_id, std::string transport) override {
    std::lock_guard lock(mutex);
    calls.push_back("delivered " + queue_id + " " + transport);
    if (fail_marks) co_return std::unexpected(ob::Error::backend("mark failed"));
    co_return ob::Result<void>{};
  }
  ob::QueueFuture<ob::TransportFailureOutcome> mark_transport_failed(std::string queue_id, std::string error_class,
                                                                     std::string error_detail, std::string transport,
                                                                     ob::Instant next) override {
    std::lock_guard lock(mutex);
    calls.push_back("failed " + queue_id + " " + error_class + " " + error_detail + " " + transport);
    next_attempts.push_back(next);
    if (fail_marks) co_return std::unexpected(ob::Error::backend("mark failed"));
    co_return ob::TransportFailureOutcome::retrying(1);
  }
  ob::QueueFuture<void> mark_replay_resolved(std::string queue_id) override {
    std::lock_guard lock(mutex);
    calls.push_back("replay " + queue_id);
    if (fail_marks) co_return std::unexpected(ob::Error::backend("mark failed"));
    co_return ob::Result<void>{};
  }
  ob::QueueFuture<std::optional<ob::OutboundRow>> match_ack_to_outbound(ob::Sha256, std::optional<std::string>) override {
    co_return std::optional<ob::OutboundRow>{};
  }
  ob::QueueFuture<void> mark_ack_received(std::string, dadur_base::Bytes) override { co_return ob::Result<void>{}; }
  ob::QueueFuture<std::uint64_t> sweep_ack_timeouts() override { co_return sweep("sweep_ack"); }
  ob::QueueFuture<std::uint64_t> sweep_ttl_expired() override { co_return sweep("sweep_ttl"); }
  ob::QueueFuture<std::uint64_t> sweep_expired_claims() override { co_return sweep("sweep_claims"); }
  ob::QueueFuture<std::optional<ob::OutboundRow>> outbound_status(std::string) override {
    co_return std::optional<ob::OutboundRow>{};
  }
  ob::QueueFuture<std::vector<ob::OutboundRow>> list_outbound(ob::OutboundFilter, std::int64_t) override {
    co_return std::vector<ob::OutboundRow>{};
  }

 private:
  ob::Result<std::uint64_t> sweep(const char* name) {
    std::lock_guard lock(mutex);
    calls.push_back(name);
    if (fail_sweeps) return std::unexpected(ob::Error::backend("sweep failed"));
    return 0;
  }
};

inline ob::OutboundRow due_row(std::string id, std::string destination, std::int32_t attempt_count = 1) {
  ob::OutboundRow row;
  row.queue_id = std::move(id);
  row.destination_key_id = std::move(destination);
  row.envelope_bytes = {'{', '}'};
  row.attempt_count = attempt_count;
  row.status = ob::OutboundStatus::Sending;
  return row;
}

// A transport whose sends answer from a script (default: delivered) and whose listen pushes
// the frames a test feeds it until the edge closes the channel.
class ScriptedTransport : public Transport {
 public:
  explicit ScriptedTransport(std::string id) : id_(std::move(id)) {}

  using SendResult = std::expected<TransportSendOutcome, TransportError>;
  std::function<SendResult(const std::string& destination)> answer = [](const std::string&) {
    return SendResult(TransportSendOutcome::delivered());
  };
  std::optional<TransportError> listen_failure;  // listen fails at once with it
  std::atomic<int> sends{0};
  std::atomic<int> listens{0};
  std::atomic<int> pushed{0};
  std::atomic<bool> listen_ended{false};

  std::string id() const override { return id_; }

  awaitable<std::expected<TransportSendOutcome, TransportError>> send(std::string destination,
                                                                      std::vector<std::uint8_t>) override {
    ++sends;
    co_return answer(destination);
  }

  // Frames to push; `listen` takes them in order.
  void feed(InboundFrame frame) {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
    more_.notify_one();
  }

  awaitable<std::expected<void, TransportError>> listen(InboundSender sender) override {
    ++listens;
    if (listen_failure) {
      listen_ended = true;
      co_return std::unexpected(*listen_failure);
    }
    for (;;) {
      std::optional<InboundFrame> next;
      {
        std::lock_guard lock(mutex_);
        if (!frames_.empty()) {
          next = std::move(frames_.front());
          frames_.pop_front();
        }
      }
      if (!next) {
        const std::size_t which = co_await dadur_base::async::wait_any(dadur_base::async::branches(
            [&]() -> awaitable<void> { co_await more_.notified(); },
            [&]() -> awaitable<void> { co_await sender.wait_closed(); }));
        if (which == 1) break;
        continue;
      }
      const bool ok = co_await sender.send(std::move(*next));
      if (!ok) break;
      ++pushed;
    }
    listen_ended = true;
    co_return std::expected<void, TransportError>{};
  }

 private:
  std::string id_;
  std::mutex mutex_;
  std::deque<InboundFrame> frames_;
  dadur_base::async::Notify more_;
};

inline InboundFrame frame_of(std::string text, std::optional<std::string> peer = std::nullopt,
                             std::string transport = "http") {
  return InboundFrame{std::vector<std::uint8_t>(text.begin(), text.end()), std::move(peer), std::move(transport),
                      std::chrono::system_clock::now()};
}

class EmptyDirectory : public verify::VerifyDirectory {
 public:
  std::expected<std::optional<dadur_persist::verify::key_directory::KeyRecord>,
                dadur_persist::verify::key_directory::DirectoryError>
  lookup_public_key(std::string_view) const override {
    return std::optional<dadur_persist::verify::key_directory::KeyRecord>{};
  }
};

inline std::shared_ptr<identity::LocalSigner> test_signer(std::string key_id = "node-key") {
  return std::make_shared<identity::LocalSigner>(std::move(key_id), nullptr, nullptr);
}

}  // namespace dadur_edge::core_testing
