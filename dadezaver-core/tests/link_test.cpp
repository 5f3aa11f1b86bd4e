#include <gtest/gtest.h>

#include <bit>
#include <cmath>


#include "dadezaver-core/src/crypto/token.hpp"
#include "dadezaver-core/src/identity.hpp"
#include "dadezaver-core/src/link/link.hpp"
#include "dadezaver-core/src/packet.hpp"
#include "dadezaver-core/tests/link_fixture.hpp"
#include "dadezaver-core/tests/python_ref.hpp"
#include "dadezaver-core/tests/test_util.hpp"
#include "dadur-crypto/src/ed25519.hpp"

namespace {

using namespace dadezaver_core;
using dadezaver_core::testutil::hex;
using dadezaver_core::testutil::run_ref;
using dadezaver_core::testutil::trim;
using dadezaver_core::testutil::unhex;
using dadur_base::Bytes;
using link::Link;
using link::LinkError;
using link::LinkState;
using K = link::LinkError::Kind;

Bytes counting(std::size_t n, std::uint8_t start = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

using dadezaver_core::testutil::payload_of;

auto establish(std::optional<std::uint32_t> mtu = std::nullopt) { return dadezaver_core::testutil::establish_links(mtu); }

TEST(Link, HandshakeBetweenTwoLinksAndTraffic) {
  auto p = establish(1196);
  EXPECT_EQ(p.responder.mtu, 1196u);
  EXPECT_EQ(p.initiator.mtu, 1196u);
  EXPECT_EQ(*p.initiator.derived_key, *p.responder.derived_key);
  EXPECT_FALSE(p.initiator.own_x25519_secret);
  EXPECT_EQ(*p.responder.rtt_us, 250000u);
  EXPECT_EQ(p.responder.rtt_ms(), 250u);
  p.responder.update_keepalive_from_rtt(0.25);
  EXPECT_EQ(p.responder.keepalive_s, 51u);
  EXPECT_EQ(p.responder.stale_time_s, 102u);

  traits::DeterministicRandom rng(1);
  for (auto [ctx, flags] : {std::pair<std::uint8_t, std::uint8_t>{0, 0x0C}, {0x0E, 0x2C}}) {
    auto pkt = p.initiator.build_data_packet_with_context(Bytes(10, 0x77), ctx, rng);
    ASSERT_TRUE(pkt);
    EXPECT_EQ(pkt->size(), 83u);
    EXPECT_EQ((*pkt)[0], flags);
    Bytes out(64);
    auto n = p.responder.decrypt(payload_of(*pkt), out);
    ASSERT_TRUE(n);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + *n), Bytes(10, 0x77));
  }
  auto p16 = p.initiator.build_data_packet_with_context(Bytes(16, 1), 0, rng);
  EXPECT_EQ(p16->size(), 19u + 80u);

  // Decrypt checks: short token, flipped ciphertext bit, buffer too small for the plaintext.
  Bytes out(200);
  EXPECT_EQ(p.responder.decrypt(Bytes(63), out).error(), LinkError(K::KeyExchangeFailed));
  auto flipped = *p16;
  flipped[40] ^= 1;
  EXPECT_EQ(p.responder.decrypt(payload_of(flipped), out).error(), LinkError(K::InvalidProof));
  Bytes small(15);
  EXPECT_EQ(p.responder.decrypt(payload_of(*p16), small).error(), LinkError(K::KeyExchangeFailed));
  Bytes exact(16);
  EXPECT_EQ(*p.responder.decrypt(payload_of(*p16), exact), 16u);

  // Keepalives.
  auto ka_i = *p.initiator.build_keepalive_packet();
  auto ka_r = *p.responder.build_keepalive_packet();
  EXPECT_EQ(hex(ka_i), "0c00" + hex(p.initiator.link_id.bytes) + "faff");
  EXPECT_EQ(hex(ka_r), "0c00" + hex(p.responder.link_id.bytes) + "fafe");

