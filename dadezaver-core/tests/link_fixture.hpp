// Two links of ours taken through the whole handshake, for tests of what flows over a link.
#pragma once

#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "dadezaver-core/src/identity.hpp"
#include "dadezaver-core/src/link/link.hpp"
#include "dadezaver-core/src/traits.hpp"

namespace dadezaver_core::testutil {

inline dadur_base::ByteView payload_of(const dadur_base::Bytes& packet) {
  return dadur_base::ByteView(packet).subspan(19);
}

struct LinkPair {
  identity::Identity dest_identity;
  link::Link initiator;
  link::Link responder;
};

inline LinkPair establish_links(std::optional<std::uint32_t> mtu = std::nullopt) {
  traits::DeterministicRandom rng_a(0), rng_b(0x80);
  dadur_base::Bytes seed(64);
  for (std::size_t i = 0; i < 64; ++i) seed[i] = static_cast<std::uint8_t>(200 + i);
  auto dest_identity = *identity::Identity::from_private_key_bytes(seed);
  link::Hash16 dest{};
  dest.fill(0xD5);
  auto a = *link::Link::new_outgoing(dest, rng_a);
  auto request = a.build_link_request_packet(mtu);
  EXPECT_TRUE(a.set_destination_keys(dest_identity.ed25519_public()));
  auto id = link::Link::calculate_link_id(request);
  EXPECT_EQ(id, a.link_id);
  auto b = *link::Link::new_incoming(payload_of(request), id, dest, rng_b, std::nullopt);
  auto proof = b.build_proof_packet(dest_identity, b.mtu, 1);
  EXPECT_TRUE(proof);
  EXPECT_EQ(b.state, link::LinkState::Handshake);
  EXPECT_TRUE(a.process_proof(payload_of(*proof)));
  EXPECT_EQ(a.state, link::LinkState::Active);
  auto rtt = a.build_rtt_packet(rng_a, 0.25);
  EXPECT_TRUE(rtt);
  EXPECT_EQ(rtt->size(), link::RTT_PACKET_LEN);
  EXPECT_TRUE(b.process_rtt(payload_of(*rtt)));
  EXPECT_EQ(b.state, link::LinkState::Active);
  return LinkPair{std::move(dest_identity), std::move(a), std::move(b)};
}

}  // namespace dadezaver_core::testutil
