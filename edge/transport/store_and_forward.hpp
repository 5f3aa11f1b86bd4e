// An in-memory queue of envelopes for destinations that cannot be reached yet, bounded by a
// count per destination, a total byte budget and an age. Nothing is written to disk.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dadur_edge::transport::store_and_forward {

struct PendingDelivery {
  std::string destination;
  std::vector<std::uint8_t> envelope_bytes;
  std::uint64_t queued_at_ms = 0;  // wall clock, milliseconds since the Unix epoch

  bool operator==(const PendingDelivery&) const = default;
};

class SafError {
 public:
  enum class Kind { EnvelopeTooLarge, LockPoisoned };
  static SafError envelope_too_large(std::uint64_t size, std::uint64_t budget) {
    return SafError(Kind::EnvelopeTooLarge, size, budget);
  }
  static SafError lock_poisoned() { return SafError(Kind::LockPoisoned, 0, 0); }

  Kind kind() const { return kind_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t budget() const { return budget_; }
  // "envelope too large for store-and-forward: {} bytes > total budget {}",
  // "store-and-forward lock poisoned".
  std::string to_string() const;
  bool operator==(const SafError&) const = default;

 private:
  SafError(Kind k, std::uint64_t size, std::uint64_t budget) : kind_(k), size_(size), budget_(budget) {}
  Kind kind_;
  std::uint64_t size_;
  std::uint64_t budget_;
};

// Shared between threads behind a reference-counted handle.
class StoreAndForward {
 public:
  virtual ~StoreAndForward() = default;
  virtual std::expected<void, SafError> queue(std::string_view destination, std::span<const std::uint8_t> envelope_bytes) = 0;
  virtual std::expected<std::vector<PendingDelivery>, SafError> drain(std::string_view destination, std::uint32_t limit) = 0;
  virtual std::uint32_t pending_count(std::string_view destination) = 0;
};

class MemoryStoreAndForward final : public StoreAndForward {
 public:
  static constexpr std::uint32_t DEFAULT_MAX_QUEUED_PER_DESTINATION = 256;
  static constexpr std::uint64_t DEFAULT_MAX_TOTAL_BYTES = 67108864;
  static constexpr std::uint64_t DEFAULT_TTL_SECONDS = 604800;

  // The wall clock in milliseconds since the epoch; replaceable for tests.
  using Clock = std::function<std::uint64_t()>;

  MemoryStoreAndForward(std::uint32_t max_queued_per_destination = DEFAULT_MAX_QUEUED_PER_DESTINATION,
                        std::uint64_t max_total_bytes = DEFAULT_MAX_TOTAL_BYTES,
                        std::uint64_t ttl_seconds = DEFAULT_TTL_SECONDS, Clock clock = {});

  std::expected<void, SafError> queue(std::string_view destination, std::span<const std::uint8_t> envelope_bytes) override;
  std::expected<std::vector<PendingDelivery>, SafError> drain(std::string_view destination, std::uint32_t limit) override;
  std::uint32_t pending_count(std::string_view destination) override;

  std::uint64_t total_bytes() const;
  std::uint32_t max_queued_per_destination() const { return max_queued_per_destination_; }
  std::uint64_t max_total_bytes() const { return max_total_bytes_; }
  std::uint64_t ttl_seconds() const { return ttl_seconds_; }

  // Wall-clock milliseconds since the epoch (0 before it, saturating at the 64-bit maximum).
  static std::uint64_t now_ms();

 private:
  struct State {
    std::map<std::string, std::deque<PendingDelivery>, std::less<>> queues;
    std::uint64_t total_bytes = 0;
  };
  void sweep(State& s, std::uint64_t now) const;

  const std::uint32_t max_queued_per_destination_;
  const std::uint64_t max_total_bytes_;
  const std::uint64_t ttl_seconds_;
  Clock clock_;
  mutable std::mutex mu_;
  // Set when an operation was cut off half-way by an exception: the state may be inconsistent.
  bool poisoned_ = false;
  State state_;
};

}  // namespace dadur_edge::transport::store_and_forward
