// The queue across crashes and between competing workers, with real processes on a real
// database: producers and workers (the dadur_outbound_child program) are killed with SIGKILL at
// random moments, inside enqueues, claims, sends, marks and sweeps, and started again; every
// envelope still reaches the receiver and every row ends delivered.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "persist/outbound/tests/support.hpp"
#include "testing/src/child_process.hpp"

namespace dadur_persist::outbound::testing {
namespace {

// Counts the queue identifiers that workers send to it, one per line.
class Receiver {
 public:
  Receiver() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 64), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Receiver() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : readers_) t.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  std::map<std::string, int> counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }
  // Records a send from inside the test process.
  void record(const std::string& id) {
    std::lock_guard lock(mutex_);
    ++counts_[id];
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      readers_.emplace_back([this, fd] { read_loop(fd); });
    }
  }
  void read_loop(int fd) {
    std::string pending;
    char buf[4096];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;  // a partial last line of a killed sender is no delivery
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        record(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
    ::close(fd);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> readers_;
  mutable std::mutex mutex_;
  std::map<std::string, int> counts_;
};

std::string database_of(const QueueDb& q) { return q.is_sqlite() ? q.db().sqlite_path() : q.db().pg_url(); }

std::vector<std::string> worker_argv(const QueueDb& q, const Receiver& r, int claim_seconds, const std::string& name,
                                     const std::string& mode) {
  return {DADUR_OUTBOUND_CHILD_BIN, "worker", database_of(q), std::to_string(r.port()), std::to_string(claim_seconds),
          name, mode};
}

// Acknowledges every awaiting row that the receiver has seen, as its destination would.
void acknowledge_received(const QueueDb& q, const Receiver& r) {
  OutboundFilter awaiting;
  awaiting.status = OutboundStatus::AwaitingAck;
  auto rows = q.queue().list_outbound(awaiting, 1'000'000);
  ASSERT_TRUE(rows) << rows.error().to_string();
  const auto seen = r.counts();
  for (const auto& row : *rows) {
    if (!seen.contains(row.queue_id)) continue;
    auto matched = q.queue().match_ack_to_outbound(row.body_sha256, std::string_view(row.destination_key_id));
    ASSERT_TRUE(matched) << matched.error().to_string();
    if (!*matched) continue;  // moved on meanwhile
    auto acked = q.queue().mark_ack_received((*matched)->queue_id, dadur_base::as_bytes("ack"));
    EXPECT_TRUE(acked || acked.error().kind() == Error::Kind::InvalidTransition) << acked.error().to_string();
  }
}

class CrashSafety : public ::testing::TestWithParam<DialectKind> {};

TEST_P(CrashSafety, KilledProducersAndWorkersLoseNothing) {
  DADUR_REQUIRE_DIALECT(GetParam());
  QueueDb q(GetParam());
  Receiver receiver;
  std::mt19937 rng(std::random_device{}());
  constexpr long TOTAL = 300;
  std::map<long, std::string> printed;  // index -> queue id, for every enqueue that returned
  int worker_kills = 0;

  auto collect = [&](dadur_testing::ChildProcess& producer) {
    for (const auto& line : producer.lines()) {
      const auto space = line.find(' ');
      printed[std::stol(line.substr(0, space))] = line.substr(space + 1);
    }
  };

  for (int round = 0; round < 40; ++round) {
    const long next = printed.empty() ? 0 : printed.rbegin()->first + 1;
    std::unique_ptr<dadur_testing::ChildProcess> producer;
    if (next < TOTAL) {
      producer = std::make_unique<dadur_testing::ChildProcess>(std::vector<std::string>{
          DADUR_OUTBOUND_CHILD_BIN, "producer", database_of(q), std::to_string(next), std::to_string(TOTAL - next)});
    }
    std::vector<std::unique_ptr<dadur_testing::ChildProcess>> workers;
    for (int w = 0; w < 2; ++w) {
      workers.push_back(std::make_unique<dadur_testing::ChildProcess>(
          worker_argv(q, receiver, 2, fmt::format("w{}-{}", round, w), "forever")));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 250)(rng)));
    if (producer) {
      producer->kill();
      producer->wait();
      collect(*producer);
    }
    for (auto& w : workers) {
      w->kill();
      EXPECT_EQ(w->wait(), 128 + 9) << "a worker ended on its own";
      ++worker_kills;
    }
    acknowledge_received(q, receiver);
  }

  // The last producer and workers run to their end.
  const long next = printed.empty() ? 0 : printed.rbegin()->first + 1;
  if (next < TOTAL) {
    dadur_testing::ChildProcess producer({DADUR_OUTBOUND_CHILD_BIN, "producer", database_of(q), std::to_string(next),
                                          std::to_string(TOTAL - next)});
    ASSERT_EQ(producer.wait(), 0);
    collect(producer);
  }
  for (int pass = 0; pass < 20; ++pass) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // every claim of a killed worker has ended
    dadur_testing::ChildProcess w1(worker_argv(q, receiver, 30, "final-1", "drain"));
    dadur_testing::ChildProcess w2(worker_argv(q, receiver, 30, "final-2", "drain"));
    ASSERT_EQ(w1.wait(), 0);
    ASSERT_EQ(w2.wait(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the receiver reads the last lines
    acknowledge_received(q, receiver);
    OutboundFilter open_rows;
    open_rows.status = OutboundStatus::AwaitingAck;
    if (q.queue().list_outbound(open_rows, 1)->empty()) break;
  }

  ASSERT_EQ(printed.size(), static_cast<std::size_t>(TOTAL));
  auto rows = q.queue().list_outbound({}, 1'000'000);
  ASSERT_TRUE(rows) << rows.error().to_string();
  std::set<std::string> stored;
  const auto counts = receiver.counts();
  int extra_sends = 0;
  for (const auto& row : *rows) {
    stored.insert(row.queue_id);
    EXPECT_EQ(row.status, OutboundStatus::Delivered) << row.queue_id;
    EXPECT_NE(row.status, OutboundStatus::Sending);
    const auto seen = counts.find(row.queue_id);
    ASSERT_NE(seen, counts.end()) << "never reached the receiver: " << row.queue_id;
    extra_sends += seen->second - 1;
  }
  for (const auto& [index, id] : printed) EXPECT_TRUE(stored.contains(id)) << "lost row " << index << " " << id;
  // A row is sent again only when a worker died between its send and its mark.
  EXPECT_LE(extra_sends, worker_kills);
  if (q.is_sqlite()) {
    const auto check = dadur_testing::run_process({"sqlite3", "-cmd", ".timeout 10000", q.db().sqlite_path(), "PRAGMA integrity_check"});
    EXPECT_EQ(check.out, "ok\n") << check.err;
  }
  std::printf("rows %zu (printed %zu), worker kills %d, extra sends %d\n", rows->size(), printed.size(), worker_kills,
              extra_sends);
}

