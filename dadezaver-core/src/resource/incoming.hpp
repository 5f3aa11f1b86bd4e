// The receiving side of one resource transfer on one link: keeps the parts and map hashes that
// have arrived, asks for the next window of parts, adapts the window to the measured rate,
// times out and re-asks, and at the end decrypts, decompresses, checks and proves the data.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <utility>

#include "base/src/bytes.hpp"
#include "dadezaver-core/src/resource/hashmap.hpp"
#include "dadezaver-core/src/resource/resource.hpp"

namespace dadezaver_core::link {
class Link;
}

namespace dadezaver_core::resource::incoming {

inline constexpr std::uint64_t WINDOW_START = 4;
inline constexpr std::uint64_t WINDOW_MAX_START = 10;
inline constexpr std::uint64_t SEARCH_SLACK = 4;
inline constexpr std::uint64_t MAX_RETRIES = 15;

enum class ReceivePartResult : std::uint8_t { NotMatched, Stored, Request, AllReceived };

struct ReceivePartOutcome {
  ReceivePartResult result;
  dadur_base::Bytes request;  // Request only
};

struct IncomingPoll {
  enum class Kind : std::uint8_t { Idle, Request, Failed };
  Kind kind;
  dadur_base::Bytes request;  // Request only
};

struct Assembled {
  dadur_base::Bytes data;
  std::optional<dadur_base::Bytes> metadata;
};

class IncomingResource {
 public:
  // A part size of 0 is refused: without it nothing bounds the part count the sender declares.
  static std::expected<std::pair<IncomingResource, dadur_base::Bytes>, ResourceError> from_advertisement(
      const ResourceAdvertisement& adv, std::uint64_t part_size, std::uint64_t now_ms, std::uint64_t max_size);

  ReceivePartOutcome receive_part(dadur_base::ByteView part, std::uint64_t now_ms);
  dadur_base::Bytes build_request();
  std::expected<dadur_base::Bytes, ResourceError> handle_hashmap_update(dadur_base::ByteView payload);
  IncomingPoll poll(std::uint64_t now_ms, std::uint64_t rtt_ms);
  std::optional<std::uint64_t> next_deadline(std::uint64_t rtt_ms) const;
  std::expected<Assembled, ResourceError> assemble(const link::Link& link);
  std::expected<std::array<std::uint8_t, 64>, ResourceError> build_proof() const;
  float progress() const;

  // Bytes of the parts held so far; never above transfer_size.
  std::uint64_t stored_bytes() const { return stored_bytes_; }
  std::uint64_t parts_received() const { return parts.size(); }

  ResourceState state = ResourceState::Transferring;
  std::array<std::uint8_t, 32> resource_hash{};
  std::array<std::uint8_t, 32> data_hash{};
  std::array<std::uint8_t, 4> random_hash{};
  std::uint64_t transfer_size = 0;
  std::uint64_t data_size = 0;
  std::uint32_t part_count = 0;
  std::uint32_t segment_index = 1;
  std::uint32_t total_segments = 1;
  std::optional<dadur_base::Bytes> request_id;
  ResourceFlags flags;
  // Slots that hold something; an index without an entry is an empty slot. Memory follows what
  // has arrived, not the declared part count.
  std::map<std::uint64_t, dadur_base::Bytes> parts;
  std::map<std::uint64_t, hashmap::MapHash> hashmap;
  std::uint64_t hashmap_height = 0;
  std::uint64_t consecutive_height = 0;
  std::uint64_t window = WINDOW_START;
  std::uint64_t window_max = WINDOW_MAX_START;
  std::uint64_t outstanding = 0;
  std::uint64_t rate = 0;
  std::uint64_t retries = 0;
  std::uint64_t last_activity = 0;
  std::optional<std::uint64_t> request_sent_at;
  std::uint64_t parts_since_request = 0;
  std::uint64_t windows_completed = 0;
  std::uint64_t part_size = 0;
  bool part_received = false;
  bool waiting_for_hmu = false;
  // SHA-256 of the assembled data ‖ resource hash, set once the data checked out.
  std::optional<std::array<std::uint8_t, 32>> proof_hash;
  std::optional<dadur_base::Bytes> last_request;

 private:
  IncomingResource() = default;
  std::uint64_t timeout_ms(std::uint64_t rtt_ms) const;
  std::uint64_t stored_bytes_ = 0;
};

}  // namespace dadezaver_core::resource::incoming
