#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "dadezaver-core/src/crypto/hashes.hpp"
#include "dadezaver-core/src/packet.hpp"
#include "dadezaver-core/src/resource/hashmap.hpp"
#include "dadezaver-core/src/resource/incoming.hpp"
#include "dadezaver-core/src/resource/msgpack.hpp"
#include "dadezaver-core/src/resource/outgoing.hpp"
#include "dadezaver-core/tests/link_fixture.hpp"
#include "dadezaver-core/tests/test_util.hpp"

namespace {

using namespace dadezaver_core;
using namespace dadezaver_core::resource;
using dadezaver_core::testutil::payload_of;
using dadur_base::Bytes;
using incoming::IncomingResource;
using incoming::ReceivePartResult;
using outgoing::OutgoingResource;
using packet::PacketContext;

constexpr std::uint64_t NO_LIMIT = std::numeric_limits<std::uint64_t>::max();

Bytes pseudo_random(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

Bytes decrypt_on(const link::Link& l, dadur_base::ByteView token) {
  Bytes out(token.size());
  auto n = l.decrypt(token, out);
  EXPECT_TRUE(n);
  out.resize(n ? *n : 0);
  return out;
}

struct Loss {
  std::size_t drop_every = 0;       // drop every n-th part packet
  std::size_t duplicate_every = 0;  // send every n-th part packet twice
  bool reverse = false;             // deliver each batch in reverse order
};

struct Outcome {
  bool completed = false;
  bool sender_complete = false;
  incoming::Assembled assembled;
  std::size_t hmu_count = 0;
  std::size_t exhausted_requests = 0;
  std::size_t timeouts = 0;
};

// Carries one resource from the initiator to the responder, packet by packet, through the
// links' own encryption, losing, repeating and reordering parts as asked.
Outcome transfer(testutil::LinkPair& p, const Bytes& data, std::optional<Bytes> metadata, bool compress, Loss loss) {
  traits::DeterministicRandom rng(0x42);
  std::uint64_t now = 1000;
  Outcome res;
  auto out = OutgoingResource::create(p.initiator, data,
                                      metadata ? std::optional<dadur_base::ByteView>(*metadata) : std::nullopt,
                                      compress, rng, now);
  EXPECT_TRUE(out);
  if (!out) return res;
  auto adv_pkt = *p.initiator.build_data_packet_with_context(out->advertisement,
                                                             static_cast<std::uint8_t>(PacketContext::ResourceAdv), rng);
  auto adv = ResourceAdvertisement::unpack(decrypt_on(p.responder, payload_of(adv_pkt)));
  EXPECT_TRUE(adv);
  auto started = IncomingResource::from_advertisement(*adv, p.responder.mtu - 36, now, NO_LIMIT);
  EXPECT_TRUE(started);
  auto in = std::move(started->first);
  std::optional<Bytes> request = std::move(started->second);
  std::size_t part_counter = 0;
  for (int round = 0; round < 5000 && !res.completed; ++round) {
    now += 10;
    if (!request) {
      // Nothing to send: wait for the receiver's time-out.
      auto deadline = in.next_deadline(p.responder.rtt_ms());
      EXPECT_TRUE(deadline);
      if (!deadline) break;
      now = std::max(now, *deadline);
      auto polled = in.poll(now, p.responder.rtt_ms());
      if (polled.kind == incoming::IncomingPoll::Kind::Failed) break;
      if (polled.kind == incoming::IncomingPoll::Kind::Request) {
        ++res.timeouts;
        request = std::move(polled.request);
      }
      continue;
    }
    if ((*request)[0] == 0xFF) ++res.exhausted_requests;
    auto req_pkt = *p.responder.build_data_packet_with_context(*request,
                                                               static_cast<std::uint8_t>(PacketContext::ResourceReq), rng);
    request.reset();
    auto answer = out->handle_request(decrypt_on(p.initiator, payload_of(req_pkt)), p.initiator, rng, now);
    EXPECT_TRUE(answer);
    if (!answer) break;
    std::vector<Bytes> batch;
    for (auto& pkt : *answer) {
      auto parsed = *packet::Packet::unpack(pkt);
      if (parsed.context == PacketContext::Resource) {
        ++part_counter;
        if (loss.drop_every && part_counter % loss.drop_every == 0) continue;
        if (loss.duplicate_every && part_counter % loss.duplicate_every == 0) batch.push_back(pkt);
      }
      batch.push_back(pkt);
    }
    if (loss.reverse) std::reverse(batch.begin(), batch.end());
    for (auto& pkt : batch) {
      auto parsed = *packet::Packet::unpack(pkt);
      if (parsed.context == PacketContext::ResourceHmu) {
        ++res.hmu_count;
        auto r = in.handle_hashmap_update(decrypt_on(p.responder, parsed.data.as_slice()));
        EXPECT_TRUE(r);
        if (r && !request) request = std::move(*r);
        continue;
      }
      auto r = in.receive_part(parsed.data.as_slice(), now);
      if (r.result == ReceivePartResult::Request) request = std::move(r.request);
      if (r.result == ReceivePartResult::AllReceived) {
        auto assembled = in.assemble(p.responder);
        EXPECT_TRUE(assembled);
        if (!assembled) return res;
        res.assembled = std::move(*assembled);
        auto proof = *in.build_proof();
        auto proof_pkt = *p.responder.build_proof_packet_with_context(
            proof, static_cast<std::uint8_t>(PacketContext::ResourcePrf));
        EXPECT_EQ(proof_pkt[0], 0x2F);
        res.sender_complete = out->handle_proof(payload_of(proof_pkt)).has_value();
        res.completed = true;
        break;
      }
    }
  }
  return res;
}

TEST(Resource, EndToEndOverLinkedLinks) {
  struct Case {
    const char* name;
    std::size_t parts;
    Loss loss;
    bool compress;
    bool metadata;
  };
  const Case cases[] = {
      {"300 parts clean", 300, {}, false, false},
      {"300 parts lossy", 300, {7, 5, true}, false, true},
      {"2000 parts lossy", 2000, {11, 3, true}, false, false},
      {"compressed with metadata", 300, {13, 0, false}, true, true},
  };
  for (const auto& c : cases) {
    auto p = testutil::establish_links();
    const std::size_t part_size = p.initiator.mtu - 36;
    Bytes data = c.compress ? Bytes(c.parts * part_size * 4, 0) : pseudo_random(c.parts * part_size - 200, 7);
    if (c.compress) {
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i / 97) % 251);
    }
    std::optional<Bytes> meta;
    if (c.metadata) meta = dadur_base::to_bytes("{\"name\":\"file.bin\"}");
    auto r = transfer(p, data, meta, c.compress, c.loss);
    ASSERT_TRUE(r.completed) << c.name;
    EXPECT_TRUE(r.sender_complete) << c.name;
    EXPECT_EQ(r.assembled.data, data) << c.name;
    EXPECT_EQ(r.assembled.metadata, meta) << c.name;
    if (!c.compress) {
      EXPECT_GT(r.hmu_count, 0u) << c.name << ": the 74 advertised map hashes run out";
      EXPECT_GT(r.exhausted_requests, 0u) << c.name;
    }
    if (c.loss.drop_every && !c.compress) {
      EXPECT_GT(r.timeouts, 0u) << c.name << ": lost parts are asked for again";
    }
  }
}

