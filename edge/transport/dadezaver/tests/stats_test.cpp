#include "edge/transport/dadezaver/stats.hpp"

#include <map>

#include <gtest/gtest.h>

namespace dadur_edge::transport::dadezaver {
namespace {

using dadur_base::rfc3339::Instant;

TEST(TransportStatsTest, MinimalRecordAndLookupByIndex) {
  const auto online = TransportStats::minimal("tcp-server-0.0.0.0:4242", "TCPServerInterface", "online", 0, 0);
  EXPECT_TRUE(online.online);
  EXPECT_EQ(online.mode, "full");
  EXPECT_FALSE(online.detail);
  EXPECT_FALSE(online.clients);
  EXPECT_FALSE(TransportStats::minimal("x", "y", "Online", 0, 0).online);
  EXPECT_FALSE(TransportStats::minimal("x", "y", "online ", 0, 0).online);

  const std::vector<RegisteredInterface> interfaces{{online, "TCPServerInterface", 0},
                                                    {TransportStats::minimal("auto", "AutoInterface", "online", 0, 0),
                                                     "AutoInterface", 1}};
  EXPECT_EQ(find_transport_stats(interfaces, 1)->name, "auto");
  EXPECT_EQ(find_transport_stats(interfaces, 0), online);
  EXPECT_FALSE(find_transport_stats(interfaces, 2));
}

TEST(TransportStatsTest, HexEncodeLower) {
  const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_encode_lower(bytes), "000fa0ff");
  EXPECT_EQ(hex_encode_lower({}), "");
}

struct Peer {
  DestinationHash destination_hash{};
};

TEST(TransportStatsTest, KeyIdForDestinationHash) {
  std::map<std::string, Peer> peers;
  DestinationHash wanted{};
  wanted[15] = 9;
  EXPECT_FALSE(key_id_for_dest_hash(peers, wanted));
  peers["a"] = Peer{};
  DestinationHash near = wanted;
  near[0] = 1;  // differs only in the first byte
  peers["b"] = Peer{near};
  EXPECT_FALSE(key_id_for_dest_hash(peers, wanted));
  peers["c"] = Peer{wanted};
  EXPECT_EQ(key_id_for_dest_hash(peers, wanted), "c");
}

TEST(RateTableTest, DeadlinesBecomeWallClockText) {
  const Instant wall{1'700'000'000, 250'000'000};  // 2023-11-14T22:13:20.25Z
  struct Case {
    std::uint64_t deadline;
    std::uint64_t node_now;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases{
      {0, 5'000, std::nullopt},
      {6'500, 5'000, "2023-11-14T22:13:21.750+00:00"},
      {3'500, 5'000, "2023-11-14T22:13:18.750+00:00"},
      {5'750, 5'000, "2023-11-14T22:13:21+00:00"},
      {5'000, 5'000, "2023-11-14T22:13:20.250+00:00"},
      {4'999, 5'000, "2023-11-14T22:13:20.249+00:00"},
      {UINT64_MAX, 0, std::nullopt},  // beyond the years the text can hold
  };
  for (const auto& c : cases) {
    EXPECT_EQ(node_deadline_text(c.deadline, c.node_now, wall), c.text) << c.deadline;
  }
}

TEST(RateTableTest, RecordCopiesHashAndViolations) {
  DestinationHash hash{};
  hash[3] = 7;
  dadezaver_core::storage_types::AnnounceRateEntry entry;
  entry.last_at = 1234;
  entry.blocked_until = 0;
  entry.violations = 4;
  const auto record = rate_table_record(hash, entry, 99);
  EXPECT_EQ(record.destination_hash, hash);
  EXPECT_FALSE(record.blocked_until);
  EXPECT_EQ(record.last_announce, 0u);
  EXPECT_EQ(record.violations, 4);

  entry.blocked_until = 99 + 60'000;
  const auto blocked = rate_table_record(hash, entry, 99);
  ASSERT_TRUE(blocked.blocked_until);
  auto parsed = dadur_base::rfc3339::parse_strict(*blocked.blocked_until);
  ASSERT_TRUE(parsed);
  const auto ahead = parsed->instant.unix_seconds - Instant::now().unix_seconds;
  EXPECT_GE(ahead, 58);
  EXPECT_LE(ahead, 60);
}

}  // namespace
}  // namespace dadur_edge::transport::dadezaver
