#include "dadezaver-std/src/msgpack.hpp"

#include <bit>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace dadezaver_std::msgpack {

namespace {

class Reader {
 public:
  explicit Reader(dadur_base::ByteView in) : in_(in) {}
  std::size_t pos() const { return pos_; }

  std::expected<Value, std::string> value(std::size_t depth) {
    if (depth > MAX_DEPTH) return fail("nesting deeper than 1024 levels");
    auto tag = byte();
    if (!tag) return fail("unexpected end of input");
    const std::uint8_t t = *tag;
    if (t <= 0x7f) return Value(std::uint64_t{t});
    if (t >= 0xe0) return Value(std::int64_t{static_cast<std::int8_t>(t)});
    if ((t & 0xf0) == 0x80) return map(t & 0x0f, depth);
    if ((t & 0xf0) == 0x90) return array(t & 0x0f, depth);
    if ((t & 0xe0) == 0xa0) return str(t & 0x1f);
    switch (t) {
      case 0xc0: return Value(Nil{});
      case 0xc2: return Value(false);
      case 0xc3: return Value(true);
      case 0xc4: return len_then(1, [this](std::size_t n) { return bin(n); });
      case 0xc5: return len_then(2, [this](std::size_t n) { return bin(n); });
      case 0xc6: return len_then(4, [this](std::size_t n) { return bin(n); });
      case 0xc7: return len_then(1, [this](std::size_t n) { return ext(n); });
      case 0xc8: return len_then(2, [this](std::size_t n) { return ext(n); });
      case 0xc9: return len_then(4, [this](std::size_t n) { return ext(n); });
      case 0xca: {
        auto b = be(4);
        if (!b) return fail("unexpected end of input");
        return Value(Float32{std::bit_cast<float>(static_cast<std::uint32_t>(*b))});
      }
      case 0xcb: {
        auto b = be(8);
        if (!b) return fail("unexpected end of input");
        return Value(std::bit_cast<double>(*b));
      }
      case 0xcc: return uint(1);
      case 0xcd: return uint(2);
      case 0xce: return uint(4);
      case 0xcf: return uint(8);
      case 0xd0: return sint(1);
      case 0xd1: return sint(2);
      case 0xd2: return sint(4);
      case 0xd3: return sint(8);
      case 0xd4: return ext(1);
      case 0xd5: return ext(2);
      case 0xd6: return ext(4);
      case 0xd7: return ext(8);
      case 0xd8: return ext(16);
      case 0xd9: return len_then(1, [this](std::size_t n) { return str(n); });
      case 0xda: return len_then(2, [this](std::size_t n) { return str(n); });
      case 0xdb: return len_then(4, [this](std::size_t n) { return str(n); });
      case 0xdc: return len_then(2, [this, depth](std::size_t n) { return array(n, depth); });
      case 0xdd: return len_then(4, [this, depth](std::size_t n) { return array(n, depth); });
      case 0xde: return len_then(2, [this, depth](std::size_t n) { return map(n, depth); });
      case 0xdf: return len_then(4, [this, depth](std::size_t n) { return map(n, depth); });
      default: return fail(fmt::format("invalid marker byte 0x{:02x}", t));
    }
  }

 private:
  static std::expected<Value, std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

