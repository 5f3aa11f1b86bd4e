#include "dadezaver-core/src/resource/incoming.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/src/hex.hpp"
#include "base/src/log.hpp"
#include "dadezaver-core/src/crypto/hashes.hpp"
#include "dadezaver-core/src/crypto/token.hpp"
#include "dadezaver-core/src/link/link.hpp"
#include "dadezaver-core/src/resource/compression.hpp"
#include "dadezaver-core/src/resource/digest.hpp"
#include "dadezaver-core/src/resource/msgpack.hpp"

namespace dadezaver_core::resource::incoming {
namespace {

constexpr std::string_view LOG_TARGET = "dadezaver_core::resource::incoming";
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > U64_MAX - b ? U64_MAX : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return (b != 0 && a > U64_MAX / b) ? U64_MAX : a * b; }

}  // namespace

std::expected<std::pair<IncomingResource, dadur_base::Bytes>, ResourceError> IncomingResource::from_advertisement(
    const ResourceAdvertisement& adv, std::uint64_t part_size, std::uint64_t now_ms, std::uint64_t max_size) {
  // The data size bounds the decompressed payload, so it is held to the limit as well.
  if (adv.transfer_size > max_size || adv.data_size > max_size) return std::unexpected(ResourceError::ResourceTooLarge);
  if (part_size == 0) return std::unexpected(ResourceError::InvalidAdvertisement);
  const std::uint64_t needed = adv.transfer_size / part_size + (adv.transfer_size % part_size != 0 ? 1 : 0);
  if (adv.part_count > std::max<std::uint64_t>(needed, 1)) return std::unexpected(ResourceError::InvalidAdvertisement);
  IncomingResource r;
  r.resource_hash = adv.resource_hash;
  r.data_hash = adv.data_hash;
  r.random_hash = adv.random_hash;
  r.transfer_size = adv.transfer_size;
  r.data_size = adv.data_size;
  r.part_count = adv.part_count;
  r.segment_index = adv.segment_index;
  r.total_segments = adv.total_segments;
  r.request_id = adv.request_id;
  r.flags = adv.flags;
  const std::uint64_t known = std::min<std::uint64_t>(adv.part_count, adv.hashmap.size() / 4);
  for (std::uint64_t i = 0; i < known; ++i) {
    hashmap::MapHash h{};
    std::copy_n(adv.hashmap.begin() + static_cast<std::ptrdiff_t>(4 * i), 4, h.begin());
    r.hashmap.emplace(i, h);
  }
  r.hashmap_height = known;
  r.part_size = part_size;
  r.last_activity = now_ms;
  auto request = r.build_request();
  r.request_sent_at = now_ms;
  return std::pair<IncomingResource, dadur_base::Bytes>{std::move(r), std::move(request)};
}

ReceivePartOutcome IncomingResource::receive_part(dadur_base::ByteView part, std::uint64_t now_ms) {
  if (state != ResourceState::Transferring) return {ReceivePartResult::NotMatched, {}};
  // Parts may add up to the advertised transfer size and no more.
  if (part.size() > transfer_size - stored_bytes_) return {ReceivePartResult::NotMatched, {}};
  const auto h = hashmap::map_hash(part, random_hash);
  const std::uint64_t end = std::min<std::uint64_t>(part_count, sat_add(consecutive_height, window + SEARCH_SLACK));
  std::optional<std::uint64_t> match;
  for (std::uint64_t i = consecutive_height; i < end; ++i) {
    if (parts.contains(i)) continue;
    auto it = hashmap.find(i);
    if (it != hashmap.end() && it->second == h) {
      match = i;
      break;
    }
  }
  if (!match) return {ReceivePartResult::NotMatched, {}};
  parts.emplace(*match, dadur_base::Bytes(part.begin(), part.end()));
  stored_bytes_ += part.size();
  const std::uint64_t o = outstanding;
  const std::uint64_t p = parts_since_request;
  outstanding = outstanding > 0 ? outstanding - 1 : 0;
  ++parts_since_request;
  last_activity = now_ms;
  part_received = true;
  retries = 0;

  if (request_sent_at && p == 0 && now_ms > *request_sent_at) {
    const std::uint64_t avg = part_count != 0 ? transfer_size / part_count : part_size;
    rate = sat_mul(avg, 1000) / (now_ms - *request_sent_at);
  }
  if (o >= 2) return {ReceivePartResult::Stored, {}};

  ++windows_completed;
  if (windows_completed >= window + SEARCH_SLACK) {
    if (window < window_max) ++window;
    windows_completed = 0;
  }
  if (rate > 50'000) {
    window_max = 75;
  } else if (rate < 1'000) {
    window_max = 4;
    window = std::min<std::uint64_t>(window, 4);
  } else if (rate < 15'000) {
    window_max = 10;
    window = std::min<std::uint64_t>(window, 10);
  }

  if (parts.size() == part_count) {
    state = ResourceState::Assembling;
    return {ReceivePartResult::AllReceived, {}};
  }
  if (waiting_for_hmu) {
    dadur_base::log::debug(LOG_TARGET, fmt::format("Window complete but waiting_for_hmu=true, consecutive_height={}, "
                                                   "hashmap_height={}",
                                                   consecutive_height, hashmap_height));
    return {ReceivePartResult::Stored, {}};
  }
  auto req = build_request();
  request_sent_at = now_ms;
  return {ReceivePartResult::Request, std::move(req)};
}

