// The PostgreSQL pool and checkout: settings taken from the DSN, retries against a server that
// refuses, connections killed while idle, holders that give back an open transaction.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "persist/store/postgres.hpp"
#include "persist/store/postgres/dsn.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadur_persist::store;
using namespace dadur_persist::store::postgres;

// A TCP listener on a free loopback port. The first `refuse` connections are closed at once;
// later ones are relayed to `target_port` (when set).
class FlakyProxy {
 public:
  FlakyProxy(int refuse, int target_port) : refuse_(refuse), target_port_(target_port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~FlakyProxy() {
    stop_ = true;
    thread_.join();
    for (auto& t : relays_) t.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      if (++accepted_ <= refuse_ || target_port_ == 0) {
        ::close(client);
        continue;
      }
      relays_.emplace_back([this, client] { relay(client); });
    }
  }
  void relay(int client) {
    const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(target_port_));
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      char buf[8192];
      pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      bool open = true;
      while (open && !stop_) {
        if (::poll(fds, 2, 50) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
          if (fds[i].revents == 0) continue;
          const auto n = ::read(fds[i].fd, buf, sizeof buf);
          if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) open = false;
        }
      }
    }
    ::close(upstream);
    ::close(client);
  }

  int fd_ = -1;
  int port_ = 0;
  int refuse_;
  int target_port_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> relays_;
};

int port_of(const std::string& url) {
  auto parsed = parse_dsn(url);
  return std::stoi(*parsed->find("port"));
}

std::string with_port(const std::string& url, int port, const std::string& db) {
  auto parsed = parse_dsn(url);
  return "postgres://" + *parsed->find("user") + "@127.0.0.1:" + std::to_string(port) + "/" + db + "?sslmode=disable";
}

std::int64_t one_int(Client& c, const char* sql) {
  auto rows = c.query(sql);
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message);
  if (!rows) return -1;
  return read_column<std::int64_t>(rows->row(0), 0).value();
}

TEST(PostgresDsn, PoolTakesTheFirstHostAndTheTlsSettings) {
  auto parsed = parse_dsn(
      "postgres://alice:s3cret@db1.example:5433,db2.example:5434/store?sslmode=verify-full&sslrootcert=/ca.pem"
      "&connect_timeout=3&application_name=x&target_session_attrs=read-write&channel_binding=require"
      "&hostaddr=10.0.0.1,10.0.0.2");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  auto settings = pool_settings(*parsed);
  std::map<std::string, std::string> got(settings.begin(), settings.end());
  EXPECT_EQ(got["host"], "db1.example");
  EXPECT_EQ(got["port"], "5433");
  EXPECT_EQ(got["user"], "alice");
  EXPECT_EQ(got["password"], "s3cret");
  EXPECT_EQ(got["dbname"], "store");
  EXPECT_EQ(got["sslmode"], "verify-full");
  EXPECT_EQ(got["sslrootcert"], "/ca.pem");
  EXPECT_EQ(got["channel_binding"], "require");
  EXPECT_EQ(got["hostaddr"], "10.0.0.1");
  EXPECT_FALSE(got.contains("connect_timeout"));
  EXPECT_FALSE(got.contains("application_name"));
  EXPECT_FALSE(got.contains("target_session_attrs"));

  auto kv = parse_dsn("host=/run/pg port=6000 dbname=d user=u");
  ASSERT_TRUE(kv.has_value());
  EXPECT_EQ(*kv->find("host"), "/run/pg");

  auto bad = PostgresBackend::connect("postgres://h/db?no_such_parameter=1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().to_string().starts_with("backend: dsn parse: ")) << bad.error().to_string();
}

TEST(PostgresPool, CheckoutTriesFourTimesThenReportsTheLastFailure) {
  FlakyProxy refusing(1000, 0);
  auto backend = PostgresBackend::connect(with_port("postgres://u@x:1/d", refusing.port(), "db"));
  ASSERT_TRUE(backend.has_value());
  auto client = (*backend)->get_client();
  ASSERT_FALSE(client.has_value());
  EXPECT_TRUE(client.error().to_string().starts_with("backend: pool get (after 4 attempts): ")) << client.error().to_string();
  EXPECT_EQ(refusing.accepted(), 4);
  EXPECT_EQ((*backend)->pool()->status().checked_out, 0u);
}

TEST(PostgresPool, ServerBackBeforeTheThirdAttempt) {
  DADUR_REQUIRE_PG();
  dadur_testing::PgDatabase db;
  FlakyProxy flaky(2, port_of(db.url()));
  auto backend = PostgresBackend::connect(with_port(db.url(), flaky.port(), db.name()));
  auto client = (*backend)->get_client();
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  EXPECT_EQ(one_int(**client, "SELECT 1::BIGINT"), 1);
  EXPECT_EQ(flaky.accepted(), 3);
}

TEST(PostgresPool, TlsDemandedByTheDsnAppliesToPooledConnections) {
  DADUR_REQUIRE_PG();
  dadur_testing::PgDatabase db;  // the test server offers no TLS
  auto backend = PostgresBackend::connect(db.url() + (db.url().find('?') == std::string::npos ? "?" : "&") +
                                          "sslmode=require");
  auto client = (*backend)->get_client();
  ASSERT_FALSE(client.has_value());
  EXPECT_NE(client.error().to_string().find("SSL"), std::string::npos) << client.error().to_string();
  auto done = (*backend)->run_migrations();
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().get<Error::Migration>()->detail.starts_with("dedicated connect: "));

  // The default (TLS only when the server offers it) still works against a plain local server.
  auto plain = PostgresBackend::connect(db.url());
  EXPECT_TRUE((*plain)->get_client().has_value());
}