struct Built {
  testutil::LinkPair pair;
  OutgoingResource out;
  ResourceAdvertisement adv;
};

Built build(std::size_t bytes, bool metadata = false) {
  auto p = testutil::establish_links();
  traits::DeterministicRandom rng(3);
  Bytes data = pseudo_random(bytes, 11);
  Bytes meta = {1, 2, 3};
  auto out = *OutgoingResource::create(p.initiator, data,
                                       metadata ? std::optional<dadur_base::ByteView>(meta) : std::nullopt, false, rng,
                                       1000);
  auto adv = out.advertisement_record();
  return Built{std::move(p), std::move(out), std::move(adv)};
}

TEST(Resource, OutgoingRequestsAndSegments) {
  auto b = build(300 * 464 - 100);
  ASSERT_EQ(b.out.part_count, 300u);
  traits::DeterministicRandom rng(1);
  auto& out = b.out;
  Bytes hash(out.resource_hash.begin(), out.resource_hash.end());
  auto req = [&](bool exhausted, std::optional<std::size_t> last, std::vector<std::size_t> wanted) {
    Bytes r = {static_cast<std::uint8_t>(exhausted ? 0xFF : 0x00)};
    if (exhausted) {
      if (last) {
        for (auto v : out.hashmap[*last]) r.push_back(v);
      } else {
        const Bytes unknown = {0xDE, 0xAD, 0xBE, 0xEF};
        for (auto v : unknown) r.push_back(v);
      }
    }
    r.insert(r.end(), hash.begin(), hash.end());
    for (auto w : wanted) r.insert(r.end(), out.hashmap[w].begin(), out.hashmap[w].end());
    return r;
  };
  EXPECT_EQ(out.handle_request(Bytes(32), b.pair.initiator, rng, 1).error(), ResourceError::InvalidRequest);
  auto short_ex = req(true, 0, {});
  short_ex.pop_back();
  EXPECT_EQ(out.handle_request(short_ex, b.pair.initiator, rng, 1).error(), ResourceError::InvalidRequest);
  auto bare = out.handle_request(req(false, {}, {}), b.pair.initiator, rng, 1);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->empty());
  EXPECT_EQ(out.state, ResourceState::Transferring);

  auto hmu_segment = [&](const Bytes& pkt) {
    auto plain = decrypt_on(b.pair.responder, payload_of(pkt));
    std::size_t cur = 33;
    auto seg = msgpack::read_msgpack_uint(plain, cur);
    auto bin = msgpack::read_msgpack_bin(plain, cur);
    return std::pair<std::uint64_t, std::size_t>{*seg, bin->size()};
  };
  auto r1 = out.handle_request(req(true, 73, {}), b.pair.initiator, rng, 2);
  ASSERT_TRUE(r1);
  ASSERT_EQ(r1->size(), 1u);
  EXPECT_EQ(out.search_start, 0u);
  EXPECT_EQ(hmu_segment(r1->back()), (std::pair<std::uint64_t, std::size_t>{1, 296}));
  auto r2 = out.handle_request(req(true, 147, {}), b.pair.initiator, rng, 3);
  EXPECT_EQ(out.search_start, 72u);
  EXPECT_EQ(hmu_segment(r2->back()).first, 2u);
  // A last map hash outside the span: E = min(length, search_start + 224) = 296 → segment 4
  // holds entries 296-299.
  auto r3 = out.handle_request(req(true, std::nullopt, {}), b.pair.initiator, rng, 4);
  EXPECT_EQ(hmu_segment(r3->back()), (std::pair<std::uint64_t, std::size_t>{4, 16}));
  // From search_start 0 the same request gives E = 224: segment 3, entries 222-295.
  out.search_start = 0;
  auto r3b = out.handle_request(req(true, std::nullopt, {}), b.pair.initiator, rng, 4);
  EXPECT_EQ(hmu_segment(r3b->back()), (std::pair<std::uint64_t, std::size_t>{3, 296}));
  EXPECT_EQ(out.search_start, 224u - 76u);
  // Wanted hashes beyond the search span get no part.
  out.search_start = 0;
  auto r4 = out.handle_request(req(false, {}, {10, 224, 250}), b.pair.initiator, rng, 5);
  EXPECT_EQ(r4->size(), 1u);
  // Repeated parts count again.
  out.sent_parts = 0;
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(out.handle_request(req(false, {}, {0}), b.pair.initiator, rng, 6));
  EXPECT_EQ(out.state, ResourceState::AwaitingProof);
  // A link that is no longer active cannot carry parts.
  b.pair.initiator.state = link::LinkState::Stale;
  EXPECT_EQ(out.handle_request(req(false, {}, {1}), b.pair.initiator, rng, 7).error(), ResourceError::LinkNotActive);
}

