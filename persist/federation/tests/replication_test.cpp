// The replication settings: human byte sizes, cache modes from labels and the environment, and
// the admission gate's decisions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>

#include "persist/federation/replication/admission.hpp"
#include "persist/federation/replication/cache_mode.hpp"

namespace {

using namespace dadur_persist::federation::replication;
using trust_scoring::TrustScoringError;

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

TEST(HumanBytes, Table) {
  const std::pair<const char*, std::uint64_t> ok[] = {
      {"100MiB", 104857600},         {"10 GiB", 10737418240ULL}, {"1.5gib", 1610612736},  {"5", 5},
      {"5b", 5},                     {"2KB", 2000},              {" 3 GIB ", 3221225472ULL}, {"1tib", 1099511627776ULL},
      {"1pb", 1000000000000000ULL},  {".5kib", 512},             {"5.", 5},               {"0", 0},
      {"20000000000 PiB", MAX},      {"18446744073709551615", MAX}, {"1.9", 1},
  };
  for (const auto& [text, value] : ok) {
    auto r = parse_human_bytes(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().to_string();
    EXPECT_EQ(*r, value) << text;
  }
  const std::pair<std::string, std::string> bad[] = {
      {"   ", R"(invalid byte size "   ": empty)"},
      {"", R"(invalid byte size "": empty)"},
      {"MiB", R"(invalid byte size "MiB": no numeric component)"},
      {"-5MB", R"(invalid byte size "-5MB": no numeric component)"},
      {"1..5MB", R"(invalid byte size "1..5MB": numeric component not a number)"},
      {".", R"(invalid byte size ".": numeric component not a number)"},
      {"10XB", R"(invalid byte size "10XB": unknown unit "xb")"},
      {"3 gigs", R"(invalid byte size "3 gigs": unknown unit "gigs")"},
      {std::string(400, '9'),
       "invalid byte size \"" + std::string(400, '9') + "\": must be a finite non-negative number"},
  };
  for (const auto& [text, message] : bad) {
    auto r = parse_human_bytes(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().to_string(), message);
  }
}

struct EnvGuard {
  EnvGuard() { clear(); }
  ~EnvGuard() { clear(); }
  static void clear() {
    for (const char* v : {"DADUR_PERSIST_CACHE_MODE", "DADUR_PERSIST_CACHE_BYTES", "DADUR_PERSIST_CACHE_TTL_SECONDS"}) {
      ::unsetenv(v);
    }
  }
};

std::string describe(const std::optional<CacheMode>& m) {
  if (!m) return "none";
  if (const auto* p = std::get_if<CacheMode::Proxy>(&m->mode)) {
    return "proxy " + std::to_string(p->ttl_seconds) + " " + std::to_string(p->budget_bytes);
  }
  if (const auto* c = std::get_if<CacheMode::Cache>(&m->mode)) return "cache " + std::to_string(c->budget_bytes);
  return "server";
}

TEST(CacheModes, Labels) {
  EXPECT_EQ(describe(CacheMode::mode_from_label(" Proxy ")), "proxy 60 104857600");
  EXPECT_EQ(describe(CacheMode::mode_from_label("CACHE")), "cache 10737418240");
  EXPECT_EQ(describe(CacheMode::mode_from_label("server")), "server");
  EXPECT_EQ(describe(CacheMode::mode_from_label("")), "none");
  EXPECT_EQ(describe(CacheMode::mode_from_label("edge")), "none");
}

TEST(CacheModes, Environment) {
  EnvGuard guard;
  struct Case {
    const char* mode;
    const char* bytes;
    const char* ttl;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "none"},
      {nullptr, "5GiB", nullptr, "cache 5368709120"},
      {nullptr, nullptr, "15", "server"},
      {"proxy", nullptr, "15", "proxy 15 104857600"},
      {"proxy", "1kb", " +15 ", "proxy 15 1000"},
      {"cache", nullptr, "15", "cache 10737418240"},
      {"server", "5GiB", nullptr, "server"},
      {"bogus", "5GiB", nullptr, "none"},
      {"proxy", nullptr, "99999999999", "proxy 60 104857600"},
      {"proxy", "lots", "-1", "proxy 60 104857600"},
  };
  for (const auto& c : cases) {
    EnvGuard::clear();
    if (c.mode) ::setenv("DADUR_PERSIST_CACHE_MODE", c.mode, 1);
    if (c.bytes) ::setenv("DADUR_PERSIST_CACHE_BYTES", c.bytes, 1);
    if (c.ttl) ::setenv("DADUR_PERSIST_CACHE_TTL_SECONDS", c.ttl, 1);
    EXPECT_EQ(describe(CacheMode::from_env()), c.expected)
        << (c.mode ? c.mode : "-") << " " << (c.bytes ? c.bytes : "-") << " " << (c.ttl ? c.ttl : "-");
  }
}

class Scores final : public admission::TrustScoring {
 public:
  explicit Scores(std::expected<double, TrustScoringError> answer) : answer_(std::move(answer)) {}
  std::expected<double, TrustScoringError> trust_score(std::string_view, std::uint8_t parameter) const override {
    ++calls;
    last_parameter = parameter;
    return answer_;
  }
  mutable std::atomic<int> calls{0};
  mutable std::atomic<int> last_parameter{-1};