TEST_P(CrashSafety, ConcurrentWorkersClaimDisjointRows) {
  DADUR_REQUIRE_DIALECT(GetParam());
  QueueDb q(GetParam());
  Receiver receiver;
  constexpr long TOTAL = 400;
  dadur_testing::ChildProcess producer(
      {DADUR_OUTBOUND_CHILD_BIN, "producer", database_of(q), "0", std::to_string(TOTAL)});
  ASSERT_EQ(producer.wait(), 0);

  // Three processes and two threads of this one claim at once, with claims far longer than the work.
  std::vector<std::unique_ptr<dadur_testing::ChildProcess>> workers;
  for (int w = 0; w < 3; ++w) {
    workers.push_back(
        std::make_unique<dadur_testing::ChildProcess>(worker_argv(q, receiver, 600, fmt::format("p{}", w), "once")));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      auto queue = q.make_system_queue();
      for (;;) {
        auto rows = queue->claim_pending_outbound(4, 600, fmt::format("t{}", t));
        ASSERT_TRUE(rows) << rows.error().to_string();
        if (rows->empty()) return;
        for (const auto& row : *rows) {
          receiver.record(row.queue_id);
          ASSERT_TRUE(queue->mark_transport_delivered(row.queue_id, "tcp"));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& w : workers) EXPECT_EQ(w->wait(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  auto rows = q.queue().list_outbound({}, 1'000'000);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), static_cast<std::size_t>(TOTAL));
  const auto counts = receiver.counts();
  for (const auto& row : *rows) {
    EXPECT_NE(row.status, OutboundStatus::Pending) << row.queue_id;
    EXPECT_NE(row.status, OutboundStatus::Sending) << row.queue_id;
    EXPECT_EQ(row.attempt_count, 1) << row.queue_id;
    const auto seen = counts.find(row.queue_id);
    EXPECT_TRUE(seen != counts.end() && seen->second == 1) << "not sent exactly once: " << row.queue_id;
  }
}

INSTANTIATE_TEST_SUITE_P(BothDialects, CrashSafety, ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres),
                         store::store_testing::dialect_name);

}  // namespace
}  // namespace dadur_persist::outbound::testing