  std::optional<std::uint8_t> byte() {
    if (pos_ >= in_.size()) return std::nullopt;
    return in_[pos_++];
  }
  std::optional<std::uint64_t> be(std::size_t n) {
    if (in_.size() - pos_ < n) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | in_[pos_ + i];
    pos_ += n;
    return v;
  }
  template <typename F>
  std::expected<Value, std::string> len_then(std::size_t width, F&& f) {
    auto n = be(width);
    if (!n) return fail("unexpected end of input");
    return f(static_cast<std::size_t>(*n));
  }
  std::optional<dadur_base::Bytes> take(std::size_t n) {
    if (in_.size() - pos_ < n) return std::nullopt;
    dadur_base::Bytes out(in_.begin() + static_cast<std::ptrdiff_t>(pos_),
                          in_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
  }
  std::expected<Value, std::string> uint(std::size_t n) {
    auto v = be(n);
    if (!v) return fail("unexpected end of input");
    return Value(*v);
  }
  std::expected<Value, std::string> sint(std::size_t n) {
    auto v = be(n);
    if (!v) return fail("unexpected end of input");
    std::int64_t s = 0;
    switch (n) {
      case 1: s = static_cast<std::int8_t>(*v); break;
      case 2: s = static_cast<std::int16_t>(*v); break;
      case 4: s = static_cast<std::int32_t>(*v); break;
      default: s = static_cast<std::int64_t>(*v); break;
    }
    if (s >= 0) return Value(static_cast<std::uint64_t>(s));
    return Value(s);
  }
  std::expected<Value, std::string> str(std::size_t n) {
    auto b = take(n);
    if (!b) return fail("unexpected end of input");
    return Value(Str{std::move(*b)});
  }
  std::expected<Value, std::string> bin(std::size_t n) {
    auto b = take(n);
    if (!b) return fail("unexpected end of input");
    return Value(Bin{std::move(*b)});
  }
  std::expected<Value, std::string> ext(std::size_t n) {
    auto type = byte();
    if (!type) return fail("unexpected end of input");
    auto b = take(n);
    if (!b) return fail("unexpected end of input");
    return Value(Ext{static_cast<std::int8_t>(*type), std::move(*b)});
  }
  std::expected<Value, std::string> array(std::size_t n, std::size_t depth) {
    // Every element takes at least one byte: a count beyond the input is a cut value.
    if (n > in_.size() - pos_) return fail("unexpected end of input");
    Array out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto v = value(depth + 1);
      if (!v) return v;
      out.push_back(std::move(*v));
    }
    return Value(std::move(out));
  }
  std::expected<Value, std::string> map(std::size_t n, std::size_t depth) {
    if (n > (in_.size() - pos_) / 2) return fail("unexpected end of input");
    Map out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto k = value(depth + 1);
      if (!k) return k;
      auto v = value(depth + 1);
      if (!v) return v;
      out.emplace_back(std::move(*k), std::move(*v));
    }
    return Value(std::move(out));
  }

  dadur_base::ByteView in_;
  std::size_t pos_ = 0;
};

void put_be(dadur_base::Bytes& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void write_uint(dadur_base::Bytes& out, std::uint64_t v) {
  if (v <= 0x7f) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v <= 0xff) {
    out.push_back(0xcc);
    put_be(out, v, 1);
  } else if (v <= 0xffff) {
    out.push_back(0xcd);
    put_be(out, v, 2);
  } else if (v <= 0xffffffffULL) {
    out.push_back(0xce);
    put_be(out, v, 4);
  } else {
    out.push_back(0xcf);
    put_be(out, v, 8);
  }
}

void write_int(dadur_base::Bytes& out, std::int64_t v) {
  if (v >= 0) return write_uint(out, static_cast<std::uint64_t>(v));
  if (v >= -32) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v >= -128) {
    out.push_back(0xd0);
    put_be(out, static_cast<std::uint64_t>(v), 1);
  } else if (v >= -32768) {
    out.push_back(0xd1);
    put_be(out, static_cast<std::uint64_t>(v), 2);
  } else if (v >= -2147483648LL) {
    out.push_back(0xd2);
    put_be(out, static_cast<std::uint64_t>(v), 4);
  } else {
    out.push_back(0xd3);
    put_be(out, static_cast<std::uint64_t>(v), 8);
  }
}

}  // namespace

std::expected<Value, std::string> decode(dadur_base::ByteView in, std::size_t* consumed) {
  Reader r(in);
  auto v = r.value(1);
  if (v && consumed != nullptr) *consumed = r.pos();
  return v;
}

void write_map_header(dadur_base::Bytes& out, std::size_t n) {
  if (n <= 15) {
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n <= 0xffff) {
    out.push_back(0xde);
    put_be(out, n, 2);
  } else {
    out.push_back(0xdf);
    put_be(out, n, 4);
  }
}

