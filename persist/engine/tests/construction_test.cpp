#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/engine/engine.hpp"
#include "persist/engine/tests/support.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/sqlite.hpp"

namespace dadur_persist::engine {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace dp = federation::replication::disk_pressure;

// Runs in a temporary working folder, so relative paths land there and not in the checkout.
class InTempDir {
 public:
  InTempDir() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
  ~InTempDir() { std::filesystem::current_path(old_); }
  const dadur_testing::TempDir& dir() const { return dir_; }

 private:
  dadur_testing::TempDir dir_;
  std::filesystem::path old_;
};

bool is_sqlite(const BackendDispatch& b) { return b.sqlite() != nullptr; }

TEST(BuildBackend, SqliteFormsOpenWhatTheyName) {
  InTempDir cwd;
  const auto abs = cwd.dir() / "abs.db";
  struct Case {
    std::string dsn;
    std::optional<std::filesystem::path> file;  // the file the form creates, if any
  } cases[] = {
      {"sqlite::memory:", std::nullopt},
      {"sqlite://:memory:", std::nullopt},
      {"sqlite:///:memory:", std::nullopt},
      {"sqlite:///" + abs.string(), abs},            // four slashes: absolute
      {"sqlite:///rel3.db", cwd.dir() / "rel3.db"},  // three: relative
      {"sqlite://rel2.db", cwd.dir() / "rel2.db"},   // two: relative
      {"sqlite://", std::nullopt},                   // empty path: a private temporary database
      {"sqlite:///", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto backend = run(build_backend(c.dsn));
    ASSERT_TRUE(backend.has_value()) << backend.error().to_string();
    EXPECT_TRUE(is_sqlite(*backend));
    if (c.file) {
      EXPECT_TRUE(std::filesystem::exists(*c.file));
    }
    // The schema is there: the migrations ran.
    auto count = backend->sqlite()->with_connection([](store::sqlite::Connection& conn) {
      auto stmt = conn.prepare("SELECT COUNT(*) FROM federation_blobs");
      EXPECT_TRUE(stmt.has_value());
      EXPECT_TRUE(*stmt->step());
      return stmt->column_int64(0);
    });
    EXPECT_EQ(count, 0);
  }
  EXPECT_FALSE(std::filesystem::exists(cwd.dir() / ":memory:"));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(cwd.dir().path())) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ::testing::Not(::testing::Contains(HasSubstr("memory"))));
}

TEST(BuildBackend, UnrecognizedFormsCarryTheWholeString) {
  for (std::string dsn : {"sqlite:/x.db", "sqlite:x.db", "SQLITE:///x.db", "Postgres://h/db", "postgresql:/h/db",
                          "postgres:h", "mysql://h/db", "", "file:///x.db"}) {
    SCOPED_TRACE(dsn);
    auto backend = run(build_backend(dsn));
    ASSERT_FALSE(backend.has_value());
    const auto* e = backend.error().get<EngineError::UnrecognizedDsn>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->dsn, dsn);
    EXPECT_EQ(backend.error().to_string(),
              "unrecognized DSN scheme: " + dsn + " (expected postgresql:// or sqlite:///...)");
  }
}

TEST(BuildBackend, MissingDirectoryFailsAtOpen) {
  auto backend = run(build_backend("sqlite:////nonexistent-dir-h20/sub/x.db"));
  ASSERT_FALSE(backend.has_value());
  ASSERT_NE(backend.error().store_source(), nullptr);
  EXPECT_THAT(backend.error().to_string(), StartsWith("store: backend: sqlite open: "));
}

