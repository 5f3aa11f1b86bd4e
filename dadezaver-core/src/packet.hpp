// The Dadezaver packet: flags, hops, optional transport id, destination hash, context, payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "base/src/bytes.hpp"
#include "dadezaver-core/src/constants.hpp"
#include "dadezaver-core/src/crypto/hashes.hpp"

namespace dadezaver_core::packet {

using Hash16 = std::array<std::uint8_t, 16>;
using Hash32 = std::array<std::uint8_t, 32>;

enum class HeaderType : std::uint8_t { Header1 = 0, Header2 = 1 };
enum class TransportType : std::uint8_t { Broadcast = 0, Transport = 1 };
enum class DestinationType : std::uint8_t { Single = 0, Group = 1, Plain = 2, Link = 3 };
enum class PacketType : std::uint8_t { Data = 0, Announce = 1, LinkRequest = 2, Proof = 3 };

enum class PacketContext : std::uint8_t {
  None = 0,
  Resource = 1,
  ResourceAdv = 2,
  ResourceReq = 3,
  ResourceHmu = 4,
  ResourcePrf = 5,
  ResourceIcl = 6,
  ResourceRcl = 7,
  CacheRequest = 8,
  Request = 9,
  Response = 10,
  PathResponse = 11,
  Command = 12,
  CommandStatus = 13,
  Channel = 14,
  Keepalive = 250,
  LinkIdentify = 251,
  LinkClose = 252,
  LinkProof = 253,
  Lrrtt = 254,
  Lrproof = 255,
};

// True for the 21 valid context bytes (0-14 and 250-255).
constexpr bool is_valid_context(std::uint8_t b) { return b <= 14 || b >= 250; }

enum class PacketError : std::uint8_t { TooShort, TooLong, InvalidFlags, InvalidContext, PayloadTooLarge };
std::string_view to_string(PacketError e);

// The payload: up to 464 bytes inline, or on the heap.
class PacketData {
 public:
  PacketData() = default;
  // Inline when it fits, else on the heap.
  static PacketData from_slice(dadur_base::ByteView bytes);
  static PacketData heap(dadur_base::Bytes bytes);

  dadur_base::ByteView as_slice() const {
    return is_heap_ ? dadur_base::ByteView(heap_) : dadur_base::ByteView(inline_.data(), inline_len_);
  }
  std::size_t size() const { return is_heap_ ? heap_.size() : inline_len_; }
  bool is_inline() const { return !is_heap_; }

 private:
  bool is_heap_ = false;
  std::size_t inline_len_ = 0;
  std::array<std::uint8_t, constants::PACKET_INLINE_CAPACITY> inline_{};
  dadur_base::Bytes heap_;
};

struct Packet {
  bool ifac_flag = false;
  HeaderType header_type = HeaderType::Header1;
  bool context_flag = false;
  TransportType transport_type = TransportType::Broadcast;
  DestinationType destination_type = DestinationType::Single;
  PacketType packet_type = PacketType::Data;
  std::uint8_t hops = 0;
  std::optional<Hash16> transport_id;
  Hash16 destination_hash{};
  PacketContext context = PacketContext::None;
  PacketData data;

  std::uint8_t flags_byte() const;
  // Bytes `pack` needs: payload + 22, plus 16 with Header2.
  std::size_t pack_buffer_len() const;

  static std::expected<Packet, PacketError> unpack(dadur_base::ByteView bytes);
  static std::expected<std::size_t, PacketError> pack(const Packet& packet, std::span<std::uint8_t> out);
  // Packs into a buffer of the required size and returns exactly the bytes written.
  std::expected<dadur_base::Bytes, PacketError> to_bytes() const;
};

dadur_base::Bytes get_hashable_part(dadur_base::ByteView raw);
Hash32 packet_hash(dadur_base::ByteView raw);
Hash16 truncated_packet_hash(dadur_base::ByteView raw);
Packet build_proof_packet(const Hash16& destination, dadur_base::ByteView proof);

}  // namespace dadezaver_core::packet
