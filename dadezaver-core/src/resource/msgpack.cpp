#include "dadezaver-core/src/resource/msgpack.hpp"

#include <bit>

namespace dadezaver_core::resource::msgpack {
namespace {

void put_be(dadur_base::Bytes& buf, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) buf.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::optional<std::uint64_t> read_be(dadur_base::ByteView in, std::size_t& cur, std::size_t n) {
  if (cur > in.size() || in.size() - cur < n) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | in[cur + i];
  cur += n;
  return v;
}

}  // namespace

void write_uint(dadur_base::Bytes& buf, std::uint64_t v) {
  if (v <= 0x7F) {
    buf.push_back(static_cast<std::uint8_t>(v));
  } else if (v <= 0xFF) {
    buf.push_back(0xCC);
    put_be(buf, v, 1);
  } else if (v <= 0xFFFF) {
    buf.push_back(0xCD);
    put_be(buf, v, 2);
  } else if (v <= 0xFFFFFFFFull) {
    buf.push_back(0xCE);
    put_be(buf, v, 4);
  } else {
    buf.push_back(0xCF);
    put_be(buf, v, 8);
  }
}

void write_bin(dadur_base::Bytes& buf, dadur_base::ByteView bytes) {
  const std::size_t n = bytes.size();
  if (n <= 0xFF) {
    buf.push_back(0xC4);
    put_be(buf, n, 1);
  } else if (n <= 0xFFFF) {
    buf.push_back(0xC5);
    put_be(buf, n, 2);
  } else {
    buf.push_back(0xC6);
    put_be(buf, n, 4);
  }
  buf.insert(buf.end(), bytes.begin(), bytes.end());
}

void write_nil(dadur_base::Bytes& buf) { buf.push_back(0xC0); }

void write_float64(dadur_base::Bytes& buf, double v) {
  buf.push_back(0xCB);
  put_be(buf, std::bit_cast<std::uint64_t>(v), 8);
}

void write_fixarray_header(dadur_base::Bytes& buf, std::uint8_t n) {
  buf.push_back(static_cast<std::uint8_t>(0x90 | (n & 0x0F)));
}

std::optional<std::uint64_t> read_msgpack_uint(dadur_base::ByteView in, std::size_t& cur) {
  if (cur >= in.size()) return std::nullopt;
  const std::uint8_t tag = in[cur++];
  if (tag <= 0x7F) return tag;
  switch (tag) {
    case 0xCC: return read_be(in, cur, 1);
    case 0xCD: return read_be(in, cur, 2);
    case 0xCE: return read_be(in, cur, 4);
    case 0xCF: return read_be(in, cur, 8);
    default: return std::nullopt;
  }
}

std::optional<dadur_base::ByteView> read_msgpack_bin(dadur_base::ByteView in, std::size_t& cur) {
  if (cur >= in.size()) return std::nullopt;
  const std::uint8_t tag = in[cur++];
  std::optional<std::uint64_t> len;
  if (tag == 0xC4) len = read_be(in, cur, 1);
  else if (tag == 0xC5) len = read_be(in, cur, 2);
  else if (tag == 0xC6) len = read_be(in, cur, 4);
  if (!len || in.size() - cur < *len) return std::nullopt;
  auto v = in.subspan(cur, static_cast<std::size_t>(*len));
  cur += static_cast<std::size_t>(*len);
  return v;
}

std::optional<double> read_float64(dadur_base::ByteView in, std::size_t& cur) {
  if (cur >= in.size()) return std::nullopt;
  const std::uint8_t tag = in[cur++];
  if (tag == 0xCA) {
    auto v = read_be(in, cur, 4);
    if (!v) return std::nullopt;
    return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(*v)));
  }
  if (tag == 0xCB) {
    auto v = read_be(in, cur, 8);
    if (!v) return std::nullopt;
    return std::bit_cast<double>(*v);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> read_be_u16(dadur_base::ByteView in, std::size_t& cur) {
  auto v = read_be(in, cur, 2);
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

std::optional<std::uint32_t> read_be_u32(dadur_base::ByteView in, std::size_t& cur) {
  auto v = read_be(in, cur, 4);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

bool skip_msgpack_value(dadur_base::ByteView in, std::size_t& cur) {
  std::uint64_t pending = 1;
  while (pending > 0) {
    --pending;
    if (cur >= in.size()) return false;
    const std::uint8_t tag = in[cur++];
    std::uint64_t body = 0;  // bytes after the tag (and after a length field)
    if (tag <= 0x7F || tag >= 0xE0 || tag == 0xC0 || tag == 0xC2 || tag == 0xC3) {
      body = 0;
    } else if (tag >= 0xA0 && tag <= 0xBF) {
      body = tag & 0x1F;
    } else if (tag >= 0x90 && tag <= 0x9F) {
      pending += tag & 0x0F;
    } else if (tag >= 0x80 && tag <= 0x8F) {
      pending += 2u * (tag & 0x0F);
    } else {
      switch (tag) {
        case 0xC4:
        case 0xD9: {
          auto l = read_be(in, cur, 1);
          if (!l) return false;
          body = *l;
          break;
        }
        case 0xC5:
        case 0xDA: {
          auto l = read_be(in, cur, 2);
          if (!l) return false;
          body = *l;
          break;
        }
        case 0xC6: {
          auto l = read_be(in, cur, 4);
          if (!l) return false;
          body = *l;
          break;
        }
        case 0xCC:
        case 0xD0: body = 1; break;
        case 0xCD:
        case 0xD1: body = 2; break;
        case 0xCA:
        case 0xCE:
        case 0xD2: body = 4; break;
        case 0xCB:
        case 0xCF:
        case 0xD3: body = 8; break;
        default: return false;  // 0xC1, ext, str32, array16/32, map16/32
      }
    }
    if (in.size() - cur < body) return false;
    cur += static_cast<std::size_t>(body);
    // Every pending value needs at least one more byte.
    if (pending > in.size() - cur) return false;
  }
  return true;
}

std::optional<dadur_base::ByteView> read_msgpack_raw_value(dadur_base::ByteView in, std::size_t& cur) {
  const std::size_t start = cur;
  if (!skip_msgpack_value(in, cur)) return std::nullopt;
  return in.subspan(start, cur - start);
}

}  // namespace dadezaver_core::resource::msgpack
