#include "dadezaver-core/src/resource/outgoing.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "dadezaver-core/src/crypto/hashes.hpp"
#include "dadezaver-core/src/crypto/token.hpp"
#include "dadezaver-core/src/link/link.hpp"
#include "dadezaver-core/src/packet.hpp"
#include "dadezaver-core/src/resource/compression.hpp"
#include "dadezaver-core/src/resource/digest.hpp"
#include "dadezaver-core/src/resource/msgpack.hpp"

namespace dadezaver_core::resource::outgoing {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > U64_MAX - b ? U64_MAX : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return (b != 0 && a > U64_MAX / b) ? U64_MAX : a * b; }

std::uint32_t key_of(const hashmap::MapHash& h) {
  return (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
}

}  // namespace

std::expected<OutgoingResource, ResourceError> OutgoingResource::create(const link::Link& link,
                                                                        dadur_base::ByteView data,
                                                                        std::optional<dadur_base::ByteView> metadata,
                                                                        bool compress, traits::RandomSource& rng,
                                                                        std::uint64_t now_ms) {
  if (!link.derived_key) return std::unexpected(ResourceError::CryptoError);
  if (link.mtu <= constants::RESOURCE_PART_OVERHEAD) return std::unexpected(ResourceError::InvalidRequest);
  if (metadata && metadata->size() > MAX_METADATA_SIZE) return std::unexpected(ResourceError::InvalidRequest);
  const std::size_t part_size = link.mtu - constants::RESOURCE_PART_OVERHEAD;

  // The plaintext (4 random bytes, then the data d: metadata header, metadata, data) is laid out
  // once, straight into the token buffer after the IV, and encrypted there in place. d is hashed
  // in one pass whose state serves the data, resource and proof hashes.
  const std::size_t d_size = (metadata ? 3 + metadata->size() : 0) + data.size();
  std::size_t plain_size = 4 + d_size;
  dadur_base::Bytes token(crypto::token::token_len(plain_size));
  std::uint8_t* const plain = token.data() + 16;
  std::array<std::uint8_t, 4> random_prefix{};
  rng.fill(random_prefix);
  std::copy(random_prefix.begin(), random_prefix.end(), plain);
  std::uint8_t* at = plain + 4;
  if (metadata) {
    const std::size_t l = metadata->size();
    *at++ = static_cast<std::uint8_t>(l >> 16);
    *at++ = static_cast<std::uint8_t>(l >> 8);
    *at++ = static_cast<std::uint8_t>(l);
    at = std::copy(metadata->begin(), metadata->end(), at);
  }
  std::copy(data.begin(), data.end(), at);
  const dadur_base::ByteView d(plain + 4, d_size);

  OutgoingResource r;
  const digest::PrefixDigest d_digest(d);
  r.data_hash = d_digest.plain();
  r.data_size = d.size();
  bool compressed = false;
  if (compress && d.size() <= MAX_COMPRESS_SIZE) {
    auto c = compression::bz2_compress(d);
    if (c && c->size() < d.size()) {
      // d is not read past this point.
      plain_size = 4 + c->size();
      dadur_base::Bytes smaller(crypto::token::token_len(plain_size));
      std::copy(random_prefix.begin(), random_prefix.end(), smaller.begin() + 16);
      std::copy(c->begin(), c->end(), smaller.begin() + 20);
      token = std::move(smaller);
      compressed = true;
    }
  }

  std::array<std::uint8_t, 16> iv{};
  rng.fill(iv);
  auto n = crypto::token::encrypt_token(*link.derived_key, iv, dadur_base::ByteView(token.data() + 16, plain_size),
                                        token);
  if (!n) return std::unexpected(ResourceError::CryptoError);
  token.resize(*n);
  r.transfer_size = token.size();
  r.parts.reserve(token.size() / part_size + 1);
  for (std::size_t off = 0; off < token.size(); off += part_size) {
    const std::size_t len = std::min(part_size, token.size() - off);
    r.parts.emplace_back(token.begin() + static_cast<std::ptrdiff_t>(off),
                         token.begin() + static_cast<std::ptrdiff_t>(off + len));
  }
  r.part_count = static_cast<std::uint32_t>(r.parts.size());

  // Draw random hashes until no map hash repeats one of the previous 224.
  while (true) {
    rng.fill(r.random_hash);
    r.hashmap.clear();
    r.hashmap.reserve(r.parts.size());
    std::unordered_multiset<std::uint32_t> recent;
    bool collision = false;
    for (std::size_t i = 0; i < r.parts.size(); ++i) {
      auto h = hashmap::map_hash(r.parts[i], r.random_hash);
      if (recent.contains(key_of(h))) {
        collision = true;
        break;
      }
      recent.insert(key_of(h));
      r.hashmap.push_back(h);
      if (i >= SEARCH_SPAN) recent.erase(recent.find(key_of(r.hashmap[i - SEARCH_SPAN])));
    }
    if (!collision) break;
  }
  r.resource_hash = d_digest.with_suffix(r.random_hash);
  r.expected_proof = d_digest.with_suffix(r.resource_hash);
  r.flags.encrypted = true;
  r.flags.compressed = compressed;
  r.flags.has_metadata = metadata.has_value();
  r.last_activity = now_ms;
  r.advertisement = r.advertisement_record().pack();
  return r;
}

