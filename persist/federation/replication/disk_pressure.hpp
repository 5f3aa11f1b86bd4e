// The disk-pressure monitor: measures the free space of the file system that holds the data
// directory, sorts it into five tiers and publishes the snapshot that the blob gates and the
// eviction read. The poll loop runs on the engine's runtime until its handle is stopped.
#pragma once

#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "persist/federation/replication.hpp"

namespace dadur_persist::federation::replication::disk_pressure {

// The free bytes of the file system holding a path.
class FreeBytesSource {
 public:
  virtual ~FreeBytesSource() = default;
  // Blocks; the error is a description of the failure.
  virtual std::expected<std::uint64_t, std::string> free_bytes(const std::string& path) const = 0;
};

// statvfs: blocks available to unprivileged users times the fragment size. A path holding a NUL
// byte is refused as invalid input; a failing call gives the system's error text.
class StatvfsFreeBytes final : public FreeBytesSource {
 public:
  std::expected<std::uint64_t, std::string> free_bytes(const std::string& path) const override;
};

// The monitor path is DADUR_DATA_DIR when set and not blank, else the working directory ("."
// when it cannot be read); thresholds 2 GiB, 1 GiB, 500 MiB, 200 MiB; polled every 30 s; the
// actions LogOnly, ForceEvictProxy, RejectProxyAll, All.
DiskPressureConfig default_disk_pressure_config();
// DADUR_PERSIST_DISK_{WARN,CRIT,STOP,HOST_AT_RISK}_BYTES (human sizes) and
// DADUR_PERSIST_DISK_POLL_INTERVAL (trimmed whole seconds, optional "+") replace their settings
// when set and readable; anything else is ignored silently.
DiskPressureConfig with_env_overrides(DiskPressureConfig config);

// The tier for a free-byte count: the most severe threshold at or above it.
Tier tier_for(const DiskPressureConfig& config, std::uint64_t free_bytes);

class DiskPressureMonitorHandle;

class DiskPressureMonitor {
 public:
  // Over statvfs.
  explicit DiskPressureMonitor(DiskPressureConfig config);
  DiskPressureMonitor(DiskPressureConfig config, std::shared_ptr<const FreeBytesSource> source);

  // Measures, classifies, logs a change of tier and publishes the new snapshot (every
  // successful poll publishes). A failed measurement is logged and the prior snapshot returned.
  DiskPressureSnapshot poll_once();
  // The latest published snapshot, without measuring.
  DiskPressureSnapshot snapshot() const { return channel_->current(); }

  const DiskPressureConfig& config() const { return config_; }
  const std::shared_ptr<DiskPressureChannel>& channel() const { return channel_; }

  // Polls once at once, then once per interval (at least 5 s) on `executor` until stopped.
  static DiskPressureMonitorHandle spawn_poll_loop(std::shared_ptr<DiskPressureMonitor> monitor,
                                                   boost::asio::any_io_executor executor);

 private:
  DiskPressureConfig config_;
  std::shared_ptr<const FreeBytesSource> source_;
  std::shared_ptr<DiskPressureChannel> channel_;
};

class DiskPressureMonitorHandle {
 public:
  struct State;
  DiskPressureMonitorHandle(std::shared_ptr<State> state, std::shared_future<void> done)
      : state_(std::move(state)), done_(std::move(done)) {}
  // Sends the stop signal (kept when the loop is not waiting) and returns the loop's join
  // handle: ready once the loop has ended. The caller may wait on it or let it go.
  std::shared_future<void> stop() &&;

 private:
  std::shared_ptr<State> state_;
  std::shared_future<void> done_;
};

}  // namespace dadur_persist::federation::replication::disk_pressure
