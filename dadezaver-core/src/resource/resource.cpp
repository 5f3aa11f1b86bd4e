#include "dadezaver-core/src/resource/resource.hpp"

#include <algorithm>
#include <string_view>

#include "dadezaver-core/src/resource/msgpack.hpp"

namespace dadezaver_core::resource {

std::string_view to_string(ResourceError e) {
  switch (e) {
    case ResourceError::InvalidAdvertisement: return "invalid resource advertisement";
    case ResourceError::InvalidHashmap: return "invalid resource hashmap";
    case ResourceError::HashMismatch: return "resource hash mismatch";
    case ResourceError::Timeout: return "resource transfer timed out";
    case ResourceError::Cancelled: return "resource transfer cancelled";
    case ResourceError::MaxRetriesExceeded: return "resource max retries exceeded";
    case ResourceError::LinkNotActive: return "link not active for resource transfer";
    case ResourceError::CompressionUnsupported: return "compression not supported";
    case ResourceError::CompressionFailed: return "compression failed";
    case ResourceError::DecompressionFailed: return "decompression failed";
    case ResourceError::CryptoError: return "resource encryption/decryption failed";
    case ResourceError::TransferInProgress: return "resource transfer already in progress";
    case ResourceError::NoPendingResource: return "no pending resource advertisement";
    case ResourceError::InvalidProof: return "invalid resource proof";
    case ResourceError::InvalidRequest: return "invalid resource request";
    case ResourceError::ResourceTooLarge: return "resource exceeds size limit";
  }
  return "invalid resource request";
}

std::string_view debug(ResourceError e) {
  switch (e) {
    case ResourceError::InvalidAdvertisement: return "InvalidAdvertisement";
    case ResourceError::InvalidHashmap: return "InvalidHashmap";
    case ResourceError::HashMismatch: return "HashMismatch";
    case ResourceError::Timeout: return "Timeout";
    case ResourceError::Cancelled: return "Cancelled";
    case ResourceError::MaxRetriesExceeded: return "MaxRetriesExceeded";
    case ResourceError::LinkNotActive: return "LinkNotActive";
    case ResourceError::CompressionUnsupported: return "CompressionUnsupported";
    case ResourceError::CompressionFailed: return "CompressionFailed";
    case ResourceError::DecompressionFailed: return "DecompressionFailed";
    case ResourceError::CryptoError: return "CryptoError";
    case ResourceError::TransferInProgress: return "TransferInProgress";
    case ResourceError::NoPendingResource: return "NoPendingResource";
    case ResourceError::InvalidProof: return "InvalidProof";
    case ResourceError::InvalidRequest: return "InvalidRequest";
    case ResourceError::ResourceTooLarge: return "ResourceTooLarge";
  }
  return "InvalidRequest";
}

std::uint64_t ResourceFlags::to_bits() const {
  return (encrypted ? 1u : 0u) + (compressed ? 2u : 0u) + (split ? 4u : 0u) + (is_request ? 8u : 0u) +
         (is_response ? 16u : 0u) + (has_metadata ? 32u : 0u);
}

ResourceFlags ResourceFlags::from_bits(std::uint64_t b) {
  ResourceFlags f;
  f.encrypted = b & 1;
  f.compressed = b & 2;
  f.split = b & 4;
  f.is_request = b & 8;
  f.is_response = b & 16;
  f.has_metadata = b & 32;
  return f;
}

namespace {

void key(dadur_base::Bytes& buf, char c) {
  buf.push_back(0xA1);
  buf.push_back(static_cast<std::uint8_t>(c));
}

template <std::size_t N>
void fixed_bin(dadur_base::Bytes& buf, const std::array<std::uint8_t, N>& v) {
  buf.push_back(0xC4);
  buf.push_back(static_cast<std::uint8_t>(N));
  buf.insert(buf.end(), v.begin(), v.end());
}

}  // namespace

dadur_base::Bytes ResourceAdvertisement::pack() const {
  dadur_base::Bytes buf;
  buf.reserve(hashmap.size() + 134);
  buf.push_back(0x8B);
  key(buf, 't');
  msgpack::write_uint(buf, transfer_size);
  key(buf, 'd');
  msgpack::write_uint(buf, data_size);
  key(buf, 'n');
  msgpack::write_uint(buf, part_count);
  key(buf, 'h');
  fixed_bin(buf, resource_hash);
  key(buf, 'r');
  fixed_bin(buf, random_hash);
  key(buf, 'o');
  fixed_bin(buf, data_hash);
  key(buf, 'i');
  msgpack::write_uint(buf, segment_index);
  key(buf, 'l');
  msgpack::write_uint(buf, total_segments);
  key(buf, 'q');
  if (request_id) msgpack::write_bin(buf, *request_id);
  else msgpack::write_nil(buf);
  key(buf, 'f');
  msgpack::write_uint(buf, flags.to_bits());
  key(buf, 'm');
  msgpack::write_bin(buf, hashmap);
  return buf;
}

std::expected<ResourceAdvertisement, ResourceError> ResourceAdvertisement::unpack(dadur_base::ByteView in) {
  const auto fail = std::unexpected(ResourceError::InvalidAdvertisement);
  if (in.empty() || in[0] < 0x81 || in[0] > 0x8F) return fail;
  const std::size_t entries = in[0] & 0x0F;
  std::size_t cur = 1;
  ResourceAdvertisement a;
  unsigned seen = 0;  // one bit per key, in the order t d n h r o i l q f m
  constexpr std::string_view KEYS = "tdnhroilqfm";
  for (std::size_t e = 0; e < entries; ++e) {
    if (cur >= in.size()) return fail;
    const std::uint8_t tag = in[cur++];
    std::size_t len = 0;
    if (tag >= 0xA0 && tag <= 0xBF) {
      len = tag & 0x1F;
    } else if (tag == 0xD9) {
      if (cur >= in.size()) return fail;
      len = in[cur++];
    } else if (tag == 0xDA) {
      auto l = msgpack::read_be_u16(in, cur);
      if (!l) return fail;
      len = *l;
    } else {
      return fail;
    }
    if (in.size() - cur < len) return fail;
    const auto k = dadur_base::as_chars(in.subspan(cur, len));
    cur += len;
    const auto pos = k.size() == 1 ? KEYS.find(k[0]) : std::string_view::npos;
    if (pos == std::string_view::npos) {
      if (!msgpack::skip_msgpack_value(in, cur)) return fail;
      continue;
    }
    const char c = k[0];
    if (c == 't' || c == 'd' || c == 'n' || c == 'i' || c == 'l' || c == 'f') {
      auto v = msgpack::read_msgpack_uint(in, cur);
      if (!v) return fail;
      if (c == 't') a.transfer_size = *v;
      else if (c == 'd') a.data_size = *v;
      else if (c == 'n') a.part_count = static_cast<std::uint32_t>(*v);
      else if (c == 'i') a.segment_index = static_cast<std::uint32_t>(*v);
      else if (c == 'l') a.total_segments = static_cast<std::uint32_t>(*v);
      else a.flags = ResourceFlags::from_bits(*v);
    } else if (c == 'h' || c == 'o' || c == 'r') {
      auto v = msgpack::read_msgpack_bin(in, cur);
      const std::size_t want = c == 'r' ? 4 : 32;
      if (!v || v->size() != want) return fail;
      if (c == 'h') std::copy(v->begin(), v->end(), a.resource_hash.begin());
      else if (c == 'o') std::copy(v->begin(), v->end(), a.data_hash.begin());
      else std::copy(v->begin(), v->end(), a.random_hash.begin());
    } else if (c == 'm') {
      auto v = msgpack::read_msgpack_bin(in, cur);
      if (!v) return fail;
      a.hashmap.assign(v->begin(), v->end());
    } else {  // 'q'
      if (cur < in.size() && in[cur] == 0xC0) {
        ++cur;
        a.request_id.reset();
      } else {
        auto v = msgpack::read_msgpack_bin(in, cur);
        if (!v) return fail;
        a.request_id = dadur_base::Bytes(v->begin(), v->end());
      }
    }
    seen |= 1u << pos;
  }
  if (seen != (1u << KEYS.size()) - 1) return fail;
  return a;
}

}  // namespace dadezaver_core::resource