TEST(Resource, OutgoingTimeoutsAndProofs) {
  auto b = build(2000);
  auto& out = b.out;
  const std::uint64_t rtt = 100;
  EXPECT_EQ(*out.next_deadline(rtt), 1000u + 600 + 1000);
  std::uint64_t now = 1000;
  for (int i = 1; i <= 3; ++i) {
    now += 1599;
    EXPECT_EQ(out.poll(now, rtt).kind, outgoing::OutgoingPoll::Kind::Idle);
    now += 1;
    auto r = out.poll(now, rtt);
    EXPECT_EQ(r.kind, outgoing::OutgoingPoll::Kind::ResendAdvertisement) << i;
    EXPECT_EQ(r.payload, out.advertisement);
  }
  now += 1600;
  EXPECT_EQ(out.poll(now, rtt).kind, outgoing::OutgoingPoll::Kind::Failed);
  EXPECT_EQ(out.handle_proof(Bytes(64)).error(), ResourceError::Cancelled);

  auto c = build(2000);
  Bytes proof(c.out.resource_hash.begin(), c.out.resource_hash.end());
  proof.insert(proof.end(), c.out.expected_proof.begin(), c.out.expected_proof.end());
  auto long_proof = proof;
  long_proof.push_back(0);
  EXPECT_EQ(c.out.handle_proof(long_proof).error(), ResourceError::InvalidProof);
  EXPECT_EQ(c.out.state, ResourceState::Advertised);
  EXPECT_TRUE(c.out.handle_proof(proof));
  EXPECT_EQ(c.out.state, ResourceState::Complete);
  EXPECT_FALSE(c.out.next_deadline(rtt));

  auto d = build(2000);
  d.out.state = ResourceState::AwaitingProof;
  now = 1000;
  for (int i = 1; i <= 16; ++i) {
    now += 20'000;
    auto r = d.out.poll(now, rtt);
    if (i <= 15) {
      ASSERT_EQ(r.kind, outgoing::OutgoingPoll::Kind::QueryProof) << i;
      EXPECT_EQ(r.payload, proof.empty() ? Bytes{} : r.payload);
      EXPECT_EQ(r.payload.size(), 64u);
    } else {
      EXPECT_EQ(r.kind, outgoing::OutgoingPoll::Kind::Failed);
    }
  }
}