ResourceAdvertisement OutgoingResource::advertisement_record() const {
  ResourceAdvertisement a;
  a.transfer_size = transfer_size;
  a.data_size = data_size;
  a.part_count = part_count;
  a.resource_hash = resource_hash;
  a.random_hash = random_hash;
  a.data_hash = data_hash;
  a.segment_index = 1;
  a.total_segments = 1;
  a.flags = flags;
  const std::size_t n = std::min<std::size_t>(hashmap.size(), MAX_ADVERTISED_MAP_HASHES);
  for (std::size_t i = 0; i < n; ++i) a.hashmap.insert(a.hashmap.end(), hashmap[i].begin(), hashmap[i].end());
  return a;
}

std::expected<std::vector<dadur_base::Bytes>, ResourceError> OutgoingResource::handle_request(
    dadur_base::ByteView payload, const link::Link& link, traits::RandomSource& rng, std::uint64_t now_ms) {
  if (state == ResourceState::Failed) return std::unexpected(ResourceError::Cancelled);
  if (payload.empty()) return std::unexpected(ResourceError::InvalidRequest);
  const bool exhausted = payload[0] == 0xFF;
  const std::size_t header = exhausted ? 37 : 33;
  if (payload.size() < header) return std::unexpected(ResourceError::InvalidRequest);
  const std::size_t hash_at = exhausted ? 5 : 1;
  if (!std::equal(resource_hash.begin(), resource_hash.end(), payload.begin() + static_cast<std::ptrdiff_t>(hash_at)))
    return std::unexpected(ResourceError::InvalidRequest);
  if (state == ResourceState::Advertised) state = ResourceState::Transferring;
  request_received = true;
  retries = 0;
  last_activity = now_ms;

  std::unordered_multiset<std::uint32_t> wanted;
  for (std::size_t off = header; off + 4 <= payload.size(); off += 4) {
    hashmap::MapHash h{};
    std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(off), 4, h.begin());
    wanted.insert(key_of(h));
  }
  std::vector<dadur_base::Bytes> packets;
  const std::uint64_t end = std::min<std::uint64_t>(parts.size(), sat_add(search_start, SEARCH_SPAN));
  for (std::uint64_t k = search_start; k < end; ++k) {
    if (!wanted.contains(key_of(hashmap[k]))) continue;
    auto pkt = link.build_raw_data_packet(parts[k], static_cast<std::uint8_t>(packet::PacketContext::Resource));
    ++sent_parts;
    if (!pkt) return std::unexpected(ResourceError::LinkNotActive);
    packets.push_back(std::move(*pkt));
  }
  if (exhausted) {
    hashmap::MapHash last{};
    std::copy_n(payload.begin() + 1, 4, last.begin());
    const std::uint64_t len = hashmap.size();
    std::optional<std::uint64_t> found;
    for (std::uint64_t k = search_start; k < end; ++k) {
      if (hashmap[k] == last) {
        found = k;
        break;
      }
    }
    const std::uint64_t e = found ? *found + 1 : std::max(std::min(len, sat_add(search_start, SEARCH_SPAN)), search_start);
    search_start = e > SEARCH_TRAIL ? e - SEARCH_TRAIL : 0;
    const std::uint64_t segment = e / hashmap::HASHMAP_SEGMENT_LEN;
    const std::uint64_t from = std::min(len, segment * hashmap::HASHMAP_SEGMENT_LEN);
    const std::uint64_t to = std::min(len, from + hashmap::HASHMAP_SEGMENT_LEN);
    dadur_base::Bytes hashes;
    for (std::uint64_t k = from; k < to; ++k) hashes.insert(hashes.end(), hashmap[k].begin(), hashmap[k].end());
    dadur_base::Bytes update(resource_hash.begin(), resource_hash.end());
    update.push_back(0x92);
    msgpack::write_uint(update, segment);
    msgpack::write_bin(update, hashes);
    auto pkt = link.build_data_packet_with_context(
        update, static_cast<std::uint8_t>(packet::PacketContext::ResourceHmu), rng);
    if (!pkt) return std::unexpected(ResourceError::LinkNotActive);
    packets.push_back(std::move(*pkt));
  }
  if (sent_parts >= parts.size()) {
    state = ResourceState::AwaitingProof;
    retries = 0;
  }
  return packets;
}

