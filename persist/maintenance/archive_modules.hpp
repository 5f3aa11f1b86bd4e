// What both dialects' archive runs share: the report keys in run order, the default windows and
// the clamp of a custom window, and the one warning for expired keys still referenced.
#pragma once

#include <cstdint>
#include <string_view>

#include "persist/maintenance/types.hpp"

namespace dadur_persist::maintenance::archive {

inline constexpr std::string_view TELEMETRY = "telemetry";
inline constexpr std::string_view SECRETS_ACCESS_LOG = "secrets_access_log";
inline constexpr std::string_view INCIDENTS = "incidents";
inline constexpr std::string_view FEDERATION_KEYS_EXPIRED = "federation_keys_expired";

inline constexpr std::uint64_t SECRETS_ACCESS_LOG_DEFAULT_SECS = 2'592'000;   // 30 days
inline constexpr std::uint64_t INCIDENTS_DEFAULT_SECS = 7'776'000;            // 90 days
inline constexpr std::uint64_t FEDERATION_KEYS_DEFAULT_SECS = 15'552'000;     // 180 days past valid_until

// The custom window (clamped to MAX_ARCHIVE_WINDOW_SECS), else the module's default.
inline std::uint64_t window_or(const ArchiveWindow& window, std::uint64_t default_secs) {
  if (!window.custom_seconds) return default_secs;
  return *window.custom_seconds < types::MAX_ARCHIVE_WINDOW_SECS ? *window.custom_seconds
                                                                 : types::MAX_ARCHIVE_WINDOW_SECS;
}

// One WARN event: `kept` expired keys stay because rows of other tables reference them.
void log_kept_keys(std::uint64_t kept);

}  // namespace dadur_persist::maintenance::archive
