// Keys of the result cache: the digest that stands for the caller (`scope_digest`) and the key
// of one cached answer (`CacheKey`), a SHA-256 digest over the versioned query name, the filter
// digest, the scope digest and the bucketed window, with the two bucket indexes beside it.
// Every length, count and integer is fed as 8 bytes little-endian.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace dadur_persist::cache::key {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of "CallerScope:v4.0", 0x00, then 0x00 for the anonymous caller (and nothing more), or
// 0x01, the identity's length and bytes, the family count and each family's length and bytes,
// the community count and each community's length and bytes (the sets in ascending byte order).
// The presented occurrence key takes no part.
Digest scope_digest(bool anonymous, std::string_view identity_key_id,
                    const std::set<std::string, std::less<>>& family_key_ids,
                    const std::set<std::string, std::less<>>& community_key_ids);

class CacheKey {
 public:
  // Bucket length in whole milliseconds (0 becomes 1, beyond the signed 64-bit range that
  // maximum); the window ends, in either order, fall into their buckets rounding towards minus
  // infinity; the digest covers "CacheKey:v4.0", 0x00, the query name's length and bytes, the
  // filter digest, the scope digest, the start bucket, the end bucket and the bucket length.
  static CacheKey make(std::string_view query_name, const Digest& filter_digest, const Digest& scope_digest,
                       std::int64_t window_end_a_ms, std::int64_t window_end_b_ms, std::chrono::nanoseconds bucket);

  const Digest& digest() const { return digest_; }
  std::int64_t start_bucket() const { return start_bucket_; }
  std::int64_t end_bucket() const { return end_bucket_; }

  // Keys are equal when their digests are.
  bool operator==(const CacheKey& other) const { return digest_ == other.digest_; }

 private:
  Digest digest_{};
  std::int64_t start_bucket_ = 0;
  std::int64_t end_bucket_ = 0;
};

// Appends little-endian 8-byte integers and length-prefixed texts to a byte buffer.
void put_u64(std::string& out, std::uint64_t v);
void put_i64(std::string& out, std::int64_t v);

}  // namespace dadur_persist::cache::key

namespace dadur_persist::cache {
using key::CacheKey;
}
