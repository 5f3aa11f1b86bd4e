// The length-prefixed binary layout over which the edge's own records are signed: an ASCII
// domain tag with no prefix, then items with no separators. A text or byte string is its length
// as an unsigned 64-bit big-endian integer followed by its bytes; an instant is a signed 64-bit
// big-endian count of milliseconds since the Unix epoch, rounded down; an optional item is the
// byte 0 when absent, or the byte 1 followed by the item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/src/bytes.hpp"
#include "base/src/rfc3339.hpp"

namespace dadur_edge::messages {

class CanonicalWriter {
 public:
  explicit CanonicalWriter(std::size_t capacity = 0) { out_.reserve(capacity); }

  void tag(std::string_view ascii) { append(dadur_base::as_bytes(ascii)); }
  void raw(std::span<const std::uint8_t> bytes) { append(bytes); }
  void u64(std::uint64_t n) {
    for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  void i64(std::int64_t n) { u64(static_cast<std::uint64_t>(n)); }
  void byte(std::uint8_t b) { out_.push_back(b); }
  void text(std::string_view s) {
    u64(s.size());
    append(dadur_base::as_bytes(s));
  }
  // Milliseconds since the epoch, rounded down (also before 1970).
  void instant(const dadur_base::rfc3339::Instant& t) {
    i64(t.unix_seconds * 1000 + static_cast<std::int64_t>(t.nanos / 1'000'000));
  }

  dadur_base::Bytes finish() && { return std::move(out_); }

 private:
  void append(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  dadur_base::Bytes out_;
};

}  // namespace dadur_edge::messages
