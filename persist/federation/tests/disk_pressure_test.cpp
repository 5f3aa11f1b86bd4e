// The disk-pressure monitor: tiers and their transition logs from a scripted free-bytes source,
// statvfs against Python's os.statvfs on a tmpfs mounted for the test, environment overrides,
// and the poll loop's first poll and stop.
#include "persist/federation/replication/disk_pressure.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "testing/src/log_capture.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadur_persist::federation::replication;
using namespace dadur_persist::federation::replication::disk_pressure;

constexpr std::uint64_t GIB = 1ULL << 30;
constexpr std::string_view TARGET = "dadur_persist::federation::replication::disk_pressure";

// Answers every poll with the value pushed last (100 GiB before any push).
class Script final : public FreeBytesSource {
 public:
  void push(std::expected<std::uint64_t, std::string> v) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(v);
  }
  std::expected<std::uint64_t, std::string> free_bytes(const std::string& path) const override {
    std::lock_guard lock(mutex_);
    ++calls;
    last_path = path;
    return answer_;
  }
  mutable std::atomic<int> calls{0};
  mutable std::string last_path;

 private:
  mutable std::mutex mutex_;
  std::expected<std::uint64_t, std::string> answer_ = 100 * GIB;
};

DiskPressureConfig config_at(std::string path = "/data") {
  DiskPressureConfig c;
  c.monitor_path = std::move(path);
  return c;
}

TEST(DiskPressure, TiersFromTheDefaults) {
  const DiskPressureConfig c = config_at();
  const std::pair<std::uint64_t, Tier> cases[] = {
      {2 * GIB, Tier::Warn},          {2 * GIB + 1, Tier::Normal},  {GIB, Tier::Crit},
      {524288000, Tier::Stop},        {209715200, Tier::HostAtRisk}, {0, Tier::HostAtRisk},
      {209715201, Tier::Stop},        {524288001, Tier::Crit},      {GIB + 1, Tier::Warn},
  };
  for (const auto& [free, tier] : cases) EXPECT_EQ(tier_for(c, free), tier) << free;
  DiskPressureConfig swapped = c;
  swapped.warn_free_bytes = GIB;
  swapped.crit_free_bytes = 2 * GIB;
  EXPECT_EQ(tier_for(swapped, GIB + GIB / 2), Tier::Crit);
}

TEST(DiskPressure, PollsPublishAndLogTransitions) {
  auto source = std::make_shared<Script>();
  DiskPressureMonitor monitor(config_at("/srv/x"), source);
  // Before any poll: the maximum, normal, no flags.
  EXPECT_EQ(monitor.snapshot(), DiskPressureSnapshot{});
  dadur_testing::LogCapture logs(std::string(TARGET), "info");
  struct Step {
    std::expected<std::uint64_t, std::string> free;
    Tier tier;
    std::string message;  // the one record this poll logs, or empty
    std::string fields;   // a part of its fields
  };
  const std::string prefix = "dadur-persist v6.8.0 disk-pressure: ";
  const Step steps[] = {
      {50 * GIB, Tier::Normal, "", ""},
      {2 * GIB, Tier::Warn, prefix + "WARN — host disk low", "action=LogOnly"},
      {GIB, Tier::Crit, prefix + "CRIT — force-evicting proxy content", "action=ForceEvictProxy"},
      {std::unexpected(std::string("No such device")), Tier::Crit,
       prefix + "statvfs read failed; keeping prior tier", "path=/srv/x"},
      {100, Tier::HostAtRisk, prefix + "HOST AT RISK — substrate read-mostly", "action=All"},
      {GIB, Tier::Crit, prefix + "pressure EASED", "from_tier=host_at_risk"},
      {500 * 1024 * 1024, Tier::Stop, prefix + "STOP — refusing proxy accept + serve", "action=RejectProxyAll"},
      {500 * 1024 * 1024, Tier::Stop, "", ""},
      {100 * GIB, Tier::Normal, prefix + "pressure EASED", "tier=normal"},
  };
  std::uint64_t version = monitor.channel()->version();
  for (const auto& step : steps) {
    logs.clear();
    source->push(step.free);
    const auto snap = monitor.poll_once();
    EXPECT_EQ(snap.tier, step.tier);
    EXPECT_EQ(monitor.snapshot(), snap);
    EXPECT_EQ(source->last_path, "/srv/x");
    // Every successful poll publishes; a failed one does not.
    const std::uint64_t now = monitor.channel()->version();
    EXPECT_EQ(now, version + (step.free ? 1 : 0));
    version = now;
    if (step.free) {
      EXPECT_EQ(snap.free_bytes, *step.free);
    }
    const auto records = logs.records();
    if (step.message.empty()) {
      EXPECT_TRUE(records.empty()) << tier_name(step.tier);
      continue;
    }
    ASSERT_EQ(records.size(), 1U) << step.message;
    EXPECT_EQ(records[0].message, step.message);
    EXPECT_THAT(logs.fields_of(step.message), ::testing::HasSubstr(step.fields));
  }
  // A failure on the very first poll keeps the initial snapshot.
  auto failing = std::make_shared<Script>();
  failing->push(std::unexpected(std::string("gone")));
  DiskPressureMonitor fresh(config_at(), failing);
  EXPECT_EQ(fresh.poll_once(), DiskPressureSnapshot{});
  const auto stop = DiskPressureSnapshot::for_tier(Tier::Stop, 1);
  EXPECT_TRUE(stop.refuses_proxy_writes && stop.refuses_proxy_serves && stop.force_evicts_proxy);
  const auto crit = DiskPressureSnapshot::for_tier(Tier::Crit, 1);
  EXPECT_TRUE(!crit.refuses_proxy_writes && !crit.refuses_proxy_serves && crit.force_evicts_proxy);
}