TEST(BuildBackend, PostgresMigratesAndAMissingDatabaseFailsAtDedicatedConnect) {
  DADUR_REQUIRE_PG();
  dadur_testing::PgDatabase db;
  auto backend = run(build_backend(db.url()));
  ASSERT_TRUE(backend.has_value()) << backend.error().to_string();
  ASSERT_NE(backend->postgres(), nullptr);
  auto client = backend->postgres()->get_client();
  ASSERT_TRUE(client.has_value());
  auto rows = (*client)->query("SELECT COUNT(*)::BIGINT FROM zuzadezuz.federation_blobs");
  ASSERT_TRUE(rows.has_value()) << rows.error().message;

  // A database that does not exist parses, builds the pool, and fails when the migration phase
  // connects (the test server trusts every password, so a wrong one would pass).
  const std::string bad = dadur_testing::pg_url_with_database(db.url(), "no_such_database_h20");
  auto failed = run(build_backend(bad));
  ASSERT_FALSE(failed.has_value());
  const auto* store_error = failed.error().store_source();
  ASSERT_NE(store_error, nullptr);
  ASSERT_TRUE(store_error->is<store::Error::Migration>()) << failed.error().to_string();
  EXPECT_THAT(failed.error().to_string(), StartsWith("store: migration: dedicated connect: "));
}

