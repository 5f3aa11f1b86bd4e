// Storage budget, eviction, trust threshold and disk-pressure controls. They act on the
// process's engine cell, so a change through one handle is seen through all of them.
#include <cmath>

#include <pybind11/stl.h>

#include "persist/engine/eviction.hpp"
#include "persist/federation/replication/disk_pressure.hpp"
#include "persist/ffi/engine_cell.hpp"

namespace py = pybind11;

namespace dadur_persist::ffi {

namespace replication = federation::replication;

namespace {

// The pinned cell (with the slot lock held by the caller's `lock`); RuntimeError when the slot
// was emptied since the guard ran.
std::shared_ptr<EngineCell> cell_or_raise(std::unique_lock<std::mutex>& lock) {
  auto cell = singleton_slot();
  if (!cell) {
    lock.unlock();
    PyException{PyExc_RuntimeError, "engine cell missing"}.raise();
  }
  return cell;
}

std::uint64_t cache_usage_bytes(const PyEngine& self) {
  self.ensure_usable();
  std::optional<engine::Engine> facade;
  {
    auto lock = lock_singleton();
    facade.emplace(cell_or_raise(lock)->facade(nullptr));
  }
  auto total = self.block_on(facade->federation_blob_bytes());
  if (!total) blob_err_to_py(std::move(total.error())).raise();
  return *total;
}

std::uint64_t cache_budget_bytes(const PyEngine& self) {
  self.ensure_usable();
  auto lock = lock_singleton();
  return cell_or_raise(lock)->config()->storage_budget_bytes;
}

void set_storage_budget_bytes(const PyEngine& self, std::uint64_t budget) {
  self.ensure_usable();
  auto lock = lock_singleton();
  auto cell = cell_or_raise(lock);
  std::shared_ptr<const replication::ReplicationConfig> config;
  {
    std::unique_lock write(cell->config_lock);
    auto copy = *cell->replication_config;
    copy.storage_budget_bytes = budget;
    config = std::make_shared<const replication::ReplicationConfig>(copy);
    cell->replication_config = config;
  }
  std::lock_guard sweeper(cell->sweeper_lock);
  if (cell->eviction_sweeper) {
    auto join = std::move(*cell->eviction_sweeper).stop();
    (void)join;  // not awaited
    cell->eviction_sweeper.reset();
  }
  if (budget == replication::UNLIMITED_BUDGET) return;
  auto started = replication::eviction::spawn_sweeper(cell->facade(config), cell->runtime->executor());
  if (started) cell->eviction_sweeper.emplace(std::move(*started));
}

std::uint64_t sweep_evictions_once(const PyEngine& self) {
  self.ensure_usable();
  std::optional<engine::Engine> facade;
  {
    auto lock = lock_singleton();
    auto cell = cell_or_raise(lock);
    facade.emplace(cell->facade(cell->config()));
  }
  auto report = self.block_on(replication::eviction::sweep_evictions_once(*facade));
  if (!report) blob_err_to_py(std::move(report.error())).raise();
  return report->rows_evicted;
}

void set_trust_threshold(const PyEngine& self, double threshold) {
  self.ensure_usable();
  if (threshold < 0.0) threshold = 0.0;
  if (threshold > 1.0) threshold = 1.0;
  auto lock = lock_singleton();
  auto cell = cell_or_raise(lock);
  std::unique_lock write(cell->config_lock);
  auto copy = *cell->replication_config;
  copy.trust_threshold = threshold;
  cell->replication_config = std::make_shared<const replication::ReplicationConfig>(copy);
}

py::dict disk_pressure_state(const PyEngine& self) {
  self.ensure_usable();
  std::shared_ptr<replication::disk_pressure::DiskPressureMonitor> monitor;
  {
    auto lock = lock_singleton();
    auto cell = cell_or_raise(lock);
    std::lock_guard monitor_lock(cell->monitor_lock);
    monitor = cell->disk_pressure_monitor;
  }
  replication::DiskPressureSnapshot snapshot;
  if (monitor) snapshot = monitor->poll_once();
  py::dict out;
  out["active"] = py::bool_(monitor != nullptr);
  out["free_bytes"] = py::int_(snapshot.free_bytes);
  out["tier"] = py::str(std::string(replication::disk_pressure::tier_name(snapshot.tier)));
  out["refuses_proxy_writes"] = py::bool_(snapshot.refuses_proxy_writes);
  out["refuses_proxy_serves"] = py::bool_(snapshot.refuses_proxy_serves);
  out["force_evicts_proxy"] = py::bool_(snapshot.force_evicts_proxy);
  return out;
}

}  // namespace

void add_control_methods(EngineClass& cls) {
  cls.def("cache_usage_bytes", &cache_usage_bytes,
          "cache_usage_bytes($self)\n--\n\nTotal bytes of the local federation blobs.");
  cls.def("cache_budget_bytes", &cache_budget_bytes,
          "cache_budget_bytes($self)\n--\n\nThe byte budget the eviction sweeper keeps the blobs under "
          "(18446744073709551615: unbounded).");
  cls.def("set_storage_budget_bytes", &set_storage_budget_bytes, py::arg("budget"),
          "set_storage_budget_bytes($self, budget)\n--\n\nSets the blob budget and restarts the background sweeper; "
          "18446744073709551615 stops it.");
  cls.def("sweep_evictions_once", &sweep_evictions_once,
          "sweep_evictions_once($self)\n--\n\nRuns one eviction pass now; returns the number of blob rows evicted.");
  cls.def("set_trust_threshold", &set_trust_threshold, py::arg("threshold"),
          "set_trust_threshold($self, threshold)\n--\n\nStores the trust threshold (clamped to [0, 1]) in the "
          "engine's replication settings. Nothing reads it yet: the back end's admission gate keeps its own "
          "threshold and is not changed.");
  cls.def("disk_pressure_state", &disk_pressure_state,
          "disk_pressure_state($self)\n--\n\nPolls the disk-pressure monitor and returns its snapshot as a dict "
          "(active, free_bytes, tier, refuses_proxy_writes, refuses_proxy_serves, force_evicts_proxy).");
}

}  // namespace dadur_persist::ffi