  // Data proofs: each side proves with the key the other side checks.
  std::array<std::uint8_t, 32> ph{};
  ph.fill(0x31);
  auto proof_r = *p.responder.build_data_proof_packet_with_signing_key(ph, p.dest_identity.signing_key().value());
  EXPECT_EQ(proof_r.size(), 115u);
  EXPECT_TRUE(p.initiator.validate_data_proof(payload_of(proof_r), ph));
  auto proof_i = *p.initiator.build_data_proof_packet_with_signing_key(ph, *p.initiator.own_signing_key);
  EXPECT_TRUE(p.responder.validate_data_proof(payload_of(proof_i), ph));
  auto other = ph;
  other[0] ^= 1;
  EXPECT_FALSE(p.initiator.validate_data_proof(payload_of(proof_r), other));
  EXPECT_FALSE(p.initiator.validate_data_proof(dadur_base::ByteView(proof_r).subspan(19, 95), ph));
  Bytes p97(payload_of(proof_r).begin(), payload_of(proof_r).end());
  p97.push_back(0);
  EXPECT_FALSE(p.initiator.validate_data_proof(p97, ph));

  // Stale: data refused, keepalive and close still built.
  p.initiator.state = LinkState::Stale;
  EXPECT_EQ(p.initiator.build_data_packet_with_context(Bytes(1), 0, rng).error(), LinkError(K::InvalidState));
  EXPECT_FALSE(p.initiator.build_raw_data_packet(Bytes(1), 1));
  EXPECT_TRUE(p.initiator.build_keepalive_packet());
  auto close = p.initiator.build_close_packet(rng);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->size(), 99u);

  // Close: another link's id is refused; the right one closes; a second close is refused.
  Bytes wrong_token(80);
  link::Hash16 other_id{};
  std::array<std::uint8_t, 16> iv{};
  ASSERT_TRUE(crypto::token::encrypt_token(*p.initiator.derived_key, iv, other_id, wrong_token));
  EXPECT_EQ(p.responder.process_close(wrong_token).error(), LinkError(K::InvalidProof));
  EXPECT_EQ(p.responder.state, LinkState::Active);
  ASSERT_TRUE(p.responder.process_close(payload_of(*close)));
  EXPECT_EQ(p.responder.state, LinkState::Closed);
  EXPECT_EQ(p.responder.process_close(payload_of(*close)).error(), LinkError(K::InvalidState));
  EXPECT_FALSE(p.responder.build_keepalive_packet());
}

TEST(Link, RequestFormsSignallingAndRefusals) {
  traits::DeterministicRandom rng;
  link::Hash16 dest{};
  dest.fill(3);
  auto a = *Link::new_outgoing(dest, rng);
  auto direct = a.build_link_request_packet(std::nullopt);
  EXPECT_EQ(direct.size(), 86u);
  EXPECT_EQ(hex(dadur_base::ByteView(direct).last(3)), "2001f4");
  auto id_direct = a.link_id;
  link::Hash16 tid{};
  tid.fill(9);
  auto via = a.build_link_request_packet_with_transport(tid, 3, 1196);
  EXPECT_EQ(via.size(), 102u);
  EXPECT_EQ(via[0], 0x52);
  EXPECT_EQ(hex(dadur_base::ByteView(via).last(3)), "2004ac");
  EXPECT_EQ(a.link_id, id_direct) << "signalling bytes, hops and transport id do not change the id";
  EXPECT_EQ(a.hops, 3);
  via[1] = 7;
  EXPECT_EQ(Link::calculate_link_id(via), id_direct);

  auto pay = payload_of(direct);
  struct Case { std::size_t len; std::optional<std::uint32_t> limit; Bytes sig; std::optional<K> err; std::uint32_t mtu; };
  const Case cases[] = {
      {63, std::nullopt, {}, K::InvalidRequest, 0},
      {64, std::nullopt, {}, std::nullopt, 500},
      {66, 400, {}, std::nullopt, 500},
      {67, std::nullopt, {0x40, 0x01, 0xF4}, K::UnsupportedMode, 0},
      {67, 400, {0x20, 0x03, 0xE8}, std::nullopt, 400},
      {67, std::nullopt, {0x20, 0x00, 0x10}, std::nullopt, 500},
      {67, 2000, {0x20, 0x04, 0xAC}, std::nullopt, 1196},
  };
  for (const auto& c : cases) {
    Bytes p(pay.begin(), pay.begin() + std::min<std::size_t>(c.len, 64));
    p.resize(c.len, 0);
    if (!c.sig.empty()) std::copy(c.sig.begin(), c.sig.end(), p.begin() + 64);
    auto l = Link::new_incoming(p, id_direct, dest, rng, c.limit);
    if (c.err) {
      ASSERT_FALSE(l) << c.len;
      EXPECT_EQ(l.error().kind, *c.err) << c.len;
    } else {
      ASSERT_TRUE(l) << c.len;
      EXPECT_EQ(l->mtu, c.mtu) << c.len;
    }
  }
  Bytes bad_key(pay.begin(), pay.end());
  std::fill(bad_key.begin() + 32, bad_key.begin() + 64, 0);
  for (int k = 2; k < 256; ++k) {
    bad_key[32] = static_cast<std::uint8_t>(k);
    if (!dadur_crypto::ed25519::point_decodes(std::span<const std::uint8_t, 32>(bad_key.data() + 32, 32))) break;
  }
  EXPECT_EQ(Link::new_incoming(bad_key, id_direct, dest, rng, std::nullopt).error(), LinkError(K::InvalidRequest));
  EXPECT_EQ(a.set_destination_keys(std::span<const std::uint8_t, 32>(bad_key.data() + 32, 32)).error(),
            LinkError(K::KeyExchangeFailed));
  EXPECT_FALSE(a.peer_verifying_key);
  EXPECT_EQ(a.process_proof(Bytes(99)).error(), LinkError(K::NoDestination));
}

