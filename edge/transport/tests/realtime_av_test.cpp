// Two-layer chunk sealing and the relay, with pyca/cryptography opening what they seal.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "base/src/hex.hpp"
#include "edge/transport/realtime_av.hpp"
#include "edge/transport/realtime_av_relay.hpp"
#include "testing/src/testing.hpp"

namespace dadur_edge::transport::realtime_av {
namespace {

using realtime_av_relay::ReceiverLayerPolicy;
using realtime_av_relay::RelayNode;
using realtime_av_relay::StreamId;

std::array<std::uint8_t, 32> filled(std::uint8_t v) {
  std::array<std::uint8_t, 32> a{};
  a.fill(v);
  return a;
}

EpochDek dek_of(std::uint8_t v) {
  auto a = filled(v);
  return EpochDek(std::span<const std::uint8_t, 32>(a));
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(RealtimeAv, SealOpenAndWireForm) {
  const auto transit = filled(7);
  const auto dek = dek_of(9);
  const auto stream = filled(3);
  const auto link = bytes_of("subscriber-a");
  auto sealed = seal_av_chunk(bytes_of("frame"), transit, link, 5, dek, stream, 2, 11, 255, {1, 2, 3});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->ciphertext.size(), 5u + 32u);
  auto wire = sealed->to_bytes();
  EXPECT_EQ(wire.size(), 52u + sealed->ciphertext.size());
  auto back = from_bytes(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *sealed);
  auto opened = open_av_chunk(*back, transit, link, 5, dek);
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(std::string(opened->data(), opened->data() + opened->size()), "frame");

  auto empty = seal_av_chunk({}, transit, {}, 0, dek, stream, 0, 0, 0, {0, 0, 0});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ciphertext.size(), 32u);
  SealedAvChunk bare;
  EXPECT_EQ(bare.to_bytes().size(), 52u);
  auto short_wire = from_bytes(std::vector<std::uint8_t>(51));
  ASSERT_FALSE(short_wire);
  EXPECT_EQ(short_wire.error().to_string(), "sealed wire too short: got 51 bytes, need at least 52");
  auto header_only = from_bytes(std::vector<std::uint8_t>(52));
  ASSERT_TRUE(header_only);
  EXPECT_EQ(open_av_chunk(*header_only, transit, link, 0, dek).error().kind(), RealtimeAvError::Kind::OuterAead);
}

TEST(RealtimeAv, WhatEachLayerCovers) {
  const auto transit = filled(1);
  const auto dek = dek_of(2);
  const auto link = bytes_of("L");
  auto sealed = *seal_av_chunk(bytes_of("media"), transit, link, 40, dek, filled(4), 1, 8, 5, {0, 1, 2});
  auto off_by_one = open_av_chunk(sealed, transit, link, 41, dek);
  ASSERT_FALSE(off_by_one);
  EXPECT_TRUE(off_by_one.error().to_string().starts_with("outer AEAD failed: ")) << off_by_one.error().to_string();
  auto moved = sealed;
  moved.chunk_seq = 9;
  auto inner = open_av_chunk(moved, transit, link, 40, dek);
  ASSERT_FALSE(inner);
  EXPECT_TRUE(inner.error().to_string().starts_with("inner AEAD failed: "));
  auto relabelled = sealed;
  relabelled.codec_id = 99;
  relabelled.layer = {7, 7, 7};
  EXPECT_TRUE(open_av_chunk(relabelled, transit, link, 40, dek));
  // Same chunk on two links: same inner layer, different outer ones.
  auto other = *seal_av_chunk(bytes_of("media"), transit, bytes_of("M"), 40, dek, filled(4), 1, 8, 5, {0, 1, 2});
  EXPECT_NE(other.ciphertext, sealed.ciphertext);
  auto inner_a = seal_inner(bytes_of("media"), dek, filled(4), 1, 8);
  auto inner_b = seal_inner(bytes_of("media"), dek, filled(4), 1, 8);
  EXPECT_EQ(*inner_a, *inner_b);
}

TEST(RealtimeAv, PycaOpensBothLayersWithHashlibNonces) {
  DADUR_REQUIRE_PYCA();
  const auto transit = filled(0x11);
  const auto dek = dek_of(0x22);
  const auto stream = filled(0x33);
  auto sealed = *seal_av_chunk(bytes_of("hello av"), transit, {}, 3, dek, stream, 0x0102030405060708ULL, 77, 1, {0, 0, 0});
  const std::string script = R"(
import sys, hashlib, struct
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
wire = bytes.fromhex(sys.argv[1]); transit = bytes.fromhex(sys.argv[2]); dek = bytes.fromhex(sys.argv[3])
stream, epoch, seq = wire[:32], wire[32:40], wire[40:48]
outer_nonce = hashlib.sha256(b"DADUR-AV-OUTER-V1" + b"" + struct.pack(">Q", 3)).digest()[:12]
inner_ct = AESGCM(transit).decrypt(outer_nonce, wire[52:], None)
inner_nonce = hashlib.sha256(b"DADUR-AV-INNER-V1" + stream + epoch + seq).digest()[:12]
print(AESGCM(dek).decrypt(inner_nonce, inner_ct, None).decode())
)";
  auto r = dadur_testing::run_process({dadur_testing::pyca_python(), "-c", script, dadur_base::hex::encode(sealed.to_bytes()),
                                       dadur_base::hex::encode(transit), dadur_base::hex::encode(dek.span())});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "hello av\n");
}

