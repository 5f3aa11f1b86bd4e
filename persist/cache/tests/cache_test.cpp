// The result cache: its key recipes recomputed by Python's hashlib and struct, and the bounded,
// time-limited map under an injected monotonic clock, from one thread and from eight.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "base/src/hex.hpp"
#include "persist/cache/cache.hpp"
#include "testing/src/testing.hpp"

namespace dadur_persist::cache {
namespace {

using key::Digest;
using Set = std::set<std::string, std::less<>>;
using namespace std::chrono_literals;

std::string hex(const Digest& d) { return dadur_base::hex::encode(d); }

Digest filled(std::uint8_t b) {
  Digest d;
  d.fill(b);
  return d;
}

TEST(CacheKeys, RecipesAgreeWithHashlib) {
  // The same recipes written in Python from the description of the bytes.
  const std::string python = dadur_testing::run_python(dadur_testing::system_python(), R"(
import hashlib, struct
def scope(anon, identity="", fams=(), coms=()):
    b = b"CallerScope:v4.0\x00"
    if anon:
        return hashlib.sha256(b + b"\x00").hexdigest()
    b += b"\x01" + struct.pack("<Q", len(identity.encode())) + identity.encode()
    for group in (fams, coms):
        b += struct.pack("<Q", len(group))
        for g in sorted(group, key=lambda s: s.encode()):
            b += struct.pack("<Q", len(g.encode())) + g.encode()
    return hashlib.sha256(b).hexdigest()
def key(name, fd, sd, a, b, bucket_ms):
    bucket_ms = max(bucket_ms, 1)
    lo, hi = min(a, b), max(a, b)
    sb, eb = lo // bucket_ms, hi // bucket_ms
    raw = b"CacheKey:v4.0\x00" + struct.pack("<Q", len(name)) + name.encode() + fd + sd
    raw += struct.pack("<q", sb) + struct.pack("<q", eb) + struct.pack("<q", bucket_ms)
    return "%s %d %d" % (hashlib.sha256(raw).hexdigest(), sb, eb)
print(scope(True))
print(scope(False, "I", ("b", "a"), ()))
print(scope(False, "I", (), ("a", "b")))
print(scope(False, "I", ("ab", "a", "b"), ("c",)))
f, s = bytes([1]) * 32, bytes([2]) * 32
print(key("q:v1", f, s, 0, 7199999, 3600000))
print(key("q:v1", f, s, 7199999, 0, 3600000))
print(key("q:v1", f, s, -1, 1, 3600000))
print(key("q:v1", f, s, -1, 1, 0))
print(key("q:v1", f, s, -1, 1, 1))
print(key("get_repository_statistics:v4.0", f, s, 1700000000123, 1700003600999, 3600000))
)");
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < python.size();) {
    auto end = python.find('\n', start);
    lines.push_back(python.substr(start, end - start));
    start = end == std::string::npos ? python.size() : end + 1;
  }
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(hex(key::scope_digest(true, "", {}, {})), lines[0]);
  EXPECT_EQ(hex(key::scope_digest(false, "I", Set{"a", "b"}, {})), lines[1]);
  EXPECT_EQ(hex(key::scope_digest(false, "I", {}, Set{"a", "b"})), lines[2]);
  EXPECT_NE(lines[1], lines[2]);
  EXPECT_NE(lines[0], lines[1]);
  EXPECT_EQ(hex(key::scope_digest(false, "I", Set{"ab", "a", "b"}, Set{"c"})), lines[3]);
  struct Case {
    std::string name;
    std::int64_t a, b;
    std::chrono::nanoseconds bucket;
    std::size_t line;
  };
  const std::vector<Case> cases = {
      {"q:v1", 0, 7199999, 1h, 4},
      {"q:v1", 7199999, 0, 1h, 5},  // ends in the other order: the same key
      {"q:v1", -1, 1, 1h, 6},       // -1 ms falls into bucket -1
      {"q:v1", -1, 1, 0ns, 7},      // a bucket of no length counts as 1 ms
      {"q:v1", -1, 1, 999us, 7},    // under one whole millisecond: 1 ms too
      {"q:v1", -1, 1, 1ms, 8},
      {"get_repository_statistics:v4.0", 1700000000123, 1700003600999, 1h, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.a, c.b, c.bucket.count()));
    const auto k = CacheKey::make(c.name, filled(1), filled(2), c.a, c.b, c.bucket);
    EXPECT_EQ(fmt::format("{} {} {}", hex(k.digest()), k.start_bucket(), k.end_bucket()), lines[c.line]);
  }
  EXPECT_EQ(CacheKey::make("q:v1", filled(1), filled(2), -1, 1, 1h).start_bucket(), -1);
  EXPECT_EQ(CacheKey::make("q:v1", filled(1), filled(2), 0, 7199999, 1h),
            CacheKey::make("q:v1", filled(1), filled(2), 7199999, 0, 1h));
}

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
  Cache<std::string>::Clock fn() const {
    return [n = ns] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(n->load())); };
  }
  void advance(std::chrono::nanoseconds d) const { ns->fetch_add(d.count()); }
};