// channel_binding=require refuses a server that authenticates without binding the login to the
// TLS channel (here: no TLS at all), on pooled and dedicated connections alike.
TEST(PostgresPool, ChannelBindingDemandedByTheDsnAppliesToPooledConnections) {
  DADUR_REQUIRE_PG();
  dadur_testing::PgDatabase db;
  auto backend = PostgresBackend::connect(db.url() + (db.url().find('?') == std::string::npos ? "?" : "&") +
                                          "channel_binding=require");
  ASSERT_TRUE(backend.has_value());
  auto client = (*backend)->get_client();
  ASSERT_FALSE(client.has_value());
  EXPECT_NE(client.error().to_string().find("channel binding"), std::string::npos) << client.error().to_string();
  auto done = (*backend)->run_migrations();
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().get<Error::Migration>()->detail.starts_with("dedicated connect: "));
}

// hostaddr names the address to connect to; the host name is then only used for checks (and
// need not resolve).
TEST(PostgresPool, PooledConnectionsUseTheHostAddress) {
  DADUR_REQUIRE_PG();
  dadur_testing::PgDatabase db;
  auto parsed = parse_dsn(db.url());
  const std::string dsn = "postgres://" + *parsed->find("user") + "@no-such-host.invalid:" + *parsed->find("port") +
                          "/" + db.name() + "?hostaddr=127.0.0.1";
  auto backend = PostgresBackend::connect(dsn);
  ASSERT_TRUE(backend.has_value());
  auto client = (*backend)->get_client();
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  EXPECT_EQ(one_int(**client, "SELECT 1::BIGINT"), 1);
}

TEST(PostgresPool, PooledConnectionsUseTheFirstHostTheMigrationConnectionAllOfThem) {
  DADUR_REQUIRE_PG();
  dadur_testing::PgDatabase db;
  auto parsed = parse_dsn(db.url());
  // Nothing listens on port 1; the second host is the test server.
  const std::string dsn = "postgres://" + *parsed->find("user") + "@127.0.0.1:1,127.0.0.1:" + *parsed->find("port") +
                          "/" + db.name();
  auto backend = PostgresBackend::connect(dsn);
  ASSERT_TRUE(backend.has_value());
  auto done = (*backend)->run_migrations();
  EXPECT_TRUE(done.has_value()) << done.error().to_string();
  auto client = (*backend)->get_client();
  ASSERT_FALSE(client.has_value());
  EXPECT_TRUE(client.error().to_string().starts_with("backend: pool get (after 4 attempts): "));
}

TEST(PostgresPool, AConnectionKilledWhileIdleIsReplaced) {
  DADUR_REQUIRE_PG();
  dadur_testing::PgDatabase db;
  auto backend = PostgresBackend::connect(db.url());
  int first_pid = 0;
  {
    auto client = (*backend)->get_client();
    ASSERT_TRUE(client.has_value());
    first_pid = (*client)->backend_pid();
  }
  auto admin = Client::connect(db.url());
  ASSERT_TRUE(admin.has_value());
  auto killed = admin->query("SELECT pg_terminate_backend($1)", {Param::int4(first_pid)});
  ASSERT_TRUE(killed.has_value()) << killed.error().message;
  // Wait until the server has ended that session.
  while (one_int(*admin, ("SELECT COUNT(*)::BIGINT FROM pg_stat_activity WHERE pid = " + std::to_string(first_pid)).c_str()) != 0) {
    std::this_thread::yield();
  }
  auto client = (*backend)->get_client();
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  EXPECT_EQ(one_int(**client, "SELECT 7::BIGINT"), 7);
  EXPECT_NE((*client)->backend_pid(), first_pid);
}

