// The routing tables in memory: expiry boundaries, deadlines, evictions and the small rules of
// each table.
#include <gtest/gtest.h>

#include "dadezaver-core/src/memory_storage.hpp"
#include "dadezaver-core/tests/transport_fixture.hpp"

namespace {

using namespace dadezaver_core;
using namespace dadezaver_core::storage_types;
using memory_storage::MemoryStorage;

Hash16 h(std::uint8_t b) {
  Hash16 x{};
  x.fill(b);
  return x;
}
Hash32 h32(std::uint32_t v) {
  Hash32 x{};
  x[0] = static_cast<std::uint8_t>(v >> 24);
  x[1] = static_cast<std::uint8_t>(v >> 16);
  x[2] = static_cast<std::uint8_t>(v >> 8);
  x[3] = static_cast<std::uint8_t>(v);
  return x;
}

TEST(TransportStorage, ExpiryBoundariesAndDeadlines) {
  MemoryStorage s;
  EXPECT_FALSE(s.earliest_path_expiry());
  EXPECT_FALSE(s.earliest_link_deadline(900'000));
  EXPECT_FALSE(s.earliest_receipt_deadline());

  s.set_path(h(2), PathEntry{{}, 1000, 1, std::nullopt, 1});
  s.set_path(h(1), PathEntry{{}, 5000, 1, std::nullopt, 1});
  EXPECT_EQ(s.earliest_path_expiry(), 1000u);
  EXPECT_TRUE(s.expire_paths(1000).empty());
  EXPECT_EQ(s.expire_paths(1001), std::vector<Hash16>{h(2)});

  s.set_reverse(h(3), ReverseEntry{100, 1, 2});
  s.set_reverse(h(4), ReverseEntry{200'000, 1, 2});  // later than "now": age 0
  EXPECT_EQ(s.expire_reverses(480'100, 480'000), 0u);
  EXPECT_EQ(s.expire_reverses(480'101, 480'000), 1u);
  EXPECT_EQ(s.expire_reverses(100, 0), 0u);

  LinkEntry validated;
  validated.validated = true;
  validated.timestamp = 1000;
  LinkEntry pending;
  pending.proof_deadline = 5000;
  s.set_link_entry(h(5), validated);
  s.set_link_entry(h(6), pending);
  EXPECT_EQ(s.earliest_link_deadline(900'000), 5000u);
  EXPECT_TRUE(s.expire_link_entries(5000, 900'000).empty());
  auto gone = s.expire_link_entries(5001, 900'000);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].first, h(6));
  EXPECT_TRUE(s.expire_link_entries(901'000, 900'000).empty());
  EXPECT_EQ(s.expire_link_entries(901'001, 900'000).size(), 1u);

  s.set_receipt(h(7), ReceiptEntry{{}, h(7), h(1), 1000, 500, true});
  EXPECT_FALSE(s.earliest_receipt_deadline());
  s.set_receipt(h(8), ReceiptEntry{{}, h(8), h(1), 1000, 500, false});
  EXPECT_EQ(s.earliest_receipt_deadline(), 1500u);
  EXPECT_TRUE(s.expire_receipts(1500).empty());
  EXPECT_EQ(s.expire_receipts(1501).size(), 1u);
  EXPECT_NE(s.get_receipt(h(7)), nullptr);  // delivered receipts stay

  s.remember_known_ratchet(h(1), {}, 1000);
  EXPECT_EQ(s.expire_known_ratchets(1999, 1000), 0u);
  EXPECT_EQ(s.expire_known_ratchets(2000, 1000), 1u);
  s.set_local_client_known_dest(h(1), 1000);
  EXPECT_EQ(s.expire_local_client_known_dests(2000, 1000), 1u);

  s.set_discovery_path_request(h(9), 3, 7000);
  s.set_discovery_path_request(h(9), 4, 9000);  // the first one stays
  EXPECT_EQ(s.get_discovery_path_request(h(9))->requesting_interface, 3u);
  EXPECT_EQ(s.expire_discovery_path_requests(6999), 0u);
  EXPECT_EQ(s.expire_discovery_path_requests(7000), 1u);
}

TEST(TransportStorage, EvictionsAndSets) {
  MemoryStorage s(1'000'000, 3);
  auto id = testutil::make_identity(1);
  s.set_identity(h(5), id);
  s.set_identity(h(2), id);
  s.set_identity(h(9), id);
  s.set_identity(h(2), id);  // replaces, evicts nothing
  EXPECT_EQ(s.identity_count(), 3u);
  s.set_identity(h(1), id);  // the lowest key goes, even the newest one would be kept
  EXPECT_EQ(s.get_identity(h(2)), nullptr);
  EXPECT_NE(s.get_identity(h(1)), nullptr);

  for (std::uint32_t i = 0; i < 32'001; ++i) EXPECT_FALSE(s.check_path_request_tag(h32(i)));
  EXPECT_TRUE(s.check_path_request_tag(h32(32'000)));
  EXPECT_FALSE(s.check_path_request_tag(h32(0)));  // forgotten, recorded anew
  EXPECT_TRUE(s.check_path_request_tag(h32(0)));

  EXPECT_TRUE(s.add_local_client_dest(7, h(1)));
  EXPECT_FALSE(s.add_local_client_dest(7, h(1)));
  EXPECT_TRUE(s.add_local_client_dest(8, h(1)));

  s.set_reverse(h(1), ReverseEntry{0, 1, 2});
  s.set_reverse(h(2), ReverseEntry{0, 2, 3});
  s.set_reverse(h(3), ReverseEntry{0, 3, 4});
  s.remove_reverse_entries_for_interface(2);
  EXPECT_EQ(s.get_reverse(h(1)), nullptr);
  EXPECT_EQ(s.get_reverse(h(2)), nullptr);
  EXPECT_NE(s.get_reverse(h(3)), nullptr);

  s.set_path(h(1), PathEntry{});
  s.set_path_state(h(1), PathState::Unresponsive);
  s.set_path_state(h(2), PathState::Unresponsive);
  s.set_announce_rate(h(2), AnnounceRateEntry{});
  s.clean_stale_path_metadata();
  EXPECT_TRUE(s.get_path_state(h(1)));
  EXPECT_FALSE(s.get_path_state(h(2)));
  EXPECT_FALSE(s.get_announce_rate(h(2)));
  s.set_announce_cache(h(1), {1});
  s.set_announce_cache(h(2), {2});
  s.set_announce_cache(h(3), {3});
  s.clean_announce_cache({h(3)});
  EXPECT_NE(s.get_announce_cache(h(1)), nullptr);
  EXPECT_EQ(s.get_announce_cache(h(2)), nullptr);
  EXPECT_NE(s.get_announce_cache(h(3)), nullptr);
}

TEST(TransportStorage, PacketHashGenerations) {
  MemoryStorage s(10);  // a fresh generation once the current one holds more than 5
  for (std::uint32_t i = 0; i < 6; ++i) s.add_packet_hash(h32(i));
  for (std::uint32_t i = 0; i < 6; ++i) EXPECT_TRUE(s.has_packet_hash(h32(i)));
  for (std::uint32_t i = 6; i < 12; ++i) s.add_packet_hash(h32(i));
  EXPECT_FALSE(s.has_packet_hash(h32(0)));  // two generations later
  for (std::uint32_t i = 6; i < 12; ++i) EXPECT_TRUE(s.has_packet_hash(h32(i)));
  s.add_packet_hash(h32(12));
  EXPECT_TRUE(s.has_packet_hash(h32(11)));
}

}  // namespace
