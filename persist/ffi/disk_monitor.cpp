#include "persist/ffi/disk_monitor.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/src/log.hpp"
#include "persist/ffi/cache_mode.hpp"

namespace dadur_persist::federation::replication::disk_pressure {

namespace asio = boost::asio;

namespace {

constexpr std::string_view LOG_TARGET = "dadur_persist::ffi";

bool blank(const char* s) {
  for (; *s != '\0'; ++s) {
    if (!std::isspace(static_cast<unsigned char>(*s))) return false;
  }
  return true;
}

void override_bytes(const char* name, std::uint64_t& field) {
  if (const char* v = std::getenv(name)) {
    if (auto parsed = parse_human_bytes(v)) field = *parsed;
  }
}

}  // namespace

struct DiskPressureMonitorHandle::State {
  std::atomic<bool> stopped{false};
  std::shared_ptr<asio::steady_timer> timer;
};

DiskPressureConfig default_disk_pressure_config() {
  DiskPressureConfig c;
  const char* dir = std::getenv("DADUR_DATA_DIR");
  if (dir != nullptr && !blank(dir)) {
    c.data_dir = dir;
  } else {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    c.data_dir = ec ? std::string(".") : cwd.string();
  }
  c.warn_bytes = 2ULL << 30;
  c.crit_bytes = 1ULL << 30;
  c.stop_bytes = 500ULL << 20;
  c.host_at_risk_bytes = 200ULL << 20;
  c.poll_interval = std::chrono::seconds(30);
  return c;
}

DiskPressureConfig with_env_overrides(DiskPressureConfig config) {
  override_bytes("DADUR_PERSIST_DISK_WARN_BYTES", config.warn_bytes);
  override_bytes("DADUR_PERSIST_DISK_CRIT_BYTES", config.crit_bytes);
  override_bytes("DADUR_PERSIST_DISK_STOP_BYTES", config.stop_bytes);
  override_bytes("DADUR_PERSIST_DISK_HOST_AT_RISK_BYTES", config.host_at_risk_bytes);
  if (const char* v = std::getenv("DADUR_PERSIST_DISK_POLL_INTERVAL")) {
    std::uint64_t seconds = 0;
    const std::string_view t(v);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), seconds);
    if (ec == std::errc{} && p == t.data() + t.size() && !t.empty()) {
      config.poll_interval = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, 1ULL << 40)));
    }
  }
  return config;
}

Tier tier_for(const DiskPressureConfig& c, std::uint64_t free_bytes) {
  if (free_bytes <= c.host_at_risk_bytes) return Tier::HostAtRisk;
  if (free_bytes <= c.stop_bytes) return Tier::Stop;
  if (free_bytes <= c.crit_bytes) return Tier::Crit;
  if (free_bytes <= c.warn_bytes) return Tier::Warn;
  return Tier::Normal;
}

DiskPressureMonitor::DiskPressureMonitor(DiskPressureConfig config)
    : config_(std::move(config)), channel_(DiskPressureChannel::create()) {}

DiskPressureSnapshot DiskPressureMonitor::poll_once() {
  struct statvfs st{};
  if (::statvfs(config_.data_dir.c_str(), &st) != 0) {
    const int err = errno;
    dadur_base::log::warn(LOG_TARGET, "dadur-persist: disk-pressure free-space read failed",
                          {{"path", config_.data_dir}, {"error", std::string(std::strerror(err))}});
    std::lock_guard lock(lock_);
    return last_;
  }
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
  const auto snapshot = DiskPressureSnapshot::for_tier(tier_for(config_, free_bytes), free_bytes);
  Tier previous;
  {
    std::lock_guard lock(lock_);
    previous = last_.tier;
    last_ = snapshot;
  }
  channel_->publish(snapshot);
  if (previous != snapshot.tier) {
    dadur_base::log::info(LOG_TARGET, "dadur-persist: disk-pressure tier changed",
                          {{"from", std::string(tier_name(previous))},
                           {"to", std::string(tier_name(snapshot.tier))},
                           {"free_bytes", std::to_string(free_bytes)}});
  }
  return snapshot;
}

namespace {

asio::awaitable<void> poll_loop(std::shared_ptr<DiskPressureMonitor> monitor,
                                std::shared_ptr<DiskPressureMonitorHandle::State> state) {
  const auto interval = std::max<std::chrono::nanoseconds>(monitor->config().poll_interval, std::chrono::seconds(1));
  while (!state->stopped.load()) {
    state->timer->expires_after(interval);
    boost::system::error_code ec;
    co_await state->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (state->stopped.load()) break;
    monitor->poll_once();
  }
}

}  // namespace

DiskPressureMonitorHandle DiskPressureMonitor::spawn_poll_loop(std::shared_ptr<DiskPressureMonitor> monitor,
                                                               asio::any_io_executor executor) {
  auto state = std::make_shared<DiskPressureMonitorHandle::State>();
  state->timer = std::make_shared<asio::steady_timer>(executor);
  asio::co_spawn(executor, poll_loop(std::move(monitor), state), asio::detached);
  return DiskPressureMonitorHandle(std::move(state));
}

void DiskPressureMonitorHandle::stop() && {
  if (!state_) return;
  state_->stopped.store(true);
  auto timer = state_->timer;
  asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  state_.reset();
}

}  // namespace dadur_persist::federation::replication::disk_pressure
