// The shared engine pinned in the process-wide slot, and the slot itself. Internal to the
// Python interface: handles reach the cell only through the slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "persist/engine/eviction.hpp"
#include "persist/federation/replication.hpp"
#include "persist/ffi/consumers.hpp"
#include "persist/federation/replication/disk_pressure.hpp"
#include "persist/ffi/engine.hpp"

namespace dadur_persist::ffi {

struct EngineCell {
  engine::BackendDispatch backend;
  std::string signing_key_id;
  std::string config_key;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<const scrub::Scrubber> scrubber;
  engine::Engine::HardwareSignerHandle keyring_signer;
  std::shared_ptr<ConsumerRegistry> consumers;
  std::shared_ptr<SubscriptionTable> subscriptions;
  std::shared_ptr<std::atomic<bool>> closed;
  engine::Engine::LocalSignerHandle local_signer;

  std::mutex facade_lock;
  std::shared_ptr<const engine::Engine> engine_facade;  // filled once, on first use

  mutable std::shared_mutex config_lock;
  std::shared_ptr<const federation::replication::ReplicationConfig> replication_config;

  std::mutex sweeper_lock;
  std::optional<federation::replication::eviction::EvictionSweeper> eviction_sweeper;

  std::mutex monitor_lock;
  std::shared_ptr<federation::replication::disk_pressure::DiskPressureMonitor> disk_pressure_monitor;
  std::optional<federation::replication::disk_pressure::DiskPressureMonitorHandle> disk_pressure_handle;

  std::uint32_t constructing_pid = 0;

  std::shared_ptr<const federation::replication::ReplicationConfig> config() const {
    std::shared_lock lock(config_lock);
    return replication_config;
  }
  // A facade over the cell's back end and signers carrying `config` (none: no settings).
  engine::Engine facade(std::shared_ptr<const federation::replication::ReplicationConfig> config) const;
};

PyEngine handle_from_cell(const EngineCell& cell);

// The process-wide slot. `lock_singleton` waits for the lock with the interpreter lock released
// when the caller holds it, so a construction that holds the slot lock while it waits for the
// interpreter lock is never blocked by the waiter.
std::unique_lock<std::mutex> lock_singleton();
std::shared_ptr<EngineCell>& singleton_slot();

}  // namespace dadur_persist::ffi
