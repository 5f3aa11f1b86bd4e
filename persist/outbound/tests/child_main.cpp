// A stand-alone queue client that the crash and concurrency tests start, kill and restart.
//
//   child producer <database> <first> <count>
//       enqueues rows first .. first+count-1 and prints "<index> <queue_id>" after each enqueue
//       has returned.
//   child worker <database> <port> <claim_seconds> <name> <mode>
//       releases expired claims, claims batches of 4, sends "<queue_id>\n" to 127.0.0.1:<port>
//       for each row and then marks it delivered. Mode "forever" keeps going until killed;
//       "drain" stops once no row is pending or sending; "once" stops at the first empty claim.
//
// <database> is a SQLite file path or a postgres:// URL of a migrated database.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "persist/store/postgres.hpp"
#include "persist/store/postgres/outbound_queue.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/outbound_queue.hpp"

namespace {

namespace ob = dadur_persist::outbound;

std::shared_ptr<ob::OutboundQueue> open_queue(const std::string& database) {
  if (database.starts_with("postgres")) {
    auto backend = dadur_persist::store::PostgresBackend::connect(database);
    if (!backend) return nullptr;
    return std::make_shared<dadur_persist::store::postgres::PostgresOutboundQueue>(*backend);
  }
  // Opening sets the connection's pragmas, which can find the file busy while another process
  // writes: try again for a while.
  for (int attempt = 0;; ++attempt) {
    auto backend = dadur_persist::store::SqliteBackend::open(database);
    if (backend) return std::make_shared<dadur_persist::store::sqlite::SqliteOutboundQueue>(*backend);
    if (attempt == 200) {
      std::fprintf(stderr, "open: %s\n", backend.error().to_string().c_str());
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      std::perror("write");
      std::exit(3);
    }
    done += static_cast<std::size_t>(n);
  }
}

int produce(ob::OutboundQueue& queue, long first, long count) {
  for (long i = first; i < first + count; ++i) {
    ob::types::Sha256 hash;
    hash.fill(0x5a);
    std::memcpy(hash.data(), &i, sizeof i);
    const std::string envelope = fmt::format("env-{}", i);
    const bool requires_ack = i % 2 == 1;
    auto id = queue.enqueue_outbound("node-a", "node-b", "Ping", "1.0.0", dadur_base::as_bytes(envelope), hash,
                                     static_cast<std::int32_t>(envelope.size()), requires_ack,
                                     requires_ack ? std::optional<std::int64_t>(600) : std::nullopt, 1000, 86400,
                                     ob::types::Instant::now());
    if (!id) {
      std::fprintf(stderr, "enqueue %ld: %s\n", i, id.error().to_string().c_str());
      return 2;
    }
    write_all(1, fmt::format("{} {}\n", i, *id));
  }
  return 0;
}

bool nothing_left(ob::OutboundQueue& queue) {
  for (auto status : {ob::OutboundStatus::Pending, ob::OutboundStatus::Sending}) {
    ob::OutboundFilter filter;
    filter.status = status;
    auto rows = queue.list_outbound(filter, 1);
    if (!rows || !rows->empty()) return false;
  }
  return true;
}

int work(ob::OutboundQueue& queue, int port, long claim_seconds, const std::string& name, const std::string& mode) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    return 3;
  }
  for (;;) {
    if (auto swept = queue.sweep_expired_claims(); !swept) {
      std::fprintf(stderr, "sweep: %s\n", swept.error().to_string().c_str());
    }
    auto rows = queue.claim_pending_outbound(4, claim_seconds, name);
    if (!rows) {
      std::fprintf(stderr, "claim: %s\n", rows.error().to_string().c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (rows->empty()) {
      if (mode == "once") return 0;
      if (mode == "drain" && nothing_left(queue)) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    for (const auto& row : *rows) {
      write_all(fd, row.queue_id + "\n");
      if (auto marked = queue.mark_transport_delivered(row.queue_id, "tcp"); !marked) {
        std::fprintf(stderr, "mark %s: %s\n", row.queue_id.c_str(), marked.error().to_string().c_str());
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: child producer|worker <database> ...\n");
    return 64;
  }
  const std::string role = argv[1];
  auto queue = open_queue(argv[2]);
  if (!queue) {
    std::fprintf(stderr, "cannot open %s\n", argv[2]);
    return 1;
  }
  if (role == "producer" && argc == 5) return produce(*queue, std::atol(argv[3]), std::atol(argv[4]));
  if (role == "worker" && argc == 7) return work(*queue, std::atoi(argv[3]), std::atol(argv[4]), argv[5], argv[6]);
  std::fprintf(stderr, "bad arguments\n");
  return 64;
}
