// The sending side of one resource transfer on one link: answers part requests, sends hashmap
// updates when the receiver runs out of map hashes, resends the advertisement, queries for the
// proof and gives up on time-outs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "base/src/bytes.hpp"
#include "dadezaver-core/src/resource/hashmap.hpp"
#include "dadezaver-core/src/resource/resource.hpp"
#include "dadezaver-core/src/traits.hpp"

namespace dadezaver_core::link {
class Link;
}

namespace dadezaver_core::resource::outgoing {

inline constexpr std::uint64_t SEARCH_SPAN = 224;
inline constexpr std::uint64_t SEARCH_TRAIL = 76;
inline constexpr std::uint64_t MAX_ADV_RETRIES = 3;
inline constexpr std::uint64_t MAX_RETRIES = 15;

struct OutgoingPoll {
  enum class Kind : std::uint8_t { Idle, ResendAdvertisement, QueryProof, Failed };
  Kind kind;
  dadur_base::Bytes payload;  // the advertisement, or resource_hash ‖ expected_proof
};

class OutgoingResource {
 public:
  // Lays data (and optional metadata) out for sending over `link`: metadata header, optional
  // bzip2, 4 random prefix bytes, one token under the link key, parts of link MTU − 36 bytes,
  // the random hash redrawn while a map hash repeats one of the previous 224. The resource starts
  // Advertised at `now_ms`. Errors: CryptoError (no link key), InvalidRequest (MTU of 36 or
  // less, metadata of 2^24 bytes or more).
  static std::expected<OutgoingResource, ResourceError> create(const link::Link& link, dadur_base::ByteView data,
                                                               std::optional<dadur_base::ByteView> metadata,
                                                               bool compress, traits::RandomSource& rng,
                                                               std::uint64_t now_ms);

  std::expected<std::vector<dadur_base::Bytes>, ResourceError> handle_request(dadur_base::ByteView payload,
                                                                              const link::Link& link,
                                                                              traits::RandomSource& rng,
                                                                              std::uint64_t now_ms);
  std::expected<void, ResourceError> handle_proof(dadur_base::ByteView payload);
  OutgoingPoll poll(std::uint64_t now_ms, std::uint64_t rtt_ms);
  std::optional<std::uint64_t> next_deadline(std::uint64_t rtt_ms) const;

  // The advertisement record this resource was created with.
  ResourceAdvertisement advertisement_record() const;

  ResourceState state = ResourceState::Advertised;
  std::array<std::uint8_t, 32> resource_hash{};
  std::array<std::uint8_t, 32> expected_proof{};
  std::array<std::uint8_t, 32> data_hash{};
  std::array<std::uint8_t, 4> random_hash{};
  std::uint64_t transfer_size = 0;
  std::uint64_t data_size = 0;
  std::uint32_t part_count = 0;
  ResourceFlags flags;
  std::vector<dadur_base::Bytes> parts;
  std::vector<hashmap::MapHash> hashmap;
  dadur_base::Bytes advertisement;
  std::uint64_t sent_parts = 0;
  std::uint64_t search_start = 0;
  std::uint64_t retries = 0;
  std::uint64_t advertisement_retries = 0;
  std::uint64_t last_activity = 0;
  bool request_received = false;

 private:
  OutgoingResource() = default;
  std::optional<std::uint64_t> timeout_ms(std::uint64_t rtt_ms) const;
};

}  // namespace dadezaver_core::resource::outgoing
