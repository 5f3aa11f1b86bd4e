#include "dadezaver-core/src/packet.hpp"

#include <algorithm>

namespace dadezaver_core::packet {

std::string_view to_string(PacketError e) {
  switch (e) {
    case PacketError::TooShort: return "packet too short";
    case PacketError::TooLong: return "packet too long";
    case PacketError::InvalidFlags: return "invalid flags byte";
    case PacketError::InvalidContext: return "invalid context byte";
    case PacketError::PayloadTooLarge: return "payload too large";
  }
  return "packet too short";
}

PacketData PacketData::from_slice(dadur_base::ByteView bytes) {
  PacketData d;
  if (bytes.size() <= constants::PACKET_INLINE_CAPACITY) {
    std::copy(bytes.begin(), bytes.end(), d.inline_.begin());
    d.inline_len_ = bytes.size();
  } else {
    d.is_heap_ = true;
    d.heap_.assign(bytes.begin(), bytes.end());
  }
  return d;
}

PacketData PacketData::heap(dadur_base::Bytes bytes) {
  PacketData d;
  d.is_heap_ = true;
  d.heap_ = std::move(bytes);
  return d;
}

std::uint8_t Packet::flags_byte() const {
  return static_cast<std::uint8_t>((ifac_flag ? 0x80 : 0) | (static_cast<int>(header_type) << 6) |
                                   (context_flag ? 0x20 : 0) | (static_cast<int>(transport_type) << 4) |
                                   (static_cast<int>(destination_type) << 2) | static_cast<int>(packet_type));
}

std::size_t Packet::pack_buffer_len() const {
  return data.size() + 22 + (header_type == HeaderType::Header2 ? 16 : 0);
}

std::expected<Packet, PacketError> Packet::unpack(dadur_base::ByteView bytes) {
  if (bytes.size() < constants::HEADER1_LEN) return std::unexpected(PacketError::TooShort);
  const std::uint8_t flags = bytes[0];
  Packet p;
  p.hops = bytes[1];
  std::size_t header = 2;
  if (flags & 0x40) {
    if (bytes.size() < constants::HEADER2_LEN) return std::unexpected(PacketError::TooShort);
    Hash16 tid{};
    std::copy_n(bytes.begin() + 2, 16, tid.begin());
    p.transport_id = tid;
    header = 18;
  }
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(header), 16, p.destination_hash.begin());
  const std::uint8_t ctx = bytes[header + 16];
  if (!is_valid_context(ctx)) return std::unexpected(PacketError::InvalidContext);
  p.context = static_cast<PacketContext>(ctx);
  auto payload = bytes.subspan(header + 17);
  p.data = PacketData::heap(dadur_base::Bytes(payload.begin(), payload.end()));
  p.ifac_flag = (flags & 0x80) != 0;
  p.header_type = static_cast<HeaderType>((flags >> 6) & 1);
  p.context_flag = (flags & 0x20) != 0;
  p.transport_type = static_cast<TransportType>((flags >> 4) & 1);
  p.destination_type = static_cast<DestinationType>((flags >> 2) & 3);
  p.packet_type = static_cast<PacketType>(flags & 3);
  return p;
}

std::expected<std::size_t, PacketError> Packet::pack(const Packet& p, std::span<std::uint8_t> out) {
  if (out.size() < p.pack_buffer_len()) return std::unexpected(PacketError::TooShort);
  std::size_t pos = 2;
  if (p.header_type == HeaderType::Header2) {
    if (!p.transport_id) return std::unexpected(PacketError::InvalidFlags);
    std::copy(p.transport_id->begin(), p.transport_id->end(), out.begin() + 2);
    pos = 18;
  }
  out[0] = p.flags_byte();
  out[1] = p.hops;
  std::copy(p.destination_hash.begin(), p.destination_hash.end(), out.begin() + static_cast<std::ptrdiff_t>(pos));
  pos += 16;
  out[pos++] = static_cast<std::uint8_t>(p.context);
  auto payload = p.data.as_slice();
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(pos));
  return pos + payload.size();
}

std::expected<dadur_base::Bytes, PacketError> Packet::to_bytes() const {
  dadur_base::Bytes buf(pack_buffer_len());
  auto n = pack(*this, buf);
  if (!n) return std::unexpected(n.error());
  buf.resize(*n);
  return buf;
}

dadur_base::Bytes get_hashable_part(dadur_base::ByteView raw) {
  if (raw.size() <= 1) return {};
  const std::size_t skip = (raw[0] & 0x40) ? 18 : 2;
  if (raw.size() < skip) return {};
  dadur_base::Bytes out;
  out.reserve(raw.size() - skip + 1);
  out.push_back(static_cast<std::uint8_t>(raw[0] & 0x0F));
  out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(skip), raw.end());
  return out;
}

Hash32 packet_hash(dadur_base::ByteView raw) { return crypto::hashes::sha256(get_hashable_part(raw)); }

Hash16 truncated_packet_hash(dadur_base::ByteView raw) {
  auto full = packet_hash(raw);
  Hash16 out{};
  std::copy_n(full.begin(), 16, out.begin());
  return out;
}

Packet build_proof_packet(const Hash16& destination, dadur_base::ByteView proof) {
  Packet p;
  p.destination_type = DestinationType::Single;
  p.packet_type = PacketType::Proof;
  p.destination_hash = destination;
  p.context = PacketContext::None;
  p.data = PacketData::heap(dadur_base::Bytes(proof.begin(), proof.end()));
  return p;
}

}  // namespace dadezaver_core::packet
