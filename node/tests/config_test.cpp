// The node's settings from its two inputs: paths, connection string, directory creation on a
// real file system, the free-space rule and the bootstrap peer list.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sys/statvfs.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/src/log.hpp"
#include "node/config.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadur_server::config;

TEST(ServerSettings, PathsAndConnectionString) {
  const auto defaults = ServerConfig::defaults();
  EXPECT_EQ(defaults.dsn(), "sqlite:////var/lib/dadur/data/dadur_engine.db");
  EXPECT_EQ(defaults.key_id, "dadur-server");
  EXPECT_EQ(defaults.keystore_alias, "dadur-server");
  EXPECT_EQ(defaults.listen.to_string(), "0.0.0.0:4242");
  EXPECT_TRUE(defaults.bootstrap_peers.empty());
  EXPECT_EQ(defaults.min_free_gib, 5u);

  EXPECT_EQ(ServerConfig::from_home("node", "k").dsn(), "sqlite:///node/data/dadur_engine.db");
  const auto trailing = ServerConfig::from_home("/srv/home/", "k");
  EXPECT_EQ(trailing.data_dir.string(), "/srv/home/data");
  EXPECT_EQ(trailing.identity_dir.string(), "/srv/home/identity");
}

TEST(ServerSettings, EnsureDirsCreatesBothAndStopsAtTheFirstFailure) {
  dadur_testing::TempDir tmp;
  const auto config = ServerConfig::from_home(tmp / "fresh" / "home", "k");
  ASSERT_TRUE(config.ensure_dirs());
  EXPECT_TRUE(std::filesystem::is_directory(config.data_dir));
  EXPECT_TRUE(std::filesystem::is_directory(config.identity_dir));
  EXPECT_TRUE(config.ensure_dirs());

  const auto blocked = ServerConfig::from_home(tmp / "blocked", "k");
  std::filesystem::create_directories(blocked.home);
  std::ofstream(blocked.data_dir) << "a file where the data directory belongs";
  auto failed = blocked.ensure_dirs();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("create " + blocked.data_dir.string() + ": ")) << failed.error();
  EXPECT_FALSE(std::filesystem::exists(blocked.identity_dir));
}

// The node's folders are its own: made owner-only whatever the umask, and narrowed when an
// earlier start left them open to others.
TEST(ServerSettings, EnsureDirsMakesTheFoldersOwnerOnly) {
  dadur_testing::TempDir tmp;
  const auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  const mode_t old_mask = ::umask(0);
  const auto fresh = ServerConfig::from_home(tmp / "fresh" / "home", "k");
  ASSERT_TRUE(fresh.ensure_dirs());
  const auto old = ServerConfig::from_home(tmp / "old", "k");
  std::filesystem::create_directories(old.data_dir);
  std::filesystem::create_directories(old.identity_dir);
  ::chmod(old.data_dir.c_str(), 0755);
  ::chmod(old.identity_dir.c_str(), 0777);
  ASSERT_TRUE(old.ensure_dirs());
  ::umask(old_mask);
  for (const auto& p : {fresh.home, fresh.data_dir, fresh.identity_dir, old.data_dir, old.identity_dir}) {
    EXPECT_EQ(mode_of(p), 0700u) << p;
  }
}

TEST(HostCapabilities, FreeSpaceAgainstTheMinimum) {
  const std::uint64_t five_gib = 5ULL << 30;
  EXPECT_TRUE(Capabilities::from_free_bytes(five_gib, 5).duzi_store);
  EXPECT_FALSE(Capabilities::from_free_bytes(five_gib - 1, 5).duzi_store);
  EXPECT_FALSE(Capabilities::from_free_bytes(UINT64_MAX - 1, 1ULL << 34).duzi_store);
  EXPECT_TRUE(Capabilities::from_free_bytes(UINT64_MAX, 1ULL << 40).duzi_store);

  // Measured as the space available to unprivileged users, as statvfs reports it.
  dadur_testing::TempDir tmp;
  auto config = ServerConfig::from_home(tmp.path(), "k");
  ASSERT_TRUE(config.ensure_dirs());
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(config.data_dir.c_str(), &fs), 0);
  const auto caps = Capabilities::detect(config);
  const std::uint64_t expected = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  EXPECT_NEAR(static_cast<double>(caps.disk_free_bytes), static_cast<double>(expected), 1024.0 * 1024 * 1024);  // other writers may change it between the two reads

  auto missing = ServerConfig::from_home(tmp / "not-there", "k");
  const auto none = Capabilities::detect(missing);
  EXPECT_EQ(none.disk_free_bytes, 0u);
  EXPECT_FALSE(none.duzi_store);
}

TEST(BootstrapPeers, KeepsValidAddressesInOrderAndWarnsForTheRest) {
  std::vector<dadur_base::log::Record> seen;
  const int token = dadur_base::log::add_observer([&](const auto& r) {
    if (r.target == LOG_TARGET) seen.push_back(r);
  });
  const auto peers = parse_bootstrap_peers({"10.1.2.3:4242", "peer.example:4242", "[2001:db8::1]:7000", "10.1.2.3",
                                            "10.1.2.3:4242", "1.2.3:80", "10.0.0.1:65536"});
  dadur_base::log::remove_observer(token);
  std::vector<std::string> texts;
  for (const auto& p : peers) texts.push_back(p.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"10.1.2.3:4242", "[2001:db8::1]:7000", "10.1.2.3:4242"}));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].message, "skipping invalid bootstrap peer (must be host:port)");
  EXPECT_EQ(seen[0].fields, "peer=peer.example:4242 error=\"invalid socket address syntax\"");
}

}  // namespace
