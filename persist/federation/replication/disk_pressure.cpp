#include "persist/federation/replication/disk_pressure.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/src/log.hpp"
#include "persist/federation/replication/cache_mode.hpp"

namespace dadur_persist::federation::replication::disk_pressure {

namespace asio = boost::asio;

namespace {

constexpr std::string_view LOG_TARGET = "dadur_persist::federation::replication::disk_pressure";
constexpr auto MIN_POLL_INTERVAL = std::chrono::seconds(5);

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

void override_bytes(const char* name, std::uint64_t& field) {
  if (const char* v = std::getenv(name)) {
    if (auto parsed = parse_human_bytes(v)) field = *parsed;
  }
}

std::string action_field(PressureAction action) { return std::string(action_name(action)); }

PressureAction action_for(const DiskPressureConfig& c, Tier tier) {
  switch (tier) {
    case Tier::Warn: return c.warn_action;
    case Tier::Crit: return c.crit_action;
    case Tier::Stop: return c.stop_action;
    case Tier::HostAtRisk: return c.host_at_risk_action;
    case Tier::Normal: break;
  }
  return PressureAction::LogOnly;
}

void log_transition(const DiskPressureConfig& c, Tier from, const DiskPressureSnapshot& now) {
  namespace log = dadur_base::log;
  const std::string free = std::to_string(now.free_bytes);
  const std::string tier(tier_name(now.tier));
  if (now.tier < from) {
    log::info(LOG_TARGET, "dadur-persist v6.8.0 disk-pressure: pressure EASED",
              {{"free_bytes", free}, {"from_tier", tier_name(from)}, {"tier", tier}});
    return;
  }
  const std::string action = action_field(action_for(c, now.tier));
  switch (now.tier) {
    case Tier::Warn:
      log::warn(LOG_TARGET, "dadur-persist v6.8.0 disk-pressure: WARN — host disk low",
                {{"free_bytes", free}, {"tier", tier}, {"action", action}});
      break;
    case Tier::Crit:
      log::error(LOG_TARGET, "dadur-persist v6.8.0 disk-pressure: CRIT — force-evicting proxy content",
                 {{"free_bytes", free}, {"tier", tier}, {"action", action}});
      break;
    case Tier::Stop:
      log::error(LOG_TARGET, "dadur-persist v6.8.0 disk-pressure: STOP — refusing proxy accept + serve",
                 {{"free_bytes", free}, {"tier", tier}, {"action", action}});
      break;
    case Tier::HostAtRisk:
      log::error(LOG_TARGET, "dadur-persist v6.8.0 disk-pressure: HOST AT RISK — substrate read-mostly",
                 {{"free_bytes", free}, {"tier", tier}, {"action", action}});
      break;
    case Tier::Normal: break;
  }
}

}  // namespace

std::expected<std::uint64_t, std::string> StatvfsFreeBytes::free_bytes(const std::string& path) const {
  if (path.find('\0') != std::string::npos) return std::unexpected("invalid input: path contains a NUL byte");
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) {
    const int err = errno;
    return std::unexpected(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
  }
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

DiskPressureConfig default_disk_pressure_config() {
  DiskPressureConfig c;
  const char* dir = std::getenv("DADUR_DATA_DIR");
  if (dir != nullptr && !trim(dir).empty()) {
    c.monitor_path = dir;
  } else {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    c.monitor_path = ec ? std::string(".") : cwd.string();
  }
  return c;
}

DiskPressureConfig with_env_overrides(DiskPressureConfig config) {
  override_bytes("DADUR_PERSIST_DISK_WARN_BYTES", config.warn_free_bytes);
  override_bytes("DADUR_PERSIST_DISK_CRIT_BYTES", config.crit_free_bytes);
  override_bytes("DADUR_PERSIST_DISK_STOP_BYTES", config.stop_free_bytes);
  override_bytes("DADUR_PERSIST_DISK_HOST_AT_RISK_BYTES", config.host_at_risk_bytes);
  if (const char* v = std::getenv("DADUR_PERSIST_DISK_POLL_INTERVAL")) {
    std::string_view t = trim(v);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    std::uint64_t seconds = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), seconds);
    if (!t.empty() && ec == std::errc{} && p == t.data() + t.size()) {
      // Held as nanoseconds: intervals beyond about 292 years are cut there.
      constexpr std::uint64_t MAX_SECONDS = 9'223'372'036ULL;
      config.poll_interval = std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, MAX_SECONDS)));
    }
  }
  return config;
}