std::expected<void, ResourceError> OutgoingResource::handle_proof(dadur_base::ByteView payload) {
  if (state == ResourceState::Failed) return std::unexpected(ResourceError::Cancelled);
  if (payload.size() != 64 || !std::equal(resource_hash.begin(), resource_hash.end(), payload.begin()) ||
      !std::equal(expected_proof.begin(), expected_proof.end(), payload.begin() + 32))
    return std::unexpected(ResourceError::InvalidProof);
  state = ResourceState::Complete;
  return {};
}

std::optional<std::uint64_t> OutgoingResource::timeout_ms(std::uint64_t rtt) const {
  const std::uint64_t r = std::max<std::uint64_t>(rtt, 1);
  switch (state) {
    case ResourceState::Advertised: return sat_add(sat_mul(6, r), 1000);
    case ResourceState::Transferring:
      return sat_add(sat_add(sat_mul(retries, 500), sat_mul(r, request_received ? 2 : 4)), 10'000);
    case ResourceState::AwaitingProof: return sat_add(sat_add(sat_mul(retries, 500), sat_mul(3, r)), 10'000);
    default: return std::nullopt;
  }
}

std::optional<std::uint64_t> OutgoingResource::next_deadline(std::uint64_t rtt) const {
  auto t = timeout_ms(rtt);
  if (!t) return std::nullopt;
  return sat_add(last_activity, *t);
}

OutgoingPoll OutgoingResource::poll(std::uint64_t now_ms, std::uint64_t rtt) {
  auto t = timeout_ms(rtt);
  if (!t) return {OutgoingPoll::Kind::Idle, {}};
  const std::uint64_t elapsed = now_ms > last_activity ? now_ms - last_activity : 0;
  if (elapsed < *t) return {OutgoingPoll::Kind::Idle, {}};
  if (state == ResourceState::Advertised) {
    ++advertisement_retries;
    if (advertisement_retries <= MAX_ADV_RETRIES) {
      last_activity = now_ms;
      return {OutgoingPoll::Kind::ResendAdvertisement, advertisement};
    }
    state = ResourceState::Failed;
    return {OutgoingPoll::Kind::Failed, {}};
  }
  ++retries;
  last_activity = now_ms;
  if (retries > MAX_RETRIES) {
    state = ResourceState::Failed;
    return {OutgoingPoll::Kind::Failed, {}};
  }
  if (state == ResourceState::Transferring) return {OutgoingPoll::Kind::Idle, {}};
  dadur_base::Bytes q(resource_hash.begin(), resource_hash.end());
  q.insert(q.end(), expected_proof.begin(), expected_proof.end());
  return {OutgoingPoll::Kind::QueryProof, std::move(q)};
}

}  // namespace dadezaver_core::resource::outgoing