void write_array_header(dadur_base::Bytes& out, std::size_t n) {
  if (n <= 15) {
    out.push_back(static_cast<std::uint8_t>(0x90 | n));
  } else if (n <= 0xffff) {
    out.push_back(0xdc);
    put_be(out, n, 2);
  } else {
    out.push_back(0xdd);
    put_be(out, n, 4);
  }
}

void write_str(dadur_base::Bytes& out, dadur_base::ByteView bytes) {
  const std::size_t n = bytes.size();
  if (n <= 31) {
    out.push_back(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    out.push_back(0xd9);
    put_be(out, n, 1);
  } else if (n <= 0xffff) {
    out.push_back(0xda);
    put_be(out, n, 2);
  } else {
    out.push_back(0xdb);
    put_be(out, n, 4);
  }
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_bin(dadur_base::Bytes& out, dadur_base::ByteView bytes) {
  const std::size_t n = bytes.size();
  if (n <= 0xff) {
    out.push_back(0xc4);
    put_be(out, n, 1);
  } else if (n <= 0xffff) {
    out.push_back(0xc5);
    put_be(out, n, 2);
  } else {
    out.push_back(0xc6);
    put_be(out, n, 4);
  }
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_float64(dadur_base::Bytes& out, double v) {
  out.push_back(0xcb);
  put_be(out, std::bit_cast<std::uint64_t>(v), 8);
}

void encode(dadur_base::Bytes& out, const Value& value) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Nil>) {
          out.push_back(0xc0);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.push_back(x ? 0xc3 : 0xc2);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          write_uint(out, x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          write_int(out, x);
        } else if constexpr (std::is_same_v<T, Float32>) {
          out.push_back(0xca);
          put_be(out, std::bit_cast<std::uint32_t>(x.value), 4);
        } else if constexpr (std::is_same_v<T, double>) {
          write_float64(out, x);
        } else if constexpr (std::is_same_v<T, Str>) {
          write_str(out, x.bytes);
        } else if constexpr (std::is_same_v<T, Bin>) {
          write_bin(out, x.bytes);
        } else if constexpr (std::is_same_v<T, Array>) {
          write_array_header(out, x.size());
          for (const auto& e : x) encode(out, e);
        } else if constexpr (std::is_same_v<T, Map>) {
          write_map_header(out, x.size());
          for (const auto& [k, v] : x) {
            encode(out, k);
            encode(out, v);
          }
        } else if constexpr (std::is_same_v<T, Ext>) {
          const std::size_t n = x.data.size();
          if (n == 1 || n == 2 || n == 4 || n == 8 || n == 16) {
            out.push_back(n == 1 ? 0xd4 : n == 2 ? 0xd5 : n == 4 ? 0xd6 : n == 8 ? 0xd7 : 0xd8);
          } else if (n <= 0xff) {
            out.push_back(0xc7);
            put_be(out, n, 1);
          } else if (n <= 0xffff) {
            out.push_back(0xc8);
            put_be(out, n, 2);
          } else {
            out.push_back(0xc9);
            put_be(out, n, 4);
          }
          out.push_back(static_cast<std::uint8_t>(x.type));
          out.insert(out.end(), x.data.begin(), x.data.end());
        }
      },
      value.v);
}

dadur_base::Bytes encode(const Value& value) {
  dadur_base::Bytes out;
  encode(out, value);
  return out;
}

const dadur_base::Bytes* bytes_of(const Value& v) {
  if (const auto* s = std::get_if<Str>(&v.v)) return &s->bytes;
  if (const auto* b = std::get_if<Bin>(&v.v)) return &b->bytes;
  return nullptr;
}

std::optional<double> number_of(const Value& v) {
  if (const auto* d = std::get_if<double>(&v.v)) return *d;
  if (const auto* f = std::get_if<Float32>(&v.v)) return static_cast<double>(f->value);
  if (const auto* u = std::get_if<std::uint64_t>(&v.v)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<std::int64_t>(&v.v)) return static_cast<double>(*i);
  return std::nullopt;
}

}  // namespace dadezaver_std::msgpack
