// The disk-pressure monitor: measures the free space of the data directory's file system,
// maps it to a tier and publishes the snapshot on the engine's disk-pressure channel.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "persist/engine/replication.hpp"

namespace dadur_persist::federation::replication::disk_pressure {

// Directory from DADUR_DATA_DIR when set and not blank, else the working directory ("." when it
// cannot be read); thresholds 2 GiB, 1 GiB, 500 MiB, 200 MiB; polled every 30 s.
DiskPressureConfig default_disk_pressure_config();
// DADUR_PERSIST_DISK_{WARN,CRIT,STOP,HOST_AT_RISK}_BYTES (human sizes) and
// DADUR_PERSIST_DISK_POLL_INTERVAL (seconds) replace their settings when set and valid.
DiskPressureConfig with_env_overrides(DiskPressureConfig config);

// The tier for a free-byte count under `config`.
Tier tier_for(const DiskPressureConfig& config, std::uint64_t free_bytes);

class DiskPressureMonitorHandle;

class DiskPressureMonitor {
 public:
  explicit DiskPressureMonitor(DiskPressureConfig config);

  // Reads the free bytes (statvfs of the monitored directory), publishes the snapshot and logs a
  // change of tier. A failed read is logged and the previous snapshot returned.
  DiskPressureSnapshot poll_once();

  const DiskPressureConfig& config() const { return config_; }
  const std::shared_ptr<DiskPressureChannel>& channel() const { return channel_; }

  // Polls once per interval on `executor` until the handle's stop().
  static DiskPressureMonitorHandle spawn_poll_loop(std::shared_ptr<DiskPressureMonitor> monitor,
                                                   boost::asio::any_io_executor executor);

 private:
  DiskPressureConfig config_;
  std::shared_ptr<DiskPressureChannel> channel_;
  std::mutex lock_;
  DiskPressureSnapshot last_;
};

class DiskPressureMonitorHandle {
 public:
  struct State;
  explicit DiskPressureMonitorHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Wakes the poll task with a stop notification; does not wait for it.
  void stop() &&;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dadur_persist::federation::replication::disk_pressure
