// The two registries an engine shares with every handle: the in-process consumers attached to
// it (with the substrate families they own) and the change-feed subscriptions.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

#include "base/src/rfc3339.hpp"

namespace dadur_persist::ffi {

inline constexpr std::size_t MAX_CONSUMERS = 64;
inline constexpr std::size_t MAX_CONSUMER_NAME_BYTES = 256;
inline constexpr std::size_t MAX_SUBSCRIPTIONS = 256;

bool is_known_substrate(std::string_view substrate);
// "unknown substrate family \"x\" — must be one of [\"zuzadezuz\", ...]".
std::string unknown_substrate_message(std::string_view substrate);

struct ConsumerRecord {
  std::vector<std::string> substrates;  // sorted, unique
  dadur_base::rfc3339::Instant registered_at;
};

class ConsumerRegistry {
 public:
  std::mutex lock;
  std::map<std::string, ConsumerRecord> consumers;  // ordered by name (byte order)
};

// pybind11's types are hidden outside the library that holds them; so is this one in effect, as
// only the core library holding the engine ever touches a subscription.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
struct Subscription {
  std::string substrate;
  pybind11::object callback;
};
#pragma GCC diagnostic pop

class SubscriptionTable {
 public:
  SubscriptionTable() = default;
  // Drops the callbacks under the interpreter lock (or leaks them once it is gone).
  ~SubscriptionTable();
  std::mutex lock;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Subscription> subscriptions;
};

}  // namespace dadur_persist::ffi