TEST(Link, ProofRefusals) {
  traits::DeterministicRandom rng(5);
  auto dest_identity = *identity::Identity::from_private_key_bytes(counting(64, 1));
  auto impostor = *identity::Identity::from_private_key_bytes(counting(64, 2));
  link::Hash16 dest{};
  auto a = *Link::new_outgoing(dest, rng);
  auto req = a.build_link_request_packet(std::nullopt);
  ASSERT_TRUE(a.set_destination_keys(dest_identity.ed25519_public()));
  auto make_proof = [&](const identity::Identity& id, std::uint8_t mode) {
    auto b = *Link::new_incoming(payload_of(req), a.link_id, dest, rng, std::nullopt);
    return *b.build_proof_packet(id, 500, mode);
  };
  EXPECT_EQ(a.process_proof(payload_of(make_proof(dest_identity, 1)).first(96)).error(), LinkError(K::InvalidProof));
  EXPECT_EQ(a.process_proof(payload_of(make_proof(impostor, 1))).error(), LinkError(K::InvalidProof));
  EXPECT_TRUE(a.own_x25519_secret) << "a bad signature keeps the secret";
  EXPECT_EQ(a.process_proof(payload_of(make_proof(dest_identity, 2))).error(), LinkError(K::InvalidProof));
  EXPECT_FALSE(a.own_x25519_secret);
  EXPECT_EQ(a.process_proof(payload_of(make_proof(dest_identity, 1))).error(), LinkError(K::KeyExchangeFailed));

  // Responder side: proof only from Pending, signing needs a private key.
  auto b = *Link::new_incoming(payload_of(req), a.link_id, dest, rng, std::nullopt);
  auto public_only = *identity::Identity::from_public_key_bytes(dest_identity.public_key_bytes());
  EXPECT_EQ(b.build_proof_packet(public_only, 500, 1).error(), LinkError(K::NoIdentity));
  EXPECT_EQ(b.state, LinkState::Pending);
  EXPECT_TRUE(b.derived_key);
  EXPECT_EQ(b.process_rtt(Bytes(64)).error(), LinkError(K::InvalidState));
  ASSERT_TRUE(b.build_proof_packet(dest_identity, 500, 1));
  EXPECT_EQ(b.build_proof_packet(dest_identity, 500, 1).error(), LinkError(K::InvalidState));
  EXPECT_EQ(a.process_rtt(Bytes(64)).error(), LinkError(K::InvalidState));
  EXPECT_EQ(b.process_rtt(Bytes(63)).error(), LinkError(K::KeyExchangeFailed));
  // A well-formed token whose plaintext is a float32 tag is not an RTT packet.
  Bytes tok(64);
  std::array<std::uint8_t, 16> iv{};
  Bytes pt = {0xCA, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(crypto::token::encrypt_token(*b.derived_key, iv, pt, tok));
  EXPECT_EQ(b.process_rtt(tok).error(), LinkError(K::InvalidRtt));
  tok[20] ^= 1;
  EXPECT_EQ(b.process_rtt(tok).error(), LinkError(K::InvalidProof));
}

TEST(Link, WithPythonPeerOnEitherSide) {
  // Python responds to our request.
  traits::DeterministicRandom rng(0x10);
  link::Hash16 dest{};
  dest.fill(0x44);
  auto a = *Link::new_outgoing(dest, rng);
  auto req = a.build_link_request_packet(std::nullopt);
  auto dest_identity = *identity::Identity::from_private_key_bytes(counting(64, 7));
  ASSERT_TRUE(a.set_destination_keys(dest_identity.ed25519_public()));
  auto py = trim(run_ref("req = h('" + hex(req) +
                         "')\nlid = r.link_id(req)\nd = r.Identity(bytes(range(7, 71)))\n"
                         "proof = r.link_proof(lid, d, bytes([0x66]) * 32)\n"
                         "print(lid.hex(), proof.hex())\n"));
  auto sp = py.find(' ');
  EXPECT_EQ(py.substr(0, sp), hex(a.link_id.bytes));
  auto proof = unhex(py.substr(sp + 1));
  ASSERT_TRUE(a.process_proof(payload_of(proof)));
  auto rtt = *a.build_rtt_packet(rng, 0.125);
  traits::DeterministicRandom rng2(0x99);
  auto data = *a.build_data_packet_with_context(dadur_base::as_bytes("over the air"), 0x09, rng2);
  auto close = *a.build_close_packet(rng2);
  std::array<std::uint8_t, 32> ph{};
  ph.fill(0x12);
  auto dproof = *a.build_data_proof_packet_with_signing_key(ph, *a.own_signing_key);
  auto own_seed = a.own_signing_key->seed();
  py = trim(run_ref("lid = h('" + hex(a.link_id.bytes) + "')\nk = r.link_key(bytes([0x66]) * 32, h('" +
                    hex(a.own_x25519_public) + "'), lid)\n"
                    "import struct\n"
                    "rtt = r.token_decrypt(k, h('" + hex(payload_of(rtt)) + "'))\n"
                    "d = r.token_decrypt(k, h('" + hex(payload_of(data)) + "'))\n"
                    "c = r.token_decrypt(k, h('" + hex(payload_of(close)) + "'))\n"
                    "p = r.data_proof(lid, h('" + hex(own_seed) + "'), bytes([0x12]) * 32)\n"
                    "ka = r.keepalive(lid, True)\n"
                    "print(struct.unpack('>d', rtt[1:])[0], rtt[0] == 0xcb, d.decode(), c == lid, p.hex(), ka.hex(),"
                    " k.hex())\n"));
  EXPECT_EQ(py, "0.125 True over the air True " + hex(dproof) + " " + hex(*a.build_keepalive_packet()) + " " +
                    hex(*a.derived_key));

  // Our responder answers a Python request.
  py = trim(run_ref("req = r.link_request(h('" + hex(dest) +
                    "'), bytes([0x31]) * 32, bytes([0x32]) * 32, 1064, bytes([0x55]) * 16)\nprint(req.hex())\n"));
  auto preq = unhex(py);
  ASSERT_EQ(preq.size(), 102u);
  auto parsed = *packet::Packet::unpack(preq);
  auto b = *Link::new_incoming(parsed.data.as_slice(), Link::calculate_link_id(preq), dest, rng, std::nullopt);
  EXPECT_EQ(b.mtu, 1064u);
  auto our_proof = *b.build_proof_packet(dest_identity, b.mtu, 1);
  py = trim(run_ref("lid = h('" + hex(b.link_id.bytes) + "')\nproof = h('" + hex(our_proof) +
                    "')\np = proof[19:]\nd = r.Identity(bytes(range(7, 71)))\n"
                    "ok = r.ed25519_verify(d.ed_pub, lid + p[64:96] + d.ed_pub + p[96:99], p[:64])\n"
                    "k = r.link_key(bytes([0x31]) * 32, p[64:96], lid)\n"
                    "print(ok, r.link_id(h('" + hex(preq) + "')) == lid, r.rtt_packet(lid, k, bytes(16), 0.5).hex(),"
                    " r.link_data(lid, k, bytes([1]) * 16, 0x0e, b'channel bytes').hex(),"
                    " r.close_packet(lid, k, bytes([2]) * 16).hex())\n"));
  std::vector<std::string> parts;
  for (std::size_t pos = 0, next; pos < py.size(); pos = next + 1) {
    next = py.find(' ', pos);
    if (next == std::string::npos) next = py.size();
    parts.push_back(py.substr(pos, next - pos));
  }
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0], "True");
  EXPECT_EQ(parts[1], "True");
  auto rtt_seconds = b.process_rtt(payload_of(unhex(parts[2])));
  ASSERT_TRUE(rtt_seconds);
  EXPECT_EQ(*rtt_seconds, 0.5);
  auto chan = unhex(parts[3]);
  EXPECT_EQ(chan[0], 0x2C);
  Bytes out(100);
  auto n = b.decrypt(payload_of(chan), out);
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + *n), dadur_base::to_bytes("channel bytes"));
  ASSERT_TRUE(b.process_close(payload_of(unhex(parts[4]))));
  EXPECT_EQ(b.state, LinkState::Closed);
}

