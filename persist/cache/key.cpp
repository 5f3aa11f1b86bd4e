#include "persist/cache/key.hpp"

#include <limits>

#include "base/src/bytes.hpp"
#include "dadur-crypto/src/sha256.hpp"

namespace dadur_persist::cache::key {

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_i64(std::string& out, std::int64_t v) { put_u64(out, static_cast<std::uint64_t>(v)); }

namespace {

void put_text(std::string& out, std::string_view text) {
  put_u64(out, text.size());
  out += text;
}

void put_set(std::string& out, const std::set<std::string, std::less<>>& ids) {
  put_u64(out, ids.size());
  for (const auto& id : ids) put_text(out, id);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

Digest sha256_of(std::string_view bytes) { return dadur_crypto::sha256(dadur_base::as_bytes(bytes)); }

}  // namespace

Digest scope_digest(bool anonymous, std::string_view identity_key_id,
                    const std::set<std::string, std::less<>>& family_key_ids,
                    const std::set<std::string, std::less<>>& community_key_ids) {
  std::string bytes("CallerScope:v4.0");
  bytes += '\0';
  if (anonymous) {
    bytes += '\0';
    return sha256_of(bytes);
  }
  bytes += '\x01';
  put_text(bytes, identity_key_id);
  put_set(bytes, family_key_ids);
  put_set(bytes, community_key_ids);
  return sha256_of(bytes);
}

CacheKey CacheKey::make(std::string_view query_name, const Digest& filter_digest, const Digest& scope_digest,
                        std::int64_t window_end_a_ms, std::int64_t window_end_b_ms, std::chrono::nanoseconds bucket) {
  // Whole milliseconds of a non-negative duration; a negative one counts as empty.
  const auto whole_ms = std::chrono::duration_cast<std::chrono::milliseconds>(bucket).count();
  std::int64_t bucket_ms = whole_ms <= 0 ? 1 : whole_ms;
  const std::int64_t lo = std::min(window_end_a_ms, window_end_b_ms);
  const std::int64_t hi = std::max(window_end_a_ms, window_end_b_ms);
  CacheKey key;
  key.start_bucket_ = floor_div(lo, bucket_ms);
  key.end_bucket_ = floor_div(hi, bucket_ms);
  std::string bytes("CacheKey:v4.0");
  bytes += '\0';
  put_text(bytes, query_name);
  bytes.append(reinterpret_cast<const char*>(filter_digest.data()), filter_digest.size());
  bytes.append(reinterpret_cast<const char*>(scope_digest.data()), scope_digest.size());
  put_i64(bytes, key.start_bucket_);
  put_i64(bytes, key.end_bucket_);
  put_i64(bytes, bucket_ms);
  key.digest_ = sha256_of(bytes);
  return key;
}

}  // namespace dadur_persist::cache::key
