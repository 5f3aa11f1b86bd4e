// Bad input on live links: truncated and forged packets of every kind the link layer reads,
// decompression bombs, and advertisements whose sizes would decide allocations.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>

#include "dadezaver-core/src/node/link_management/link_management.hpp"
#include "dadezaver-core/src/resource/compression.hpp"
#include "dadezaver-core/tests/link_mesh.hpp"

namespace dadezaver_core::testutil {
namespace {

using namespace node::event;
using node::link_management::ResourceStrategy;
using node::request::RequestPolicy;
using packet::PacketContext;
using resource::ResourceError;

constexpr InterfaceId IA = 1, IB = 7;

bool is(const dadur_base::Bytes& f, packet::PacketType t, PacketContext c) {
  auto p = packet::Packet::unpack(f);
  return p && p->packet_type == t && p->context == c;
}

struct Pair {
  LinkMesh m;
  int a = 0, b = 0;
  LinkMesh::Served served;
  link::LinkId id;
  Pair(std::uint64_t max_resource = node::DEFAULT_MAX_INCOMING_RESOURCE_SIZE) {
    a = m.add_node();
    b = m.add_node(false, max_resource);
    m.wire(a, IA, b, IB);
    served = m.serve(b);
    m[b].register_request_handler("/ok", RequestPolicy::allow_all(), served.hash);
  }
  void open() {
    id = m.open_link(a, b, served);
    m[b].links.at(id).resource_strategy = static_cast<std::uint8_t>(ResourceStrategy::AcceptAll);
    m.clear_events();
  }
  dadur_base::Bytes from_a(dadur_base::ByteView plain, PacketContext ctx) {
    auto rng = system_random();
    return *m[a].link(id)->build_data_packet_with_context(plain, static_cast<std::uint8_t>(ctx), rng);
  }
  // Every strict prefix of the frame, handed to node n.
  void truncations(int n, const dadur_base::Bytes& frame) {
    for (std::size_t len = 0; len < frame.size(); ++len)
      m.inject(n, n == a ? IA : IB, dadur_base::ByteView(frame).first(len));
  }
  bool request_works() {
    const auto before = m.all<RequestReceived>(b).size();
    auto s = m[a].send_request(id, "/ok", std::nullopt, std::nullopt);
    if (!s) return false;
    m.take(a, std::move(s->output));
    return m.all<RequestReceived>(b).size() == before + 1;
  }
};

TEST(LinkBadInput, TruncationsOfLinkPacketsAreDropped) {
  Pair p;
  // RTT packet: held back, its truncations offered to the responder in Handshake.
  std::optional<dadur_base::Bytes> rtt;
  p.m.hook = [&](int from, int, dadur_base::Bytes& f) {
    if (from == p.a && !rtt && is(f, packet::PacketType::Data, PacketContext::Lrrtt)) {
      rtt = f;
      return false;
    }
    return true;
  };
  p.open();
  ASSERT_TRUE(rtt);
  p.truncations(p.b, *rtt);
  EXPECT_EQ(p.m[p.b].link(p.id)->state, link::LinkState::Handshake);
  p.m.inject(p.b, IB, *rtt);
  EXPECT_EQ(p.m[p.b].link(p.id)->state, link::LinkState::Active);
  p.m.hook = nullptr;

  auto rng = system_random();
  const auto close = *p.m[p.a].link(p.id)->build_close_packet(rng);
  p.truncations(p.b, close);
  auto req_plain = node::request::encode_request(1.0, node::request::path_hash("/ok"), std::nullopt);
  p.truncations(p.b, p.from_a(req_plain, PacketContext::Request));
  // An advertisement and a part of a real transfer.
  std::optional<dadur_base::Bytes> adv, part;
  p.m.hook = [&](int from, int, dadur_base::Bytes& f) {
    if (from != p.a) return true;
    if (!adv && is(f, packet::PacketType::Data, PacketContext::ResourceAdv)) {
      adv = f;
      return false;
    }
    if (!part && is(f, packet::PacketType::Data, PacketContext::Resource)) {
      part = f;
      return false;
    }
    return true;
  };
  auto data = dadur_base::Bytes(5'000, 0x5C);
  auto sent = p.m[p.a].send_resource(p.id, data, std::nullopt, false);
  ASSERT_TRUE(sent);
  p.m.take(p.a, std::move(sent->output));
  ASSERT_TRUE(adv);
  p.truncations(p.b, *adv);
  EXPECT_EQ(p.m[p.b].link(p.id)->incoming_resource, nullptr);
  p.m.inject(p.b, IB, *adv);
  ASSERT_TRUE(part);
  p.truncations(p.b, *part);
  p.m.hook = nullptr;
  p.m.inject(p.b, IB, *part);
  p.m.advance(1);

  for (int n : {p.a, p.b})
    for (const auto& c : p.m.all<LinkClosed>(n)) ADD_FAILURE() << "node " << n << " closed, reason " << link::to_string(c.reason);
  EXPECT_TRUE(p.m.all<RequestReceived>(p.b).empty());
  auto done = p.m.last<ResourceCompleted>(p.b);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->data, data);
  EXPECT_TRUE(p.request_works());
}

TEST(LinkBadInput, TruncatedOrForgedLinkProofClosesWithInvalidProof) {
  for (bool forge : {false, true}) {
    Pair p;
    std::optional<dadur_base::Bytes> proof;
    p.m.hook = [&](int from, int, dadur_base::Bytes& f) {
      if (from == p.b && is(f, packet::PacketType::Proof, PacketContext::Lrproof)) {
        proof = f;
        return false;
      }
      return true;
    };
    auto c = p.m[p.a].connect(p.served.hash, p.served.signing_key);
    p.m.take(p.a, std::move(c.output));
    p.m.take(p.b, *p.m[p.b].accept_link(c.link_id));
    ASSERT_TRUE(proof);
    auto bad = *proof;
    if (forge) {
      bad[30] ^= 0x01;  // inside the signature
    } else {
      bad.resize(19 + 60);
    }
    p.m.inject(p.a, IA, bad);
    auto closed = p.m.last<LinkClosed>(p.a);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, link::LinkCloseReason::InvalidProof);
    EXPECT_EQ(closed->link_id, c.link_id);
    EXPECT_TRUE(p.m[p.a].links.empty());
  }
}

// A compressed body declared small that inflates far past its declared size ends as
// DecompressionFailed, and the receiver never holds the inflated data.
TEST(LinkBadInput, Bzip2BombEndsAsDecompressionFailed) {
  Pair p;
  p.open();
  const dadur_base::Bytes zeros(20 << 20, 0);
  auto rng = system_random();
  auto res = resource::outgoing::OutgoingResource::create(*p.m[p.a].link(p.id), zeros, std::nullopt, true, rng,
                                                         p.m.clock.now_ms());
  ASSERT_TRUE(res);
  ASSERT_TRUE(res->flags.compressed);
  res->data_size = 1'000;  // declared: 1,000 bytes
  res->advertisement = res->advertisement_record().pack();
  const auto adv = res->advertisement;
  p.m[p.a].links.at(p.id).set_outgoing_resource(std::move(*res));
  p.m.inject(p.b, IB, p.from_a(adv, PacketContext::ResourceAdv));
  p.m.advance(1);
  auto failed = p.m.last<ResourceFailed>(p.b);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, ResourceError::DecompressionFailed);
  EXPECT_TRUE(p.m.all<ResourceCompleted>(p.b).empty());
  EXPECT_TRUE(p.request_works());
}

