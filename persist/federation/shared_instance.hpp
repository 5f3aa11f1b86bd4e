// The lease by which sibling processes elect one holder of a named shared instance.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/src/rfc3339.hpp"

namespace dadur_persist::federation::shared_instance {

// A lease is stale once its last heartbeat is older than this (unless the caller names a window).
inline constexpr std::chrono::seconds DEFAULT_STALENESS_WINDOW{30};

struct SharedInstanceLease {
  std::string instance_name;
  std::int32_t owner_pid = 0;
  std::string owner_hostname;
  dadur_base::rfc3339::Instant acquired_at;
  dadur_base::rfc3339::Instant last_heartbeat_at;
  std::int64_t lease_version = 0;
  bool operator==(const SharedInstanceLease&) const = default;
};

}  // namespace dadur_persist::federation::shared_instance