 private:
  std::expected<double, TrustScoringError> answer_;
};

TEST(AdmissionGate, Decisions) {
  const TrustScoringError unknown{TrustScoringError::Kind::KeyIdNotFound, "k"};
  const TrustScoringError down{TrustScoringError::Kind::Backend, "db down"};
  // Threshold 0 admits an unknown key without asking.
  auto none = std::make_shared<Scores>(std::unexpected(unknown));
  EXPECT_TRUE(admission::AdmissionGate(none, 0.0).check_blob("k").has_value());
  EXPECT_TRUE(admission::AdmissionGate(none, 0.0).check_federation("k").has_value());
  EXPECT_EQ(none->calls, 0);
  struct Case {
    std::expected<double, TrustScoringError> answer;
    std::string blob;        // empty: admitted
    std::string federation;  // the federation error's display
  };
  const Case cases[] = {
      {0.5, "", ""},
      {0.9, "", ""},
      {0.4999, "trust score 0.4999 for key_id=k is below threshold 0.5",
       "trust score 0.4999 for key_id=k is below threshold 0.5"},
      {std::unexpected(unknown), "trust score 0 for key_id=k is below threshold 0.5",
       "trust score 0 for key_id=k is below threshold 0.5"},
      {std::unexpected(down), "backend: trust_scoring: backend: db down", "trust_scoring: backend: db down"},
  };
  for (const auto& c : cases) {
    auto scorer = std::make_shared<Scores>(c.answer);
    const admission::AdmissionGate gate(scorer, 0.5, 7);
    auto blob = gate.check_blob("k");
    auto fed = gate.check_federation("k");
    EXPECT_EQ(scorer->last_parameter, 7);
    if (c.blob.empty()) {
      EXPECT_TRUE(blob.has_value());
      EXPECT_TRUE(fed.has_value());
      continue;
    }
    ASSERT_FALSE(blob.has_value());
    EXPECT_EQ(blob.error().to_string(), c.blob);
    ASSERT_FALSE(fed.has_value());
    EXPECT_THAT(fed.error().to_string(), ::testing::HasSubstr(c.federation));
    const bool backend = !c.answer && c.answer.error().kind == TrustScoringError::Kind::Backend;
    EXPECT_EQ(blob.error().kind(), backend ? dadur_persist::federation::blobs::BlobError::Kind::Backend
                                           : dadur_persist::federation::blobs::BlobError::Kind::TrustBelowThreshold);
    EXPECT_EQ(fed.error().kind(), backend ? "federation_backend" : "federation_trust_below_threshold");
  }
}

}  // namespace
