#include <gtest/gtest.h>

#include "dadezaver-core/src/link/channel/channel.hpp"

namespace {

using namespace dadezaver_core::link::channel;
using dadur_base::Bytes;
using Kind = ReceiveOutcome::Kind;

Bytes env(std::uint16_t seq, Bytes data = {1, 2, 3}, std::uint16_t type = 7) {
  return Envelope{std::move(data), type, seq}.pack();
}

PacketHash hash_of(std::uint8_t v) {
  PacketHash h{};
  h.fill(v);
  return h;
}

TEST(Channel, EnvelopeWireForm) {
  EXPECT_EQ((Envelope{{0xAA}, 0x0102, 0x0304}.pack()), (Bytes{1, 2, 3, 4, 0, 1, 0xAA}));
  Channel c;
  EXPECT_EQ(c.receive(Bytes(5), hash_of(0)).error().kind, ChannelError::Kind::EnvelopeTooShort);
  Bytes truncated = {0, 1, 0, 0, 0, 10};
  truncated.insert(truncated.end(), 9, 0);
  EXPECT_EQ(c.receive(truncated, hash_of(0)).error().kind, ChannelError::Kind::EnvelopeTruncated);
  truncated.push_back(0);
  truncated.push_back(0xEE);  // extra bytes after the data are ignored
  auto r = c.receive(truncated, hash_of(0));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, Kind::Delivered);
  EXPECT_EQ(r->envelope->data.size(), 10u);
}

TEST(Channel, ReceiveOrderingTable) {
  struct Step { std::uint16_t next_rx_before; std::uint16_t seq; Kind want; };
  {
    Channel c;
    c.next_rx = 65535;
    EXPECT_EQ(c.receive(env(0), hash_of(1))->kind, Kind::Buffered);
    EXPECT_EQ(c.receive(env(65535), hash_of(2))->kind, Kind::Delivered);
    EXPECT_EQ(c.next_rx, 0);
    auto drained = c.drain_received();
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_EQ(drained[0].packet_hash, hash_of(1));
    EXPECT_EQ(c.next_rx, 1);
  }
  {
    Channel c;
    c.next_rx = 20;
    EXPECT_EQ(c.receive(env(20 + 511), hash_of(0))->kind, Kind::Buffered);
    EXPECT_EQ(c.receive(env(20 + 512), hash_of(0)).error().kind, ChannelError::Kind::RxRingFull);
    EXPECT_EQ(c.receive(env(10), hash_of(0))->kind, Kind::Duplicate);
    EXPECT_EQ(c.receive(env(static_cast<std::uint16_t>(20 + 0x8000)), hash_of(0))->kind, Kind::Duplicate);
    EXPECT_EQ(c.rx_ring.size(), 512u);
  }
  {
    Channel c;
    EXPECT_EQ(c.receive(env(2), hash_of(2))->kind, Kind::Buffered);
    EXPECT_EQ(c.receive(env(1), hash_of(1))->kind, Kind::Buffered);
    EXPECT_EQ(c.receive(env(1, {9}), hash_of(9))->kind, Kind::AlreadyBuffered);
    EXPECT_EQ(c.receive(env(0), hash_of(0))->kind, Kind::Delivered);
    auto d = c.drain_received();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].envelope.sequence, 1);
    EXPECT_EQ(d[0].envelope.data, Bytes{9});
    EXPECT_EQ(d[1].envelope.sequence, 2);
    EXPECT_EQ(c.next_rx, 3);
    EXPECT_TRUE(c.rx_ring.empty());
  }
}

TEST(Channel, TiersAndRttSamples) {
  struct Tier { std::uint64_t rtt; std::uint64_t min; std::uint64_t max; };
  for (auto t : {Tier{179, 16, 48}, Tier{180, 2, 12}, Tier{749, 2, 12}, Tier{750, 2, 5}, Tier{1999, 2, 5},
                 Tier{2000, 1, 3}}) {
    Channel c;
    c.update_window_for_rtt(t.rtt);
    EXPECT_EQ(c.window_min, t.min) << t.rtt;
    EXPECT_EQ(c.window_max, t.max) << t.rtt;
    EXPECT_GE(c.window, t.min);
    EXPECT_LE(c.window, t.max);
  }
  Channel c;
  ASSERT_TRUE(c.send(1, Bytes{1}, 1000, 400));
  ASSERT_TRUE(c.send(1, Bytes{2}, 1000, 400));
  EXPECT_TRUE(c.mark_delivered(0, 1200, 500));
  EXPECT_EQ(c.srtt, 200.0);
  EXPECT_EQ(c.rttvar, 100.0);
  EXPECT_TRUE(c.mark_delivered(1, 1100, 500));
  EXPECT_EQ(c.srtt, 187.5);
  EXPECT_EQ(c.rttvar, 100.0);
  EXPECT_FALSE(c.mark_delivered(1, 1100, 500));
  EXPECT_EQ(c.window, 4u);
}

