#include "node/auth/login_backoff.hpp"

#include <algorithm>

namespace dadur_server::auth::session {

namespace {

std::string account_key(std::string_view account) { return "name:" + std::string(account); }
std::string address_key(std::string_view address) { return "addr:" + std::string(address); }

}  // namespace

std::chrono::seconds LoginBackoff::wait_for(std::string_view account, std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Clock::duration longest{0};
  for (const auto& key : {account_key(account), address_key(address)}) {
    auto it = runs_.find(key);
    if (it != runs_.end() && it->second.blocked_until > now) longest = std::max(longest, it->second.blocked_until - now);
  }
  auto whole = std::chrono::ceil<std::chrono::seconds>(longest);
  return whole;
}

void LoginBackoff::failed(std::string_view account, std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  record_failure(account_key(account), settings_.account_threshold, now);
  record_failure(address_key(address), settings_.address_threshold, now);
}

void LoginBackoff::succeeded(std::string_view account, std::string_view address) {
  std::lock_guard lock(mutex_);
  runs_.erase(account_key(account));
  runs_.erase(address_key(address));
}

std::size_t LoginBackoff::tracked() const {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

void LoginBackoff::record_failure(std::string key, std::uint32_t threshold, Clock::time_point now) {
  auto it = runs_.find(key);
  if (it == runs_.end()) {
    make_room(now);
    it = runs_.emplace(std::move(key), Run{}).first;
  } else if (now - it->second.last_failure >= settings_.forget_after) {
    it->second = Run{};
  }
  Run& run = it->second;
  ++run.failures;
  run.last_failure = now;
  if (run.failures < threshold) return;
  // The first delay comes with the failure that reaches the threshold; each later one doubles it.
  const std::uint32_t doublings = std::min<std::uint32_t>(run.failures - threshold, 30);
  auto delay = settings_.base_delay * (std::int64_t{1} << doublings);
  run.blocked_until = now + std::min(delay, settings_.max_delay);
}

void LoginBackoff::make_room(Clock::time_point now) {
  if (runs_.size() < settings_.max_tracked) return;
  std::erase_if(runs_, [&](const auto& entry) {
    return entry.second.blocked_until <= now && now - entry.second.last_failure >= settings_.forget_after;
  });
  while (!runs_.empty() && runs_.size() >= settings_.max_tracked) {
    // The least recently failed run that is not waiting; when every run waits, the least recent.
    auto victim = runs_.end();
    for (auto it = runs_.begin(); it != runs_.end(); ++it) {
      const bool waiting = it->second.blocked_until > now;
      if (victim == runs_.end()) {
        victim = it;
        continue;
      }
      const bool victim_waiting = victim->second.blocked_until > now;
      if (waiting != victim_waiting ? !waiting : it->second.last_failure < victim->second.last_failure) victim = it;
    }
    runs_.erase(victim);
  }
}

}  // namespace dadur_server::auth::session