TEST(RealtimeAvRelay, ForwardsBySequenceAndPolicy) {
  RelayNode relay(nullptr, {});
  const StreamId stream{filled(5)};
  const auto dek = dek_of(6);
  const auto key_a = filled(0xA1);
  auto missing = relay.forward(stream, SealedAvChunk{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "stream " + stream.debug_string() + " has no subscriber roster");
  EXPECT_TRUE(stream.debug_string().starts_with("StreamId([5, 5, "));

  ASSERT_TRUE(relay.subscribe(stream, "alice", key_a, ReceiverLayerPolicy{{2, 2, 2}}));
  auto chunk_of = [&](std::uint64_t seq, std::array<std::uint8_t, 3> layer) {
    SealedAvChunk c;
    c.stream_id = stream.bytes;
    c.epoch = 4;
    c.chunk_seq = seq;
    c.codec_id = 9;
    c.layer = layer;
    c.ciphertext = *seal_inner(bytes_of("chunk" + std::to_string(seq)), dek, stream.bytes, 4, seq);
    return c;
  };
  auto first = relay.forward(stream, chunk_of(0, {2, 1, 0}));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  auto skipped = relay.forward(stream, chunk_of(1, {3, 0, 0}));
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->empty());
  auto second = relay.forward(stream, chunk_of(2, {0, 0, 0}));
  ASSERT_EQ(second->size(), 1u);
  const auto link = bytes_of("alice");
  // The skipped chunk used no sequence number: link_seq 0 then 1.
  auto o0 = open_av_chunk((*first)[0].chunk, key_a, link, 0, dek);
  auto o1 = open_av_chunk((*second)[0].chunk, key_a, link, 1, dek);
  ASSERT_TRUE(o0);
  ASSERT_TRUE(o1);
  EXPECT_EQ(std::string(o1->data(), o1->data() + o1->size()), "chunk2");
  EXPECT_EQ((*second)[0].chunk.chunk_seq, 2u);
  EXPECT_EQ((*second)[0].chunk.codec_id, 9);
  EXPECT_EQ((*second)[0].chunk.epoch, 4u);

  auto not_sub = relay.set_policy(stream, "bob", ReceiverLayerPolicy{});
  ASSERT_FALSE(not_sub);
  EXPECT_EQ(not_sub.error().to_string(), "subscriber bob not subscribed to stream " + stream.debug_string());
  EXPECT_FALSE(relay.unsubscribe(stream, "bob"));
  ASSERT_TRUE(relay.unsubscribe(stream, "alice"));
  EXPECT_EQ(relay.forward(stream, chunk_of(3, {0, 0, 0})).error().kind(), realtime_av_relay::RelayError::Kind::NoRoster);
}

TEST(RealtimeAvRelay, RefusesATransitKeyGivenTwiceForOneSubscriber) {
  RelayNode relay(nullptr, {});
  const StreamId s1{filled(1)};
  const StreamId s2{filled(2)};
  const auto key = filled(0x42);
  ASSERT_TRUE(relay.subscribe(s1, "alice", key, ReceiverLayerPolicy{{9, 9, 9}}));
  // The same key for another stream, or again for this one after re-subscribing, would repeat
  // (key, nonce) since link_seq restarts at 0 and the nonce does not cover the stream.
  auto other_stream = relay.subscribe(s2, "alice", key, ReceiverLayerPolicy{{9, 9, 9}});
  ASSERT_FALSE(other_stream);
  EXPECT_EQ(other_stream.error().kind(), realtime_av_relay::RelayError::Kind::TransitKeyReused);
  ASSERT_TRUE(relay.unsubscribe(s1, "alice"));
  EXPECT_FALSE(relay.subscribe(s1, "alice", key, ReceiverLayerPolicy{{9, 9, 9}}));
  // A fresh key restarts the sequence; another subscriber may use any key of its own.
  ASSERT_TRUE(relay.subscribe(s1, "alice", filled(0x43), ReceiverLayerPolicy{{9, 9, 9}}));
  ASSERT_TRUE(relay.subscribe(s1, "bob", key, ReceiverLayerPolicy{{9, 9, 9}}));
}

}  // namespace
}  // namespace dadur_edge::transport::realtime_av
