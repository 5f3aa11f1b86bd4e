#include "edge/transport/dadezaver/stats.hpp"

#include <algorithm>
#include <limits>

#include "base/src/hex.hpp"

namespace dadur_edge::transport::dadezaver {

TransportStats TransportStats::minimal(std::string name, std::string kind, std::string status,
                                       std::uint64_t rx_bytes, std::uint64_t tx_bytes) {
  TransportStats stats;
  stats.online = status == "online";
  stats.name = std::move(name);
  stats.kind = std::move(kind);
  stats.status = std::move(status);
  stats.mode = "full";
  stats.rx_bytes = rx_bytes;
  stats.tx_bytes = tx_bytes;
  return stats;
}

std::optional<TransportStats> find_transport_stats(const std::vector<RegisteredInterface>& interfaces,
                                                   std::size_t index) {
  for (const auto& entry : interfaces) {
    if (entry.index == index) return entry.stats;
  }
  return std::nullopt;
}

std::string hex_encode_lower(dadur_base::ByteView bytes) { return dadur_base::hex::encode(bytes); }

std::optional<std::string> node_deadline_text(std::uint64_t blocked_until_ms, std::uint64_t node_now_ms,
                                              dadur_base::rfc3339::Instant wall_now) {
  if (blocked_until_ms == 0) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto deadline = static_cast<std::int64_t>(std::min(blocked_until_ms, kMax));
  const auto now = static_cast<std::int64_t>(std::min(node_now_ms, kMax));
  const std::int64_t delta = deadline - now;  // both non-negative: cannot overflow

  std::int64_t seconds = delta / 1000;
  std::int64_t millis = delta % 1000;
  if (millis < 0) {
    seconds -= 1;
    millis += 1000;
  }
  // Whole seconds first, then the sub-second part with its carry.
  std::int64_t unix_seconds = wall_now.unix_seconds + seconds;
  std::int64_t nanos = static_cast<std::int64_t>(wall_now.nanos) + millis * 1'000'000;
  unix_seconds += nanos / 1'000'000'000;
  nanos %= 1'000'000'000;

  constexpr std::int64_t kLastYear = 262143;
  const std::int64_t lowest = dadur_base::rfc3339::days_from_civil(-kLastYear, 1, 1) * 86'400;
  const std::int64_t highest = dadur_base::rfc3339::days_from_civil(kLastYear, 12, 31) * 86'400 + 86'399;
  if (unix_seconds < lowest || unix_seconds > highest) return std::nullopt;

  const dadur_base::rfc3339::Instant at{unix_seconds, static_cast<std::uint32_t>(nanos)};
  return dadur_base::rfc3339::format(at, dadur_base::rfc3339::Fraction::Auto, dadur_base::rfc3339::Zone::PlusZero);
}

RateTableRecord rate_table_record(const DestinationHash& destination_hash,
                                  const dadezaver_core::storage_types::AnnounceRateEntry& entry,
                                  std::uint64_t node_now_ms) {
  RateTableRecord record;
  record.destination_hash = destination_hash;
  record.blocked_until =
      node_deadline_text(entry.blocked_until, node_now_ms, dadur_base::rfc3339::Instant::now());
  record.violations = entry.violations;
  return record;
}

}  // namespace dadur_edge::transport::dadezaver
