// Collects the log records emitted while it is alive, for the edge's tests.
#pragma once

#include <algorithm>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/src/log.hpp"

namespace dadur_edge::testing_support {

class LogCapture {
 public:
  LogCapture() {
    token_ = dadur_base::log::add_observer([this](const dadur_base::log::Record& r) {
      std::lock_guard lock(mutex_);
      records_.push_back(r);
    });
  }
  ~LogCapture() { dadur_base::log::remove_observer(token_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<dadur_base::log::Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // The records whose message is exactly `message`.
  std::vector<dadur_base::log::Record> with_message(std::string_view message) const {
    std::vector<dadur_base::log::Record> out;
    for (const auto& r : records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
  // Whether some record's message starts with `prefix`.
  bool has_prefix(std::string_view prefix) const {
    const auto all = records();
    return std::any_of(all.begin(), all.end(), [&](const auto& r) { return r.message.starts_with(prefix); });
  }

 private:
  int token_ = 0;
  mutable std::mutex mutex_;
  std::vector<dadur_base::log::Record> records_;
};

}  // namespace dadur_edge::testing_support
