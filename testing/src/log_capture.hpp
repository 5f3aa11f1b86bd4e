// Collects the log records written while it is alive, for tests that check what is logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/log.hpp"

namespace dadur_testing {

class LogCapture {
 public:
  // Keeps the records whose target starts with `target_prefix` (every record when it is empty).
  // With a `filter` (a log filter such as "trace" or "debug"), the log filter is set to it while
  // the capture lives and back to "info" afterwards: the log does not tell which filter was in
  // force before. Without one the filter is left as it is, so only what it lets through is seen.
  explicit LogCapture(std::string target_prefix = {}, std::optional<std::string_view> filter = std::nullopt);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<dadur_base::log::Record> records() const;
  std::vector<std::string> messages() const;
  // The records whose message is exactly `message`.
  std::vector<dadur_base::log::Record> with_message(std::string_view message) const;

  // Whether some record's message is exactly `message`.
  bool has(std::string_view message) const;
  // Whether some record's message starts with `prefix`.
  bool has_prefix(std::string_view prefix) const;
  // How many records have exactly this message.
  std::size_t count_exact(std::string_view message) const;
  // How many records have a message that contains `text`.
  std::size_t count_containing(std::string_view text) const;
  // The fields of the first record whose message starts with `prefix`, or empty.
  std::string fields_of(std::string_view prefix) const;

  // Waits until a record with exactly this message is seen or `limit` has passed.
  bool wait_for(std::string_view message, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  // Forgets the records seen so far.
  void clear();

 private:
  std::string prefix_;
  bool sets_filter_;
  int token_ = 0;
  mutable std::mutex mutex_;
  std::vector<dadur_base::log::Record> records_;
};

}  // namespace dadur_testing
