#include "persist/federation/replication.hpp"

namespace dadur_persist::federation::replication::disk_pressure {

std::string_view tier_name(Tier tier) {
  switch (tier) {
    case Tier::Normal: return "normal";
    case Tier::Warn: return "warn";
    case Tier::Crit: return "crit";
    case Tier::Stop: return "stop";
    case Tier::HostAtRisk: return "host_at_risk";
  }
  return "normal";
}

std::string_view action_name(PressureAction action) {
  switch (action) {
    case PressureAction::LogOnly: return "LogOnly";
    case PressureAction::RejectProxyWrites: return "RejectProxyWrites";
    case PressureAction::RejectProxyAll: return "RejectProxyAll";
    case PressureAction::ForceEvictProxy: return "ForceEvictProxy";
    case PressureAction::All: return "All";
  }
  return "LogOnly";
}

DiskPressureSnapshot DiskPressureSnapshot::for_tier(Tier tier, std::uint64_t free_bytes) {
  DiskPressureSnapshot s;
  s.free_bytes = free_bytes;
  s.tier = tier;
  s.refuses_proxy_writes = tier == Tier::Stop || tier == Tier::HostAtRisk;
  s.refuses_proxy_serves = s.refuses_proxy_writes;
  s.force_evicts_proxy = tier == Tier::Crit || tier == Tier::Stop || tier == Tier::HostAtRisk;
  return s;
}

std::shared_ptr<DiskPressureChannel> DiskPressureChannel::create(DiskPressureSnapshot initial) {
  std::shared_ptr<DiskPressureChannel> channel(new DiskPressureChannel());
  channel->value_ = initial;
  return channel;
}

void DiskPressureChannel::publish(const DiskPressureSnapshot& snapshot) {
  std::unique_lock lock(lock_);
  value_ = snapshot;
  ++version_;
}

DiskPressureSnapshot DiskPressureChannel::current() const {
  std::shared_lock lock(lock_);
  return value_;
}

std::uint64_t DiskPressureChannel::version() const {
  std::shared_lock lock(lock_);
  return version_;
}

std::size_t DiskPressureChannel::subscriber_count() const {
  std::lock_guard lock(count_lock_);
  return subscribers_;
}

bool DiskPressureChannel::wait_for_no_subscribers(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(count_lock_);
  return no_subscribers_.wait_for(lock, timeout, [this] { return subscribers_ == 0; });
}

void DiskPressureChannel::add_subscriber() {
  std::lock_guard lock(count_lock_);
  ++subscribers_;
}

void DiskPressureChannel::remove_subscriber() {
  std::lock_guard lock(count_lock_);
  if (subscribers_ > 0 && --subscribers_ == 0) no_subscribers_.notify_all();
}

DiskPressureWatch::DiskPressureWatch(std::shared_ptr<DiskPressureChannel> channel) : channel_(std::move(channel)) {
  channel_->add_subscriber();
  seen_version_ = channel_->version();
}

DiskPressureWatch::DiskPressureWatch(const DiskPressureWatch& other)
    : channel_(other.channel_), seen_version_(other.seen_version_) {
  if (channel_) channel_->add_subscriber();
}

DiskPressureWatch::~DiskPressureWatch() {
  if (channel_) channel_->remove_subscriber();
}

}  // namespace dadur_persist::federation::replication::disk_pressure