TEST(Link, TimersAndTexts) {
  traits::DeterministicRandom rng;
  link::Hash16 dest{};
  auto a = *Link::new_outgoing(dest, rng);
  struct RttCase { std::optional<std::uint64_t> rtt_us; std::uint64_t rtt_ms; std::uint64_t retry; };
  for (auto c : {RttCase{std::nullopt, 500, 10000}, RttCase{300, 1, 10000}, RttCase{4'000'000, 4000, 12000},
                 RttCase{100'000, 100, 10000}}) {
    a.rtt_us = c.rtt_us;
    EXPECT_EQ(a.rtt_ms(), c.rtt_ms);
    EXPECT_EQ(a.rtt_retry_interval_ms(), c.retry);
  }
  struct TimeoutCase { bool initiator; std::uint8_t hops; std::uint64_t latency; std::uint64_t want; };
  for (auto c : {TimeoutCase{true, 0, 0, 12000}, TimeoutCase{true, 2, 13333, 31333}, TimeoutCase{false, 3, 0, 72000},
                 TimeoutCase{false, 0, 0, 60000}}) {
    a.initiator = c.initiator;
    a.hops = c.hops;
    a.first_hop_latency_ms = c.latency;
    EXPECT_EQ(a.establishment_timeout_ms(), c.want);
  }
  struct KaCase { double rtt; std::uint64_t ka; std::uint64_t stale; };
  for (auto c : {KaCase{0.001, 5, 10}, KaCase{10.0, 360, 720}, KaCase{0.25, 51, 102}, KaCase{std::nan(""), 0, 0}}) {
    a.update_keepalive_from_rtt(c.rtt);
    EXPECT_EQ(a.keepalive_s, c.ka);
    EXPECT_EQ(a.stale_time_s, c.stale);
  }
  link::LinkId id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(id.to_string(), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(id.debug(), "LinkId(000102030405060708090a0b0c0d0e0f)");
  EXPECT_EQ(LinkError(K::PacingDelay, 1500).to_string(), "pacing delay until 1500ms");
  EXPECT_EQ(LinkError(K::PacingDelay, 1500).debug(), "PacingDelay { ready_at_ms: 1500 }");
  EXPECT_EQ(LinkError(K::InvalidRtt).to_string(), "invalid RTT packet");
  EXPECT_EQ(link::LinkPhase::pending_outgoing(7).debug(), "PendingOutgoing { created_at_ms: 7 }");
  EXPECT_EQ(link::LinkPhase::pending_incoming(8).debug(), "PendingIncoming { proof_sent_at_ms: 8 }");
  EXPECT_EQ(link::LinkPhase::established().debug(), "Established");
  EXPECT_EQ(link::to_string(link::LinkCloseReason::ChannelExhausted), "ChannelExhausted");
}

TEST(Link, ChannelAndResourceSlots) {
  auto p = establish();
  auto& ch = p.initiator.ensure_channel(100);
  EXPECT_EQ(ch.window, 16u);
  EXPECT_EQ(ch.window_min, 16u);
  EXPECT_EQ(ch.window_max, 48u);
  EXPECT_EQ(ch.srtt, 100.0);
  EXPECT_EQ(ch.rttvar, 50.0);
  auto& again = p.initiator.ensure_channel(2500);
  EXPECT_EQ(&again, &ch);
  EXPECT_EQ(again.window_max, 48u);

  std::array<std::uint8_t, 32> rh{};
  p.initiator.cache_resource_proof(rh, Bytes{1});
  p.initiator.cache_resource_proof(rh, Bytes{2});
  EXPECT_EQ(Bytes(p.initiator.get_cached_resource_proof(rh)->begin(), p.initiator.get_cached_resource_proof(rh)->end()),
            Bytes{2});
  rh[0] = 1;
  EXPECT_FALSE(p.initiator.get_cached_resource_proof(rh));
}

}  // namespace