TEST(PostgresPool, ReusesTheIdleConnectionReleasedLongestAgo) {
  DADUR_REQUIRE_PG();
  dadur_testing::PgDatabase db;
  auto backend = PostgresBackend::connect(db.url());
  int a_pid = 0, b_pid = 0;
  {
    auto a = (*backend)->get_client();
    auto b = (*backend)->get_client();
    a_pid = (*a)->backend_pid();
    b_pid = (*b)->backend_pid();
    a = std::unexpected(backend_error("released"));  // a goes back first
  }
  auto next = (*backend)->get_client();
  EXPECT_EQ((*next)->backend_pid(), a_pid);
  EXPECT_NE(a_pid, b_pid);
}

TEST(PostgresPool, AFullPoolMakesTheNextCheckoutWait) {
  DADUR_REQUIRE_PG();
  dadur_testing::PgDatabase db;
  auto parsed = parse_dsn(db.url());
  auto pool = Pool::create(PoolConfig{pool_settings(*parsed), 1});
  auto held = pool->get();
  ASSERT_TRUE(held.has_value());
  const int pid = (*held)->backend_pid();
  std::atomic<int> waiter_pid{0};
  std::thread waiter([&] {
    auto c = pool->get();
    waiter_pid = c ? (*c)->backend_pid() : -1;
  });
  while (pool->status().checked_out != 1 || waiter_pid != 0) std::this_thread::yield();
  held = std::unexpected(PgError{"released", std::nullopt});
  waiter.join();
  EXPECT_EQ(waiter_pid, pid);
}

TEST(PostgresPool, AnOpenOrFailedTransactionIsRolledBackOnRelease) {
  DADUR_REQUIRE_PG();
  dadur_testing::PgDatabase db;
  auto parsed = parse_dsn(db.url());
  auto pool = Pool::create(PoolConfig{pool_settings(*parsed), 1});
  {
    auto setup = pool->get();
    ASSERT_TRUE((*setup)->batch_execute("CREATE TABLE t (a INT PRIMARY KEY)"));
  }
  {
    // A holder that fails inside its transaction and lets go.
    auto c = pool->get();
    ASSERT_TRUE((*c)->batch_execute("BEGIN; INSERT INTO t VALUES (1)"));
    EXPECT_FALSE((*c)->batch_execute("INSERT INTO t VALUES (1)"));  // duplicate: transaction failed
  }
  {
    // A holder that writes and lets go without committing.
    auto c = pool->get();
    ASSERT_TRUE((*c)->transaction_idle());
    ASSERT_TRUE((*c)->batch_execute("BEGIN; INSERT INTO t VALUES (2)"));
  }
  {
    // The next holder's COMMIT commits only its own write.
    auto c = pool->get();
    ASSERT_TRUE((*c)->transaction_idle());
    ASSERT_TRUE((*c)->batch_execute("BEGIN; INSERT INTO t VALUES (3); COMMIT"));
    EXPECT_EQ(one_int(**c, "SELECT COUNT(*)::BIGINT FROM t"), 1);
    EXPECT_EQ(one_int(**c, "SELECT MIN(a)::BIGINT FROM t"), 3);
  }
}

TEST(PostgresPool, SessionStateOtherThanTransactionsSurvivesReuse) {
  DADUR_REQUIRE_PG();
  dadur_testing::PgDatabase db;
  auto parsed = parse_dsn(db.url());
  auto pool = Pool::create(PoolConfig{pool_settings(*parsed), 1});
  {
    auto c = pool->get();
    ASSERT_TRUE((*c)->batch_execute("SET application_name = 'left-behind'"));
  }
  auto c = pool->get();
  auto rows = (*c)->query("SELECT current_setting('application_name')");
  EXPECT_EQ(read_column<std::string>(rows->row(0), 0).value(), "left-behind");
}

}  // namespace
