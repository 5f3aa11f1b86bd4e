// The random source the protocol objects draw keys, IVs and random hashes from. Operations take
// it as an argument, so tests can hand them a deterministic one.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/src/bytes.hpp"
#include "dadezaver-core/src/storage_types.hpp"
#include "dadur-crypto/src/error.hpp"

namespace dadezaver_core::identity {
class Identity;
}

namespace dadezaver_core::traits {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills the whole buffer with fresh bytes.
  virtual void fill(std::span<std::uint8_t> buffer) = 0;
};

// The operating system's cryptographic source (dadur_crypto::random::fill). Creation draws once
// so that a source refused by the start-up health check is reported here, as a value; a later
// failure of the operating system's source cannot be recovered from and ends the process.
class SystemRandom final : public RandomSource {
 public:
  static std::expected<SystemRandom, dadur_crypto::CryptoError> create();
  void fill(std::span<std::uint8_t> buffer) override;

 private:
  SystemRandom() = default;
};

// Yields the bytes start, start + 1, start + 2 … (modulo 256), one per byte drawn.
class DeterministicRandom final : public RandomSource {
 public:
  explicit DeterministicRandom(std::uint8_t start = 0) : next_(start) {}
  void fill(std::span<std::uint8_t> buffer) override {
    for (auto& b : buffer) b = next_++;
  }

 private:
  std::uint8_t next_;
};

// The transport's clock: milliseconds since the clock was created, never decreasing.
template <typename C>
concept Clock = requires(const C& c) {
  { c.now_ms() } -> std::convertible_to<std::uint64_t>;
};

// A clock whose time is set by hand. Copies share one time, so a test keeps a copy and moves
// the others into the transports it drives.
class ManualClock {
 public:
  explicit ManualClock(std::uint64_t start_ms = 0) : now_(std::make_shared<std::uint64_t>(start_ms)) {}
  std::uint64_t now_ms() const { return *now_; }
  void set(std::uint64_t ms) const { *now_ = ms; }
  void advance(std::uint64_t ms) const { *now_ += ms; }

 private:
  std::shared_ptr<std::uint64_t> now_;
};

// What an interface answers to a send.
enum class SendOutcome : std::uint8_t { Sent, Busy, Closed };

// The driver's handle of one interface, as the action dispatch sees it.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual transport::InterfaceId id() const = 0;
  // Queues the frame: Sent, Busy (queue full or airtime spent; try later) or Closed.
  virtual SendOutcome try_send_prioritized(dadur_base::ByteView data, bool priority) = 0;
};

// The routing tables behind the transport (static dispatch: the transport is a template over
// its storage). Lookups return a pointer into the table, valid until the next change, or null.
template <typename S>
concept Storage = requires(S& s, const S& cs, const storage_types::Hash16& h, const storage_types::Hash32& full,
                           std::uint64_t now, transport::InterfaceId iface, storage_types::PathEntry path,
                           storage_types::AnnounceEntry ann, storage_types::LinkEntry link,
                           storage_types::ReverseEntry rev, storage_types::ReceiptEntry receipt,
                           const identity::Identity& id, dadur_base::Bytes bytes,
                           const std::array<std::uint8_t, 32>& key32) {
  { cs.get_path(h) } -> std::convertible_to<const storage_types::PathEntry*>;
  s.set_path(h, path);
  { s.remove_path(h) } -> std::same_as<std::optional<storage_types::PathEntry>>;
  { s.expire_paths(now) } -> std::same_as<std::vector<storage_types::Hash16>>;
  { cs.get_path_state(h) } -> std::same_as<std::optional<storage_types::PathState>>;
  { cs.get_announce(h) } -> std::convertible_to<const storage_types::AnnounceEntry*>;
  { s.get_announce_mut(h) } -> std::convertible_to<storage_types::AnnounceEntry*>;
  s.set_announce(h, ann);
  { cs.get_announce_cache(h) } -> std::convertible_to<const dadur_base::Bytes*>;
  s.set_announce_cache(h, bytes);
  { cs.get_link_entry(h) } -> std::convertible_to<const storage_types::LinkEntry*>;
  { s.get_link_entry_mut(h) } -> std::convertible_to<storage_types::LinkEntry*>;
  s.set_link_entry(h, link);
  s.set_reverse(h, rev);
  { s.remove_reverse(h) } -> std::same_as<std::optional<storage_types::ReverseEntry>>;
  { cs.get_receipt(h) } -> std::convertible_to<const storage_types::ReceiptEntry*>;
  s.set_receipt(h, receipt);
  s.add_packet_hash(full);
  { cs.has_packet_hash(full) } -> std::same_as<bool>;
  s.set_identity(h, id);
  s.remember_known_ratchet(h, key32, now);
  { s.check_path_request_tag(full) } -> std::same_as<bool>;
  { s.add_local_client_dest(iface, h) } -> std::same_as<bool>;
  s.flush();
};

}  // namespace dadezaver_core::traits