TEST(Channel, SendRules) {
  Channel c;
  auto first = c.send(9, Bytes(10, 1), 50, 100);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Envelope{Bytes(10, 1), 9, 0}.pack()));
  EXPECT_EQ(c.tx_ring.back().queue_depth, 1u);
  EXPECT_EQ(c.tx_ring.back().tries, 1);
  EXPECT_EQ(c.tx_ring.back().status, 1);
  EXPECT_EQ(c.tx_ring.back().sent_at_ms, 50u);
  ASSERT_TRUE(c.send(9, Bytes(1), 50, 100));
  EXPECT_EQ(c.tx_ring.back().queue_depth, 2u);
  EXPECT_EQ(c.send(9, Bytes(1), 50, 100).error().kind, ChannelError::Kind::Busy);
  ASSERT_TRUE(c.mark_delivered(0, 60, 100));
  EXPECT_EQ(c.send(9, Bytes(95), 60, 100).error().kind, ChannelError::Kind::TooLarge);
  auto ok = c.send(9, Bytes(94), 60, 100);
  ASSERT_TRUE(ok);
  EXPECT_EQ(c.tx_ring.back().envelope.sequence, 2);
  c.next_tx = 65535;
  c.window = 10;
  ASSERT_TRUE(c.send(9, Bytes(1), 60, 100));
  ASSERT_TRUE(c.send(9, Bytes(1), 60, 100));
  EXPECT_EQ(c.tx_ring.back().envelope.sequence, 0);
}

TEST(Channel, TimeoutsRetransmitsAndTearDown) {
  Channel c;
  c.srtt = 200.0;
  c.window = 2;
  EXPECT_EQ(c.timeout_ms(200, 1, 1), 600u);
  EXPECT_EQ(c.timeout_ms(200, 1, 3), 1350u);
  EXPECT_EQ(c.timeout_ms(20, 0, 1), 100u);

  Channel t;
  t.srtt = 200.0;
  TxEntry e;
  e.envelope = Envelope{Bytes{5}, 1, 42};
  e.sent_at_ms = 0;
  e.queue_depth = 1;
  e.tries = 8;
  t.tx_ring.push_back(e);
  e.envelope.sequence = 43;
  e.tries = 1;
  t.tx_ring.push_back(e);
  auto actions = t.poll(1'000'000, 200);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, ChannelAction::Kind::TearDown);
  EXPECT_EQ(t.tx_ring[0].status, 3);
  EXPECT_EQ(t.tx_ring[1].tries, 1) << "later due entries are left as they are";

  Channel r;
  r.srtt = 200.0;
  r.window = 2;
  e.tries = 1;
  e.envelope.sequence = 7;
  r.tx_ring.push_back(e);
  EXPECT_TRUE(r.poll(599, 200).empty());
  auto a = r.poll(600, 200);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].kind, ChannelAction::Kind::Retransmit);
  EXPECT_EQ(a[0].sequence, 7);
  EXPECT_EQ(a[0].tries, 2);
  EXPECT_EQ(a[0].packet, e.envelope.pack());
  // A retransmitted envelope gives no RTT sample when acknowledged.
  ASSERT_TRUE(r.mark_delivered(7, 900, 200));
  EXPECT_EQ(r.srtt, 200.0);
}

TEST(Channel, PacingBackoff) {
  // e = 300; the window ends at 6 after one step down per processed entry.
  struct Case { std::uint64_t repeated; std::uint64_t want; };
  for (auto c : {Case{0, 50}, Case{1, 100}, Case{3, 300}}) {
    Channel ch;
    ch.srtt = 300.0;
    const std::uint64_t count = std::max<std::uint64_t>(c.repeated, 1);
    for (std::uint64_t i = 0; i < count; ++i) {
      TxEntry e;
      e.envelope = Envelope{Bytes{1}, 0, static_cast<std::uint16_t>(i)};
      e.queue_depth = 1;
      e.tries = c.repeated > 0 ? 2 : 1;
      ch.tx_ring.push_back(e);
    }
    ch.window = 6 + count;
    ch.poll(1'000'000, 300);
    EXPECT_EQ(ch.window, 6u);
    EXPECT_EQ(ch.pacing_ms, c.want) << c.repeated;
  }
}

TEST(Channel, ErrorDebugTexts) {
  EXPECT_EQ((ChannelError{ChannelError::Kind::RxRingFull}).debug(), "RxRingFull");
  EXPECT_EQ((ChannelError{ChannelError::Kind::PacingDelay, 9}).debug(), "PacingDelay { ready_at_ms: 9 }");
}

}  // namespace
