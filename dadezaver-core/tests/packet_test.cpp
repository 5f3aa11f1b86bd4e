#include <gtest/gtest.h>

#include "dadezaver-core/src/packet.hpp"
#include "dadezaver-core/tests/python_ref.hpp"
#include "dadezaver-core/tests/test_util.hpp"

namespace {

using namespace dadezaver_core::packet;
using dadezaver_core::testutil::hex;
using dadezaver_core::testutil::run_ref;
using dadezaver_core::testutil::trim;
using dadur_base::Bytes;

TEST(Packet, UnpackLengthsAndContexts) {
  Bytes b18(18, 0);
  EXPECT_EQ(Packet::unpack(b18).error(), PacketError::TooShort);
  Bytes b19(19, 0);
  auto p19 = Packet::unpack(b19);
  ASSERT_TRUE(p19);
  EXPECT_EQ(p19->data.size(), 0u);
  EXPECT_FALSE(p19->transport_id);
  Bytes b34(34, 0);
  b34[0] = 0x40;
  EXPECT_EQ(Packet::unpack(b34).error(), PacketError::TooShort);
  Bytes b35(35, 0);
  b35[0] = 0x40;
  auto p35 = Packet::unpack(b35);
  ASSERT_TRUE(p35);
  EXPECT_TRUE(p35->transport_id);
  EXPECT_EQ(p35->data.size(), 0u);

  struct Case { std::uint8_t ctx; bool ok; };
  for (auto c : {Case{14, true}, Case{15, false}, Case{249, false}, Case{250, true}, Case{255, true}}) {
    Bytes b(19, 0);
    b[18] = c.ctx;
    auto p = Packet::unpack(b);
    EXPECT_EQ(p.has_value(), c.ok) << int(c.ctx);
    if (!c.ok) {
      EXPECT_EQ(p.error(), PacketError::InvalidContext);
    }
  }
  Bytes ka(19, 0);
  ka[18] = 250;
  EXPECT_EQ(Packet::unpack(ka)->context, PacketContext::Keepalive);
  ka[18] = 255;
  EXPECT_EQ(Packet::unpack(ka)->context, PacketContext::Lrproof);

  Bytes ff(40, 0);
  ff[0] = 0xFF;
  auto pf = Packet::unpack(ff);
  ASSERT_TRUE(pf);
  EXPECT_TRUE(pf->ifac_flag);
  EXPECT_EQ(pf->header_type, HeaderType::Header2);
  EXPECT_TRUE(pf->context_flag);
  EXPECT_EQ(pf->transport_type, TransportType::Transport);
  EXPECT_EQ(pf->destination_type, DestinationType::Link);
  EXPECT_EQ(pf->packet_type, PacketType::Proof);
}

TEST(Packet, PackBuffersAndRoundTrip) {
  Packet p;
  p.data = PacketData::from_slice(Bytes(10, 7));
  Bytes buf32(32), buf31(31);
  auto n = Packet::pack(p, buf32);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 29u);
  EXPECT_EQ(Packet::pack(p, buf31).error(), PacketError::TooShort);
  p.header_type = HeaderType::Header2;
  Bytes big(100);
  EXPECT_EQ(Packet::pack(p, big).error(), PacketError::InvalidFlags);

  // Whatever unpack accepts, pack reproduces, bit 7 included.
  for (std::uint8_t flags : {0x00, 0x41, 0x80, 0xFF, 0x7E, 0xC3}) {
    Bytes b(60);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7);
    b[0] = flags;
    b[(flags & 0x40) ? 34 : 18] = 9;
    auto q = Packet::unpack(b);
    ASSERT_TRUE(q);
    auto again = q->to_bytes();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, b) << int(flags);
  }
  // Inline up to 464 bytes, heap beyond.
  EXPECT_TRUE(PacketData::from_slice(Bytes(464)).is_inline());
  EXPECT_FALSE(PacketData::from_slice(Bytes(465)).is_inline());
}

TEST(Packet, HashIgnoresTransportFields) {
  Bytes h1 = {0x00, 0x00};
  Bytes dest(16, 0xAB);
  h1.insert(h1.end(), dest.begin(), dest.end());
  h1.push_back(0);
  h1.push_back(0x42);
  auto base = packet_hash(h1);
  Bytes hops = h1;
  hops[1] = 9;
  EXPECT_EQ(packet_hash(hops), base);
  Bytes flags = h1;
  flags[0] = 0x80 | 0x20 | 0x10;
  EXPECT_EQ(packet_hash(flags), base);
  Bytes h2 = {0x40, 0x03};
  h2.insert(h2.end(), 16, 0xEE);
  h2.insert(h2.end(), h1.begin() + 2, h1.end());
  EXPECT_EQ(packet_hash(h2), base);
  Bytes type = h1;
  type[0] = 0x01;
  EXPECT_NE(packet_hash(type), base);
  Bytes dtype = h1;
  dtype[0] = 0x04;
  EXPECT_NE(packet_hash(dtype), base);

  EXPECT_TRUE(get_hashable_part(Bytes{0x41}).empty());
  Bytes b18(18, 0);
  b18[0] = 0x40;
  EXPECT_EQ(get_hashable_part(b18), Bytes{0x00});
  // The Python model hashes the same bytes the same way.
  EXPECT_EQ(trim(run_ref("print(r.packet_hash(h('" + hex(h2) + "')).hex())")), hex(base));
}

TEST(Packet, ProofPacket) {
  Hash16 dest{};
  dest.fill(5);
  auto p = build_proof_packet(dest, Bytes(96, 1));
  auto b = p.to_bytes();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 19u + 96u);
  EXPECT_EQ((*b)[0], 0x03);
  EXPECT_EQ((*b)[1], 0x00);
  EXPECT_EQ((*b)[18], 0x00);
}

}  // namespace