std::uint64_t address_space_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// Advertisements with sizes of 2^40 and 2^32 - 1 parts, taken in by a node without a size
// limit, under an address-space limit: nothing may be allocated by what they declare.
TEST(LinkBadInput, HugeAdvertisementsAllocateNothingTheyDeclare) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Pair p(UINT64_MAX);
        p.open();
        for (int n : {p.a, p.b}) p.m[n].links.at(p.id).stale_time_s = 1'000'000;  // idle for minutes
        auto rng = system_random();
        auto res = resource::outgoing::OutgoingResource::create(*p.m[p.a].link(p.id), dadur_base::Bytes(3000, 1),
                                                               std::nullopt, false, rng, p.m.clock.now_ms());
        auto base = res->advertisement_record();
        rlimit lim{};
        lim.rlim_cur = lim.rlim_max = address_space_bytes() + (256u << 20);
        if (setrlimit(RLIMIT_AS, &lim) != 0) std::exit(3);
        int started = 0;
        for (auto [t, d, n] : std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>>{
                 {1ull << 40, 1ull << 40, 5}, {1ull << 41, 1000, 0xFFFFFFFFu}, {1ull << 41, 1ull << 40, 0xFFFFFFFFu}}) {
          auto adv = base;
          adv.transfer_size = t;
          adv.data_size = d;
          adv.part_count = n;
          p.m.inject(p.b, IB, p.from_a(adv.pack(), PacketContext::ResourceAdv));
          started += p.m[p.b].link(p.id)->incoming_resource != nullptr;
          // Parts and hashmap updates keep arriving for it; the transfer then times out.
          p.m.inject(p.b, IB, p.from_a(dadur_base::Bytes(60, 2), PacketContext::ResourceHmu));
          p.m.advance(600'000);
          if (auto* l = p.m[p.b].links.count(p.id) ? &p.m[p.b].links.at(p.id) : nullptr) l->clear_incoming_resource();
          else std::exit(5);
        }
        std::exit(started == 3 ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
}

// Malformed requests on a live link: dropped without an event, and the link keeps serving.
TEST(LinkBadInput, MalformedRequestsOnLiveLink) {
  Pair p;
  p.open();
  const auto ph = node::request::path_hash("/ok");
  auto with_hash = [](dadur_base::ByteView hash, dadur_base::ByteView tail) {
    dadur_base::Bytes out{0x93, 0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0, 0xc4, static_cast<std::uint8_t>(hash.size())};
    out.insert(out.end(), hash.begin(), hash.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  const dadur_base::Bytes nil{0xc0};
  const dadur_base::Bytes str32{0xdb, 0, 0, 0, 1, 'x'};
  const dadur_base::Bytes ext{0xd5, 0x01, 0xaa, 0xbb};
  const dadur_base::Bytes map16{0xde, 0x00, 0x00};
  for (const auto& plain : std::vector<dadur_base::Bytes>{
           with_hash(dadur_base::ByteView(ph).first(15), nil), with_hash(dadur_base::Bytes(17, 1), nil),
           with_hash(ph, str32), with_hash(ph, ext), with_hash(ph, map16), with_hash(ph, {}),
           dadur_base::Bytes{0x92, 0xc0, 0xc0}, dadur_base::Bytes{}}) {
    p.m.inject(p.b, IB, p.from_a(plain, PacketContext::Request));
  }
  EXPECT_TRUE(p.m.all<RequestReceived>(p.b).empty());
  EXPECT_EQ(p.m[p.b].link(p.id)->state, link::LinkState::Active);
  EXPECT_TRUE(p.request_works());
}

}  // namespace
}  // namespace dadezaver_core::testutil