dadur_base::Bytes IncomingResource::build_request() {
  outstanding = 0;
  while (consecutive_height < part_count && parts.contains(consecutive_height)) ++consecutive_height;
  dadur_base::Bytes payload;
  if (consecutive_height == part_count) {
    payload.push_back(0x00);
    payload.insert(payload.end(), resource_hash.begin(), resource_hash.end());
  } else {
    dadur_base::Bytes wanted;
    bool exhausted = false;
    const std::uint64_t end = std::min<std::uint64_t>(part_count, sat_add(consecutive_height, window));
    for (std::uint64_t i = consecutive_height; i < end; ++i) {
      if (parts.contains(i)) continue;
      auto it = hashmap.find(i);
      if (it == hashmap.end()) {
        exhausted = true;
        break;
      }
      wanted.insert(wanted.end(), it->second.begin(), it->second.end());
      ++outstanding;
    }
    if (exhausted) {
      hashmap::MapHash last{};
      if (hashmap_height == 0) {
        dadur_base::log::warn(LOG_TARGET, "REQ: HASHMAP_EXHAUSTED but hashmap_height=0!");
      } else if (auto it = hashmap.find(hashmap_height - 1); it == hashmap.end()) {
        dadur_base::log::warn(LOG_TARGET, "REQ: HASHMAP_EXHAUSTED but last entry is None!");
      } else {
        last = it->second;
      }
      payload.push_back(0xFF);
      payload.insert(payload.end(), last.begin(), last.end());
      payload.insert(payload.end(), resource_hash.begin(), resource_hash.end());
      payload.insert(payload.end(), wanted.begin(), wanted.end());
      waiting_for_hmu = true;
      dadur_base::log::debug(LOG_TARGET,
                             fmt::format("REQ: HASHMAP_EXHAUSTED, hashmap_height={}, last_map_hash={}, outstanding={}, "
                                         "consecutive_height={}, window={}",
                                         hashmap_height, dadur_base::hex::encode(last), outstanding,
                                         consecutive_height, window));
    } else {
      payload.push_back(0x00);
      payload.insert(payload.end(), resource_hash.begin(), resource_hash.end());
      payload.insert(payload.end(), wanted.begin(), wanted.end());
      dadur_base::log::debug(LOG_TARGET, fmt::format("REQ: NOT_EXHAUSTED, outstanding={}, consecutive_height={}, "
                                                     "hashmap_height={}, window={}",
                                                     outstanding, consecutive_height, hashmap_height, window));
    }
  }
  parts_since_request = 0;
  last_request = payload;
  return payload;
}

std::expected<dadur_base::Bytes, ResourceError> IncomingResource::handle_hashmap_update(dadur_base::ByteView payload) {
  if (state == ResourceState::Failed) return std::unexpected(ResourceError::Cancelled);
  if (payload.size() < 33 || !std::equal(resource_hash.begin(), resource_hash.end(), payload.begin()) ||
      payload[32] != 0x92)
    return std::unexpected(ResourceError::InvalidHashmap);
  std::size_t cur = 33;
  auto segment = msgpack::read_msgpack_uint(payload, cur);
  if (!segment) return std::unexpected(ResourceError::InvalidHashmap);
  auto hashes = msgpack::read_msgpack_bin(payload, cur);
  if (!hashes) return std::unexpected(ResourceError::InvalidHashmap);
  const std::uint64_t count = hashes->size() / 4;
  dadur_base::log::debug(LOG_TARGET, fmt::format("HMU received: segment={}, seg_len={}, num_entries={}, "
                                                 "hashmap_height_before={}",
                                                 *segment, hashmap::HASHMAP_SEGMENT_LEN, count, hashmap_height));
  const bool base_fits = *segment <= U64_MAX / hashmap::HASHMAP_SEGMENT_LEN;
  const std::uint64_t base = base_fits ? *segment * hashmap::HASHMAP_SEGMENT_LEN : U64_MAX;
  for (std::uint64_t j = 0; base_fits && j < count; ++j) {
    if (base > U64_MAX - j) break;
    const std::uint64_t index = base + j;
    if (index >= part_count) break;
    hashmap::MapHash h{};
    std::copy_n(hashes->begin() + static_cast<std::ptrdiff_t>(4 * j), 4, h.begin());
    auto [it, inserted] = hashmap.insert_or_assign(index, h);
    (void)it;
    if (inserted) ++hashmap_height;
  }
  waiting_for_hmu = false;
  retries = 0;
  return build_request();
}