TEST(EngineConstruction, HardwareKeyOfWrongLengthFailsBeforeAnyDatabaseFile) {
  dadur_testing::TempDir dir;
  for (std::size_t n : {31u, 33u}) {
    SCOPED_TRACE(n);
    const auto path = dir / ("n" + std::to_string(n) + ".db");
    auto signer = std::make_shared<ScriptedSigner>("node", std::vector<std::uint8_t>(n, 1));
    auto engine = run(Engine::with_hardware_signer_hybrid("sqlite:///" + path.string(), signer, nullptr, "", nullptr));
    ASSERT_FALSE(engine.has_value());
    ASSERT_NE(engine.error().local_signer_source(), nullptr);
    EXPECT_EQ(engine.error().to_string(),
              fmt::format("local signer: classical (Ed25519) sign: hardware signer public key is {} bytes, expected 32 "
                          "(Ed25519)",
                          n));
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  auto broken = std::make_shared<ScriptedSigner>("node", std::nullopt);
  auto engine = run(Engine::with_hardware_signer_hybrid("sqlite:///" + (dir / "b.db").string(), broken, nullptr, "", nullptr));
  ASSERT_FALSE(engine.has_value());
  EXPECT_THAT(engine.error().to_string(), StartsWith("local signer: classical (Ed25519) sign: hardware public_key: "));
  EXPECT_FALSE(std::filesystem::exists(dir / "b.db"));
}

TEST(EngineConstruction, UnrecognizedDsnOnlyAfterTheKeyWasRead) {
  auto signer = std::make_shared<ScriptedSigner>("node", std::vector<std::uint8_t>(32, 1));
  auto engine = run(Engine::with_hardware_signer_hybrid("mysql://x", signer, nullptr, "", nullptr));
  ASSERT_FALSE(engine.has_value());
  EXPECT_NE(engine.error().get<EngineError::UnrecognizedDsn>(), nullptr);
  EXPECT_EQ(signer->reads.load(), 1);
}

TEST(EngineConstruction, HybridEngineSharesOneKeyHolder) {
  dadur_testing::TempDir dir;
  auto engine = node_engine("sqlite::memory:", dir.path());
  ASSERT_NE(engine.local_signer(), nullptr);
  const auto& hw = std::get<signing::LocalSigner::Hardware>(engine.local_signer()->classical());
  EXPECT_EQ(hw.signer.get(), engine.signer().get());
  EXPECT_EQ(engine.replication_config(), nullptr);
  EXPECT_EQ(engine.disk_pressure_config(), nullptr);
  EXPECT_FALSE(engine.disk_pressure_watch().has_value());
}

TEST(DiskPressure, AbsentReadingAndLiveReading) {
  auto backend = run(build_backend("sqlite::memory:"));
  ASSERT_TRUE(backend.has_value());
  auto engine = Engine::from_shared(*backend, ed25519_signer("node"));
  const auto none = engine.current_disk_pressure();
  EXPECT_EQ(none.free_bytes, 18446744073709551615ull);
  EXPECT_EQ(none.tier, dp::Tier::Normal);
  EXPECT_FALSE(none.refuses_proxy_writes || none.refuses_proxy_serves || none.force_evicts_proxy);

  auto channel = dp::DiskPressureChannel::create();
  engine = Engine::with_disk_pressure_state_shared(std::move(engine), dp::subscribe(channel));
  const auto version_before = engine.disk_pressure_watch()->seen_version();
  channel->publish(dp::DiskPressureSnapshot::for_tier(dp::Tier::Stop, 10));
  const auto now = engine.current_disk_pressure();
  EXPECT_EQ(now.tier, dp::Tier::Stop);
  EXPECT_TRUE(now.refuses_proxy_serves);
  EXPECT_EQ(engine.disk_pressure_watch()->seen_version(), version_before);  // reading is not observing
}

TEST(DiskPressure, ReplacingTheLastSubscriberWakesThePublisher) {
  auto backend = run(build_backend("sqlite::memory:"));
  ASSERT_TRUE(backend.has_value());
  auto first = dp::DiskPressureChannel::create();
  auto engine = Engine::with_disk_pressure_state_shared(Engine::from_shared(*backend, ed25519_signer("n")),
                                                        dp::subscribe(first));
  {
    // Another subscriber remains: replacing ours does not wake the publisher.
    auto other = dp::subscribe(first);
    engine = Engine::with_disk_pressure_state_shared(std::move(engine), dp::subscribe(dp::DiskPressureChannel::create()));
    EXPECT_FALSE(first->wait_for_no_subscribers(std::chrono::milliseconds(20)));
    EXPECT_EQ(first->subscriber_count(), 1u);
  }
  EXPECT_TRUE(first->wait_for_no_subscribers(std::chrono::milliseconds(0)));

  auto second = dp::DiskPressureChannel::create();
  engine = Engine::with_disk_pressure_state_shared(std::move(engine), dp::subscribe(second));
  std::atomic<bool> woke{false};
  std::thread publisher([&] { woke = second->wait_for_no_subscribers(std::chrono::seconds(5)); });
  engine = Engine::with_disk_pressure_state_shared(std::move(engine), dp::subscribe(dp::DiskPressureChannel::create()));
  publisher.join();
  EXPECT_TRUE(woke.load());
}

TEST(EngineErrors, TextsAndSources) {
  EXPECT_EQ(SignError::local_signer_unavailable().to_string(),
            "Engine has no LocalSigner — sign_hybrid requires construction via with_signer / with_signer_arcs, not "
            "from_shared. Cohabitation consumers can rebuild a LocalSigner from PyEngine::keyring_signer().");
  EXPECT_EQ(SignError::local_signer_unavailable().debug_string(), "LocalSignerUnavailable");
  const auto pqc = signing::LocalSignerError::pqc_not_configured();
  EXPECT_EQ(SignError::local_signer(pqc).to_string(), pqc.to_string());
  EXPECT_FALSE(SignError::local_signer(pqc).source().has_value());
  const auto read = signing::LocalSignerError::seed_read("/x", std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(SignError::local_signer(read).source(), std::make_error_code(std::errc::no_such_file_or_directory));
  EngineError local = EngineError::LocalSigner{pqc};
  EXPECT_EQ(local.to_string(), "local signer: " + pqc.to_string());
  EngineError unrec = EngineError::UnrecognizedDsn{"x://"};
  EXPECT_EQ(unrec.debug_string(), "UnrecognizedDsn(\"x://\")");
  EngineError st = EngineError::Store{store::backend_error("sqlite open: nope")};
  EXPECT_EQ(st.to_string(), "store: backend: sqlite open: nope");
  ASSERT_NE(st.store_source(), nullptr);
  EXPECT_EQ(st.store_source()->to_string(), "backend: sqlite open: nope");
}

}  // namespace
}  // namespace dadur_persist::engine