CacheKey key_of(int i) {
  return CacheKey::make("k", filled(static_cast<std::uint8_t>(i)), filled(static_cast<std::uint8_t>(i >> 8)), i, i, 1h);
}

TEST(Cache, EntriesExpireThirtySecondsAfterTheyWereStoredHoweverOftenRead) {
  ManualClock clock;
  Cache<std::string> cache({}, clock.fn());
  cache.store(key_of(1), "one", 3);
  clock.advance(29s);
  ASSERT_TRUE(cache.try_get(key_of(1)));
  clock.advance(999'999'999ns);  // 29.999999999 s after the store
  auto hit = cache.try_get(key_of(1));
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, "one");
  clock.advance(1ns);  // exactly 30 s: expired, and removed
  EXPECT_FALSE(cache.try_get(key_of(1)));
  EXPECT_EQ(cache.len(), 0u);
  // An entry whose insertion lies after the reading time counts as age zero.
  Cache<std::string> skewed({}, clock.fn());
  skewed.store(key_of(2), "two", 3);
  clock.advance(-5s);
  EXPECT_TRUE(skewed.try_get(key_of(2)));
}

TEST(Cache, TheEntryAfterTheLimitEvictsTheLeastRecentlyUsed) {
  ManualClock clock;
  Cache<std::string> cache({}, clock.fn());
  for (int i = 0; i < 1024; ++i) cache.store(key_of(i), fmt::format("v{}", i), 10);
  // Reading entry 0 makes entry 1 the least recently used.
  ASSERT_TRUE(cache.try_get(key_of(0)));
  cache.store(key_of(1024), "v1024", 10);
  EXPECT_EQ(cache.len(), 1024u);
  EXPECT_FALSE(cache.try_get(key_of(1)));
  for (int i : {0, 2, 1023, 1024}) EXPECT_TRUE(cache.try_get(key_of(i))) << i;
}

TEST(Cache, AnAnswerOverTheByteLimitIsReturnedButNotKept) {
  ManualClock clock;
  Cache<std::string> cache({}, clock.fn());
  cache.store(key_of(1), "small", 10);
  auto big = cache.store(key_of(2), "big", 67'108'865);
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, "big");
  EXPECT_FALSE(cache.try_get(key_of(2)));
  EXPECT_FALSE(cache.try_get(key_of(1)));  // evicted first, being older
  EXPECT_EQ(cache.len(), 0u);
  // Exactly at the limit is kept.
  cache.store(key_of(3), "fits", 67'108'864);
  EXPECT_TRUE(cache.try_get(key_of(3)));
}

TEST(Cache, StoringUnderAPresentKeyReplacesItInPlace) {
  ManualClock clock;
  Cache<std::string> cache({}, clock.fn());
  cache.store(key_of(1), "first", 10);
  cache.store(key_of(2), "other", 10);
  auto held = cache.try_get(key_of(1));
  cache.store(key_of(1), "second", 10);
  EXPECT_EQ(*cache.try_get(key_of(1)), "second");
  EXPECT_EQ(*cache.try_get(key_of(2)), "other");
  EXPECT_EQ(cache.len(), 2u);
  EXPECT_EQ(*held, "first");  // a reader keeps the answer it was handed
  // The replacement restarts the age.
  clock.advance(20s);
  cache.store(key_of(1), "third", 10);
  clock.advance(20s);
  EXPECT_EQ(*cache.try_get(key_of(1)), "third");
  EXPECT_FALSE(cache.try_get(key_of(2)));
}

TEST(Cache, EightThreadsShareOneCache) {
  ManualClock clock;
  Cache<std::string> cache({.max_entries = 64}, clock.fn());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        const int k = (i * 7 + t) % 100;
        if (auto v = cache.try_get(key_of(k))) {
          if (*v != fmt::format("v{}", k)) ++wrong;
        } else {
          cache.store(key_of(k), fmt::format("v{}", k), 1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.len(), 64u);
}

}  // namespace
}  // namespace dadur_persist::cache
