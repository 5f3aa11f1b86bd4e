#include "dadezaver-std/src/packet_hashlist.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "dadezaver-std/src/msgpack.hpp"

namespace dadezaver_std::packet_hashlist {

std::expected<dadur_base::Bytes, error::Error> encode_packet_hashlist(const std::vector<Hash32>& hashes) {
  dadur_base::Bytes out;
  out.reserve(5 + hashes.size() * 34);
  msgpack::write_array_header(out, hashes.size());
  for (const auto& h : hashes) msgpack::write_bin(out, dadur_base::ByteView(h.data(), h.size()));
  return out;
}

std::expected<HashSet32, error::Error> decode_packet_hashlist(dadur_base::ByteView bytes) {
  auto value = msgpack::decode(bytes);
  if (!value) return std::unexpected(error::Error::serialization(fmt::format("msgpack decode error: {}", value.error())));
  const auto* array = std::get_if<msgpack::Array>(&value->v);
  if (array == nullptr) return std::unexpected(error::Error::serialization("packet_hashlist: expected array"));
  HashSet32 out;
  for (const auto& e : *array) {
    const auto* b = msgpack::bytes_of(e);
    if (b == nullptr || b->size() != 32) continue;
    Hash32 h{};
    std::copy(b->begin(), b->end(), h.begin());
    out.insert(h);
  }
  return out;
}

}  // namespace dadezaver_std::packet_hashlist
