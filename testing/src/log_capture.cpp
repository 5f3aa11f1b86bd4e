#include "testing/src/log_capture.hpp"

#include <algorithm>
#include <thread>

namespace dadur_testing {

namespace logging = dadur_base::log;

LogCapture::LogCapture(std::string target_prefix, std::optional<std::string_view> filter)
    : prefix_(std::move(target_prefix)), sets_filter_(filter.has_value()) {
  if (filter) logging::set_filter(*filter);
  token_ = logging::add_observer([this](const logging::Record& r) {
    if (!r.target.starts_with(prefix_)) return;
    std::lock_guard lock(mutex_);
    records_.push_back(r);
  });
}

LogCapture::~LogCapture() {
  logging::remove_observer(token_);
  if (sets_filter_) logging::set_filter("info");
}

std::vector<logging::Record> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> LogCapture::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(records_.size());
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

std::vector<logging::Record> LogCapture::with_message(std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::vector<logging::Record> out;
  for (const auto& r : records_)
    if (r.message == message) out.push_back(r);
  return out;
}

bool LogCapture::has(std::string_view message) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(records_, [&](const auto& r) { return r.message == message; });
}

bool LogCapture::has_prefix(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(records_, [&](const auto& r) { return r.message.starts_with(prefix); });
}

std::size_t LogCapture::count_exact(std::string_view message) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::ranges::count_if(records_, [&](const auto& r) { return r.message == message; }));
}

std::size_t LogCapture::count_containing(std::string_view text) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::ranges::count_if(records_, [&](const auto& r) { return r.message.find(text) != std::string::npos; }));
}

std::string LogCapture::fields_of(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_)
    if (r.message.starts_with(prefix)) return r.fields;
  return {};
}

bool LogCapture::wait_for(std::string_view message, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (has(message)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return has(message);
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace dadur_testing