TEST(DiskPressure, StatvfsAgreesWithPythonOnATmpfs) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  dadur_testing::TempDir dir;
  const std::string mount_point = (dir.path() / "fs").string();
  std::filesystem::create_directories(mount_point);
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=8m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount(path.c_str()); }
  } unmount{mount_point};
  {
    std::ofstream(mount_point + "/fill") << std::string(1 << 20, 'x');
  }
  const StatvfsFreeBytes source;
  auto ours = source.free_bytes(mount_point);
  ASSERT_TRUE(ours.has_value()) << ours.error();
  const std::string python = dadur_testing::run_python(
      dadur_testing::system_python(), "import os, sys\ns = os.statvfs(sys.argv[1] if len(sys.argv) > 1 else sys.stdin.read())\n"
                                      "print(s.f_bavail * s.f_frsize)\n",
      mount_point);
  EXPECT_EQ(std::to_string(*ours) + "\n", python);
  EXPECT_LT(*ours, 8ULL << 20);
  EXPECT_FALSE(source.free_bytes(mount_point + "/missing/deeper").has_value());
  EXPECT_EQ(source.free_bytes(std::string("a\0b", 3)).error(), "invalid input: path contains a NUL byte");
}

TEST(DiskPressure, EnvironmentOverrides) {
  const char* vars[] = {"DADUR_PERSIST_DISK_WARN_BYTES", "DADUR_PERSIST_DISK_CRIT_BYTES",
                        "DADUR_PERSIST_DISK_STOP_BYTES", "DADUR_PERSIST_DISK_HOST_AT_RISK_BYTES",
                        "DADUR_PERSIST_DISK_POLL_INTERVAL"};
  auto clear = [&] {
    for (const char* v : vars) ::unsetenv(v);
  };
  clear();
  ::setenv("DADUR_PERSIST_DISK_WARN_BYTES", "3GiB", 1);
  ::setenv("DADUR_PERSIST_DISK_CRIT_BYTES", "3 gigs", 1);
  ::setenv("DADUR_PERSIST_DISK_STOP_BYTES", "600 MB", 1);
  ::setenv("DADUR_PERSIST_DISK_HOST_AT_RISK_BYTES", "209715200", 1);
  ::setenv("DADUR_PERSIST_DISK_POLL_INTERVAL", "  10 ", 1);
  auto c = with_env_overrides(config_at());
  EXPECT_EQ(c.warn_free_bytes, 3221225472ULL);
  EXPECT_EQ(c.crit_free_bytes, GIB);
  EXPECT_EQ(c.stop_free_bytes, 600000000ULL);
  EXPECT_EQ(c.host_at_risk_bytes, 209715200ULL);
  EXPECT_EQ(c.poll_interval, std::chrono::seconds(10));
  for (const char* bad : {"-5", "1.5", "", "ten"}) {
    ::setenv("DADUR_PERSIST_DISK_POLL_INTERVAL", bad, 1);
    EXPECT_EQ(with_env_overrides(config_at()).poll_interval, std::chrono::seconds(30)) << bad;
  }
  ::setenv("DADUR_PERSIST_DISK_POLL_INTERVAL", "+0", 1);
  EXPECT_EQ(with_env_overrides(config_at()).poll_interval, std::chrono::seconds(0));
  clear();
  ::setenv("DADUR_DATA_DIR", "  ", 1);
  EXPECT_EQ(default_disk_pressure_config().monitor_path, std::filesystem::current_path().string());
  ::setenv("DADUR_DATA_DIR", " /srv/data ", 1);
  EXPECT_EQ(default_disk_pressure_config().monitor_path, " /srv/data ");
  ::unsetenv("DADUR_DATA_DIR");
}

TEST(DiskPressure, TheLoopPollsAtOnceAndStopsWithoutWaitingOutTheInterval) {
  auto source = std::make_shared<Script>();
  source->push(GIB);
  auto config = config_at();
  config.poll_interval = std::chrono::seconds(0);  // raised to 5 s
  auto monitor = std::make_shared<DiskPressureMonitor>(config, source);
  boost::asio::thread_pool pool(2);
  dadur_testing::LogCapture logs(std::string(TARGET), "info");
  auto handle = DiskPressureMonitor::spawn_poll_loop(monitor, pool.get_executor());
  for (int i = 0; i < 200 && monitor->snapshot().tier != Tier::Crit; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(monitor->snapshot().tier, Tier::Crit);
  const auto started = std::chrono::steady_clock::now();
  auto joined = std::move(handle).stop();
  EXPECT_EQ(joined.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_TRUE(logs.wait_for("dadur-persist v6.8.0 disk-pressure: poll loop shutdown received"));
  EXPECT_LE(source->calls, 2);
  // A stop sent before the loop first waits is kept: the loop ends at its first wait.
  auto early = DiskPressureMonitor::spawn_poll_loop(monitor, pool.get_executor());
  EXPECT_EQ(std::move(early).stop().wait_for(std::chrono::seconds(3)), std::future_status::ready);
  pool.join();
}

}  // namespace