TEST(Resource, IncomingWindowRateAndRequests) {
  auto b = build(300 * 464 - 100);
  const auto& out = b.out;
  auto started = IncomingResource::from_advertisement(b.adv, 464, 1000, NO_LIMIT);
  ASSERT_TRUE(started);
  auto& in = started->first;
  EXPECT_EQ(started->second.size(), 33u + 16u);
  EXPECT_EQ(in.hashmap_height, 74u);
  // With window 4 from height 0, index 8 is outside the search and index 7 inside.
  EXPECT_EQ(in.receive_part(out.parts[8], 1010).result, ReceivePartResult::NotMatched);
  EXPECT_EQ(in.receive_part(out.parts[7], 1010).result, ReceivePartResult::Stored);
  EXPECT_EQ(in.receive_part(out.parts[7], 1010).result, ReceivePartResult::NotMatched);
  EXPECT_EQ(in.parts_received(), 1u);
  // Advertised refusals.
  auto adv = b.adv;
  adv.transfer_size = 10;
  EXPECT_EQ(IncomingResource::from_advertisement(b.adv, 464, 0, 1000).error(), ResourceError::ResourceTooLarge);
  adv = b.adv;
  adv.part_count = 301;
  EXPECT_EQ(IncomingResource::from_advertisement(adv, 464, 0, NO_LIMIT).error(), ResourceError::InvalidAdvertisement);
  adv.part_count = 299;
  EXPECT_TRUE(IncomingResource::from_advertisement(adv, 464, 0, NO_LIMIT));

  struct RateCase { std::uint64_t rate; std::uint64_t window_before; std::uint64_t want_max; std::uint64_t want_window; };
  for (auto c : {RateCase{50'000, 6, 10, 6}, RateCase{50'001, 6, 75, 6}, RateCase{999, 6, 4, 4},
                 RateCase{14'999, 12, 10, 10}}) {
    auto s = IncomingResource::from_advertisement(b.adv, 464, 0, NO_LIMIT);
    auto& r = s->first;
    r.window = c.window_before;
    r.window_max = 10;
    r.outstanding = 1;
    r.request_sent_at.reset();
    r.rate = c.rate;
    auto res = r.receive_part(out.parts[0], 5);
    EXPECT_NE(res.result, ReceivePartResult::NotMatched);
    EXPECT_EQ(r.window_max, c.want_max) << c.rate;
    EXPECT_EQ(r.window, c.want_window) << c.rate;
  }
  // Window growth at 20,000 bytes per second: 5 after 8 completed windows, 6 after 9 more.
  auto s = IncomingResource::from_advertisement(b.adv, 464, 0, NO_LIMIT);
  auto& g = s->first;
  g.rate = 20'000;
  std::size_t next = 0;
  for (int w = 1; w <= 17; ++w) {
    g.outstanding = 1;
    g.request_sent_at.reset();
    ASSERT_NE(g.receive_part(out.parts[next++], 10).result, ReceivePartResult::NotMatched);
    g.consecutive_height = next;
    if (w == 8 || w == 16) {
      EXPECT_EQ(g.window, 5u) << w;
    }
  }
  EXPECT_EQ(g.window, 6u);
}

TEST(Resource, IncomingHashmapUpdatesAndTimeouts) {
  auto b = build(300 * 464 - 100);
  auto s = IncomingResource::from_advertisement(b.adv, 464, 1000, NO_LIMIT);
  auto& in = s->first;
  Bytes hmu(in.resource_hash.begin(), in.resource_hash.end());
  hmu.push_back(0x92);
  msgpack::write_uint(hmu, 3);
  Bytes hashes;
  for (std::size_t k = 222; k < 300; ++k) hashes.insert(hashes.end(), b.out.hashmap[k].begin(), b.out.hashmap[k].end());
  msgpack::write_bin(hmu, hashes);
  ASSERT_TRUE(in.handle_hashmap_update(hmu));
  EXPECT_EQ(in.hashmap_height, 74u + 78u) << "78 hashes from slot 222 on, the last 4 past part_count dropped";
  EXPECT_TRUE(in.handle_hashmap_update(hmu));
  EXPECT_EQ(in.hashmap_height, 152u) << "overwriting filled slots does not count";
  Bytes bad = hmu;
  bad[32] = 0x93;
  EXPECT_EQ(in.handle_hashmap_update(bad).error(), ResourceError::InvalidHashmap);
  Bytes huge_segment(in.resource_hash.begin(), in.resource_hash.end());
  huge_segment.push_back(0x92);
  msgpack::write_uint(huge_segment, std::numeric_limits<std::uint64_t>::max());
  msgpack::write_bin(huge_segment, Bytes(8, 1));
  EXPECT_TRUE(in.handle_hashmap_update(huge_segment));
  EXPECT_EQ(in.hashmap_height, 152u);

  // Time-outs: re-requests 1 to 15, failure at the 16th.
  std::uint64_t now = 1000;
  for (int i = 1; i <= 16; ++i) {
    now = *in.next_deadline(100);
    auto r = in.poll(now, 100);
    if (i <= 15) {
      EXPECT_EQ(r.kind, incoming::IncomingPoll::Kind::Request) << i;
    } else {
      EXPECT_EQ(r.kind, incoming::IncomingPoll::Kind::Failed);
    }
  }
  EXPECT_EQ(in.handle_hashmap_update(hmu).error(), ResourceError::Cancelled);
  EXPECT_EQ(in.receive_part(b.out.parts[0], now).result, ReceivePartResult::NotMatched);
  EXPECT_FALSE(in.next_deadline(100));

  // An advertisement of 0 parts never completes.
  auto adv = b.adv;
  adv.part_count = 0;
  auto z = IncomingResource::from_advertisement(adv, 464, 0, NO_LIMIT);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->second.size(), 33u);
  EXPECT_EQ(z->first.progress(), 1.0f);
}

TEST(Resource, AssemblyChecks) {
  auto run_to_assembling = [](Built& b) {
    auto s = IncomingResource::from_advertisement(b.adv, 464, 0, NO_LIMIT);
    auto in = std::move(s->first);
    in.hashmap.clear();
    for (std::size_t k = 0; k < b.out.hashmap.size(); ++k) in.hashmap[k] = b.out.hashmap[k];
    in.hashmap_height = b.out.hashmap.size();
    for (std::size_t k = 0; k < b.out.parts.size(); ++k) {
      in.consecutive_height = k;
      in.outstanding = 1;
      in.receive_part(b.out.parts[k], 1);
    }
    EXPECT_EQ(in.state, ResourceState::Assembling);
    return in;
  };
  auto b = build(3000, true);
  EXPECT_EQ(run_to_assembling(b).assemble(b.pair.responder)->metadata, (Bytes{1, 2, 3}));

  auto flipped = build(3000);
  flipped.out.parts[2][5] ^= 1;
  // The flipped part no longer matches its map hash; the map is rebuilt so it is taken.
  auto in2 = IncomingResource::from_advertisement(flipped.adv, 464, 0, NO_LIMIT)->first;
  for (std::size_t k = 0; k < flipped.out.parts.size(); ++k) {
    in2.hashmap[k] = hashmap::map_hash(flipped.out.parts[k], in2.random_hash);
    in2.outstanding = 1;
    in2.consecutive_height = k;
    in2.receive_part(flipped.out.parts[k], 1);
  }
  ASSERT_EQ(in2.state, ResourceState::Assembling);
  EXPECT_EQ(in2.assemble(flipped.pair.responder).error(), ResourceError::CryptoError);
  EXPECT_EQ(in2.state, ResourceState::Assembling);

  auto wrong = build(3000);
  auto in3 = run_to_assembling(wrong);
  in3.random_hash[0] ^= 1;
  EXPECT_EQ(in3.assemble(wrong.pair.responder).error(), ResourceError::HashMismatch);
  EXPECT_EQ(in3.state, ResourceState::Corrupt);
  EXPECT_EQ(in3.build_proof().error(), ResourceError::InvalidRequest);

  auto seg2 = build(3000, true);
  seg2.adv.segment_index = 2;
  auto in4 = run_to_assembling(seg2);
  auto a4 = in4.assemble(seg2.pair.responder);
  ASSERT_TRUE(a4);
  EXPECT_FALSE(a4->metadata);
  EXPECT_EQ(Bytes(a4->data.begin(), a4->data.begin() + 6), (Bytes{0, 0, 3, 1, 2, 3}));
  EXPECT_EQ(in4.assemble(seg2.pair.responder).error(), ResourceError::InvalidRequest);
}

// The sender decides what is declared; the receiver must hold only what actually arrives.
TEST(Resource, DeclaredSizesDoNotDecideAllocations) {
  auto b = build(3000);
  auto adv = b.adv;
  adv.part_count = 4'294'967'295u;
  adv.transfer_size = 1ull << 62;
  adv.data_size = 1ull << 62;
  EXPECT_EQ(IncomingResource::from_advertisement(adv, 0, 0, NO_LIMIT).error(), ResourceError::InvalidAdvertisement);
  auto s = IncomingResource::from_advertisement(adv, 464, 0, NO_LIMIT);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->first.parts.empty());
  EXPECT_EQ(s->first.hashmap.size(), b.adv.hashmap.size() / 4);
  EXPECT_LT(s->first.progress(), 1e-6f);

  // Parts beyond the advertised transfer size are refused however they match.
  auto small = b.adv;
  auto t = IncomingResource::from_advertisement(small, 464, 0, NO_LIMIT);
  auto& in = t->first;
  in.transfer_size = 500;
  in.window = 20;
  EXPECT_EQ(in.receive_part(b.out.parts[0], 1).result, ReceivePartResult::Stored);
  EXPECT_EQ(in.receive_part(b.out.parts[1], 1).result, ReceivePartResult::NotMatched);
  EXPECT_EQ(in.stored_bytes(), 464u);
  EXPECT_LE(in.stored_bytes(), in.transfer_size);
}

}  // namespace