std::uint64_t IncomingResource::timeout_ms(std::uint64_t rtt) const {
  std::uint64_t r = std::max<std::uint64_t>(rtt, 1);
  if (part_count > 0 && rate > 0) r = std::min(r, sat_mul(transfer_size, 1000) / part_count / rate);
  const std::uint64_t per = sat_mul(sat_mul(std::max<std::uint64_t>(outstanding, 1), r), part_received ? 2 : 4);
  return sat_add(sat_add(sat_mul(retries, 500), per), 250);
}

std::optional<std::uint64_t> IncomingResource::next_deadline(std::uint64_t rtt) const {
  if (state != ResourceState::Transferring) return std::nullopt;
  return sat_add(last_activity, timeout_ms(rtt));
}

IncomingPoll IncomingResource::poll(std::uint64_t now_ms, std::uint64_t rtt) {
  if (state != ResourceState::Transferring) return {IncomingPoll::Kind::Idle, {}};
  const std::uint64_t elapsed = now_ms > last_activity ? now_ms - last_activity : 0;
  if (elapsed < timeout_ms(rtt)) return {IncomingPoll::Kind::Idle, {}};
  ++retries;
  dadur_base::log::debug(LOG_TARGET,
                         fmt::format("Resource timeout: retry={}/{}, waiting_for_hmu={}, consecutive_height={}, "
                                     "hashmap_height={}, outstanding={}",
                                     retries, MAX_RETRIES + 1, waiting_for_hmu, consecutive_height, hashmap_height,
                                     outstanding));
  if (retries <= MAX_RETRIES) {
    last_activity = now_ms;
    auto req = build_request();
    request_sent_at = now_ms;
    return {IncomingPoll::Kind::Request, std::move(req)};
  }
  state = ResourceState::Failed;
  return {IncomingPoll::Kind::Failed, {}};
}

std::expected<Assembled, ResourceError> IncomingResource::assemble(const link::Link& link) {
  if (state != ResourceState::Assembling) return std::unexpected(ResourceError::InvalidRequest);
  dadur_base::Bytes joined;
  joined.reserve(static_cast<std::size_t>(stored_bytes_));
  for (std::uint64_t i = 0; i < part_count; ++i) {
    auto it = parts.find(i);
    if (it == parts.end()) return std::unexpected(ResourceError::HashMismatch);
    joined.insert(joined.end(), it->second.begin(), it->second.end());
  }
  if (!link.derived_key || joined.size() < 64) return std::unexpected(ResourceError::CryptoError);
  // Decrypted in place: the plaintext replaces the ciphertext after the 16-byte IV.
  auto n = crypto::token::decrypt_token(*link.derived_key, joined, std::span<std::uint8_t>(joined).subspan(16));
  if (!n) return std::unexpected(ResourceError::CryptoError);
  if (*n <= 3) return std::unexpected(ResourceError::HashMismatch);
  // The data follows 4 random bytes; it stays in the same buffer unless compressed.
  dadur_base::Bytes d;
  if (flags.compressed) {
    auto dec = compression::bz2_decompress(dadur_base::ByteView(joined).subspan(20, *n - 4), data_size);
    if (!dec) return std::unexpected(dec.error());
    d = std::move(*dec);
  } else {
    joined.resize(16 + *n);
    joined.erase(joined.begin(), joined.begin() + 20);
    d = std::move(joined);
  }
  // One pass over the data serves the resource hash check and the proof.
  const digest::PrefixDigest d_digest(d);
  if (d_digest.with_suffix(random_hash) != resource_hash) {
    state = ResourceState::Corrupt;
    return std::unexpected(ResourceError::HashMismatch);
  }
  proof_hash = d_digest.with_suffix(resource_hash);
  Assembled out;
  if (segment_index == 1 && flags.has_metadata) {
    if (d.size() < 3) return std::unexpected(ResourceError::HashMismatch);
    const std::size_t l = (std::size_t{d[0]} << 16) | (std::size_t{d[1]} << 8) | d[2];
    if (d.size() < 3 + l) return std::unexpected(ResourceError::HashMismatch);
    out.metadata = dadur_base::Bytes(d.begin() + 3, d.begin() + 3 + static_cast<std::ptrdiff_t>(l));
    d.erase(d.begin(), d.begin() + 3 + static_cast<std::ptrdiff_t>(l));
  }
  out.data = std::move(d);
  state = ResourceState::Complete;
  return out;
}

std::expected<std::array<std::uint8_t, 64>, ResourceError> IncomingResource::build_proof() const {
  if (!proof_hash) return std::unexpected(ResourceError::InvalidRequest);
  std::array<std::uint8_t, 64> out{};
  std::copy(resource_hash.begin(), resource_hash.end(), out.begin());
  std::copy(proof_hash->begin(), proof_hash->end(), out.begin() + 32);
  return out;
}

float IncomingResource::progress() const {
  if (part_count == 0) return 1.0f;
  return static_cast<float>(parts.size()) / static_cast<float>(part_count);
}

}  // namespace dadezaver_core::resource::incoming
