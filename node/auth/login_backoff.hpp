// Back-off for password logins. After `account_threshold` failed attempts in a row on one login
// name, or `address_threshold` from one client address, every further attempt must wait a delay
// that doubles with each failure, from `base_delay` up to `max_delay`; an attempt made while
// waiting is refused before any password is checked. A correct login ends the run of failures of
// its login name and address. Runs idle for `forget_after` are forgotten, and at most
// `max_tracked` runs are kept (when full, the least recently failed that is not waiting goes).
//
//   LoginBackoff backoff;
//   if (auto wait = backoff.wait_for(name, ip); wait.count() > 0) -> 429, Retry-After: wait
//   ... verify ...; ok ? backoff.succeeded(name, ip) : backoff.failed(name, ip);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dadur_server::auth::session {

struct LoginBackoffSettings {
  std::uint32_t account_threshold = 5;
  std::uint32_t address_threshold = 20;
  std::chrono::seconds base_delay{1};
  std::chrono::seconds max_delay{300};
  std::chrono::seconds forget_after{900};
  std::size_t max_tracked = 10000;
};

class LoginBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoginBackoff(LoginBackoffSettings settings = {}) : settings_(settings) {}

  // How long an attempt on `account` from `address` must still wait, in whole seconds rounded up;
  // zero when it may go ahead.
  std::chrono::seconds wait_for(std::string_view account, std::string_view address, Clock::time_point now = Clock::now());
  void failed(std::string_view account, std::string_view address, Clock::time_point now = Clock::now());
  void succeeded(std::string_view account, std::string_view address);

  std::size_t tracked() const;

 private:
  struct Run {
    std::uint32_t failures = 0;
    Clock::time_point last_failure{};
    Clock::time_point blocked_until{};
  };

  void record_failure(std::string key, std::uint32_t threshold, Clock::time_point now);
  void make_room(Clock::time_point now);

  LoginBackoffSettings settings_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Run> runs_;  // "name:" + login name, "addr:" + client address
};

}  // namespace dadur_server::auth::session