Tier tier_for(const DiskPressureConfig& c, std::uint64_t free_bytes) {
  if (free_bytes <= c.host_at_risk_bytes) return Tier::HostAtRisk;
  if (free_bytes <= c.stop_free_bytes) return Tier::Stop;
  if (free_bytes <= c.crit_free_bytes) return Tier::Crit;
  if (free_bytes <= c.warn_free_bytes) return Tier::Warn;
  return Tier::Normal;
}

DiskPressureMonitor::DiskPressureMonitor(DiskPressureConfig config)
    : DiskPressureMonitor(std::move(config), std::make_shared<const StatvfsFreeBytes>()) {}

DiskPressureMonitor::DiskPressureMonitor(DiskPressureConfig config, std::shared_ptr<const FreeBytesSource> source)
    : config_(std::move(config)), source_(std::move(source)), channel_(DiskPressureChannel::create()) {}

DiskPressureSnapshot DiskPressureMonitor::poll_once() {
  const DiskPressureSnapshot prior = channel_->current();
  auto free = source_->free_bytes(config_.monitor_path);
  if (!free) {
    dadur_base::log::warn(LOG_TARGET, "dadur-persist v6.8.0 disk-pressure: statvfs read failed; keeping prior tier",
                          {{"error", free.error()}, {"path", config_.monitor_path}});
    return prior;
  }
  const auto snapshot = DiskPressureSnapshot::for_tier(tier_for(config_, *free), *free);
  if (snapshot.tier != prior.tier) log_transition(config_, prior.tier, snapshot);
  channel_->publish(snapshot);
  return snapshot;
}

struct DiskPressureMonitorHandle::State {
  std::atomic<bool> stop_requested{false};
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  explicit State(asio::any_io_executor executor) : strand(asio::make_strand(executor)), timer(strand) {}
};

namespace {

asio::awaitable<void> poll_loop(std::shared_ptr<DiskPressureMonitor> monitor,
                                std::shared_ptr<DiskPressureMonitorHandle::State> state) {
  const auto interval = std::max<std::chrono::nanoseconds>(monitor->config().poll_interval, MIN_POLL_INTERVAL);
  monitor->poll_once();
  // Runs on the state's strand, as does the stop's cancel: a stop either finds the flag checked
  // below or cancels the wait in progress.
  while (!state->stop_requested.load()) {
    state->timer.expires_after(interval);
    boost::system::error_code ec;
    co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (state->stop_requested.load()) break;
    monitor->poll_once();
  }
  dadur_base::log::info(LOG_TARGET, "dadur-persist v6.8.0 disk-pressure: poll loop shutdown received", {});
}

}  // namespace

DiskPressureMonitorHandle DiskPressureMonitor::spawn_poll_loop(std::shared_ptr<DiskPressureMonitor> monitor,
                                                               asio::any_io_executor executor) {
  auto state = std::make_shared<DiskPressureMonitorHandle::State>(executor);
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> joined = done->get_future().share();
  asio::co_spawn(state->strand, poll_loop(std::move(monitor), state),
                 [done](std::exception_ptr) { done->set_value(); });
  return DiskPressureMonitorHandle(std::move(state), std::move(joined));
}

std::shared_future<void> DiskPressureMonitorHandle::stop() && {
  if (state_) {
    state_->stop_requested.store(true);
    auto state = std::move(state_);
    asio::post(state->strand, [state] { state->timer.cancel(); });
  }
  return done_;
}

}  // namespace dadur_persist::federation::replication::disk_pressure
