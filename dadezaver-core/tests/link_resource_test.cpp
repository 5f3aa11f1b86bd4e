// Resource transfers between node engines: large and compressible data, parts corrupted or lost
// in transit, links torn down mid-transfer, the acceptance strategies and the proof cache.
#include <gtest/gtest.h>

#include "dadezaver-core/src/crypto/hashes.hpp"
#include "dadezaver-core/src/node/link_management/link_management.hpp"
#include "dadezaver-core/tests/link_mesh.hpp"

namespace dadezaver_core::testutil {
namespace {

using namespace node::event;
using node::link_management::ResourceStrategy;
using packet::PacketContext;
using resource::ResourceError;

constexpr InterfaceId IA = 1, IB = 7;

struct Pair {
  LinkMesh m;
  int a = 0, b = 0;
  LinkMesh::Served served;
  link::LinkId id;
  explicit Pair(ResourceStrategy strategy = ResourceStrategy::AcceptAll, bool udp = false) : m(udp) {
    a = m.add_node();
    b = m.add_node();
    m.wire(a, IA, b, IB);
    served = m.serve(b);
    id = m.open_link(a, b, served);
    m[b].links.at(id).resource_strategy = static_cast<std::uint8_t>(strategy);
    m.clear_events();
  }
};

dadur_base::Bytes random_bytes(std::size_t n) {
  dadur_base::Bytes out(n);
  auto rng = system_random();
  rng.fill(out);
  return out;
}

dadur_base::Bytes compressible(std::size_t n) {
  dadur_base::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>("mesh resource "[i % 14] + (i / 4096) % 3);
  return out;
}

std::optional<packet::Packet> parse(const dadur_base::Bytes& f) {
  auto p = packet::Packet::unpack(f);
  if (!p) return std::nullopt;
  return *p;
}

void expect_delivered(Pair& p, const dadur_base::Bytes& data, const std::array<std::uint8_t, 32>& hash) {
  auto got = p.m.last<ResourceCompleted>(p.b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->resource_hash, hash);
  EXPECT_EQ(crypto::hashes::sha256(got->data), crypto::hashes::sha256(data));
  EXPECT_FALSE(got->is_sender);
  auto done = p.m.last<ResourceCompleted>(p.a);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->is_sender);
  EXPECT_TRUE(done->data.empty());
  EXPECT_FALSE(done->metadata.has_value());
  EXPECT_EQ(p.m[p.a].link(p.id)->outgoing_resource, nullptr);
  EXPECT_EQ(p.m[p.b].link(p.id)->incoming_resource, nullptr);
}

TEST(LinkResource, EightMebibytesBothKinds) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressible" : "incompressible");
    Pair p;
    const auto data = compress ? compressible(8 << 20) : random_bytes(8 << 20);
    auto sent = p.m[p.a].send_resource(p.id, data, std::nullopt, compress);
    ASSERT_TRUE(sent);
    p.m.take(p.a, std::move(sent->output));
    p.m.advance(1);
    expect_delivered(p, data, sent->resource_hash);
    EXPECT_FALSE(p.m.all<ResourceProgress>(p.b).empty());
    EXPECT_FALSE(p.m.all<ResourceProgress>(p.a).empty());
    EXPECT_TRUE(p.m.all<ResourceFailed>(p.a).empty());
  }
}

// The wire flips a byte of one part and drops others: they are asked for again and the data
// arrives intact.
TEST(LinkResource, CorruptedAndDroppedPartsAreAskedAgain) {
  Pair p;
  const auto data = random_bytes(300'000);
  int parts_seen = 0;
  p.m.hook = [&](int from, int, dadur_base::Bytes& f) {
    if (from != p.a) return true;
    auto pk = parse(f);
    if (!pk || pk->context != PacketContext::Resource) return true;
    ++parts_seen;
    if (parts_seen == 5) f[f.size() / 2] ^= 0x40;  // corrupted
    return parts_seen % 37 != 0;                     // every 37th lost
  };
  auto sent = p.m[p.a].send_resource(p.id, data, dadur_base::Bytes{'m'}, false);
  ASSERT_TRUE(sent);
  p.m.take(p.a, std::move(sent->output));
  for (int i = 0; i < 200 && !p.m.last<ResourceCompleted>(p.a); ++i) p.m.advance(1'000);
  expect_delivered(p, data, sent->resource_hash);
  EXPECT_EQ(p.m.last<ResourceCompleted>(p.b)->metadata, std::optional<dadur_base::Bytes>(dadur_base::Bytes{'m'}));
  EXPECT_GT(parts_seen, 300'000 / 464);
}

enum class Teardown { CloseBySender, CloseByReceiver, PeerLinkClose, LostInterface };

TEST(LinkResource, LinkTornDownMidTransfer) {
  for (auto how : {Teardown::CloseBySender, Teardown::CloseByReceiver, Teardown::PeerLinkClose, Teardown::LostInterface}) {
    SCOPED_TRACE(static_cast<int>(how));
    Pair p;
    const auto data = random_bytes(200'000);
    int parts = 0;
    bool cut = false;
    p.m.hook = [&](int from, int, dadur_base::Bytes& f) {
      if (cut) return false;
      auto pk = parse(f);
      if (from == p.a && pk && pk->context == PacketContext::Resource && ++parts == 40) cut = true;
      return !cut;
    };
    auto sent = p.m[p.a].send_resource(p.id, data, std::nullopt, false);
    ASSERT_TRUE(sent);
    p.m.take(p.a, std::move(sent->output));
    ASSERT_TRUE(cut);
    ASSERT_TRUE(p.m[p.b].link(p.id)->incoming_resource);
    cut = how == Teardown::LostInterface;  // the wire stays dead only for a lost interface
    switch (how) {
      case Teardown::CloseBySender: p.m.take(p.a, p.m[p.a].close_link(p.id)); break;
      case Teardown::CloseByReceiver: p.m.take(p.b, p.m[p.b].close_link(p.id)); break;
      case Teardown::PeerLinkClose: {
        auto rng = system_random();
        auto close = p.m[p.b].link(p.id)->build_close_packet(rng);
        p.m.inject(p.a, IA, *close);
        p.m.take(p.b, p.m[p.b].close_link(p.id));
        break;
      }
      case Teardown::LostInterface: break;
    }
    p.m.advance(how == Teardown::LostInterface ? 400'000 : 1'000);
    for (int n : {p.a, p.b}) {
      EXPECT_TRUE(p.m.last<LinkClosed>(n)) << n;
      EXPECT_TRUE(p.m.all<ResourceCompleted>(n).empty()) << n;
      EXPECT_TRUE(p.m[n].links.empty()) << n;
      EXPECT_FALSE(p.m[n].transport.local_destinations.contains(p.id.bytes)) << n;
      EXPECT_TRUE(p.m[n].pending_requests.empty());
      EXPECT_EQ(p.m[n].receipts.len(), 0u);
    }
    // Nothing of the link is left to time: the deadlines are the transport's own.
    p.m.clear_events();
    p.m.advance(600'000);
    EXPECT_TRUE(p.m.events[p.a].empty());
    EXPECT_TRUE(p.m.events[p.b].empty());
  }
}

TEST(LinkResource, StrategiesAndSendRefusals) {
  {
    Pair p(ResourceStrategy::AcceptNone);
    auto sent = p.m[p.a].send_resource(p.id, random_bytes(1000), std::nullopt, false);
    ASSERT_TRUE(sent);
    EXPECT_EQ(p.m[p.a].send_resource(p.id, random_bytes(10), std::nullopt, false).error(),
              ResourceError::TransferInProgress);
    p.m.take(p.a, std::move(sent->output));
    EXPECT_TRUE(p.m.events[p.b].empty());
    EXPECT_EQ(p.m[p.b].link(p.id)->incoming_resource, nullptr);
  }
  {
    Pair p(ResourceStrategy::AcceptByApplication);
    auto sent = p.m[p.a].send_resource(p.id, random_bytes(5000), std::nullopt, false);
    ASSERT_TRUE(sent);
    p.m.take(p.a, std::move(sent->output));
    auto adv = p.m.last<ResourceAdvertised>(p.b);
    ASSERT_TRUE(adv);
    EXPECT_EQ(adv->resource_hash, sent->resource_hash);
    EXPECT_EQ(adv->data_size, 5000u);
    EXPECT_EQ(adv->transfer_size, 5000u + 4 - (5004 % 16) + 64);
    EXPECT_TRUE(p.m[p.b].link(p.id)->pending_resource_adv);
  }
  {
    Pair p;
    EXPECT_EQ(p.m[p.a].send_resource(link::LinkId{}, random_bytes(10), std::nullopt, false).error(),
              ResourceError::InvalidRequest);
    // Metadata that does not fit its three-byte length is refused before anything changes.
    const dadur_base::Bytes big_meta(1u << 24, 0);
    EXPECT_EQ(p.m[p.a].send_resource(p.id, random_bytes(10), big_meta, false).error(), ResourceError::InvalidRequest);
    EXPECT_EQ(p.m[p.a].link(p.id)->outgoing_resource, nullptr);
    // A link without room for a part.
    p.m[p.a].links.at(p.id).mtu = 36;
    EXPECT_EQ(p.m[p.a].send_resource(p.id, random_bytes(10), std::nullopt, false).error(), ResourceError::InvalidRequest);
    p.m[p.a].links.at(p.id).mtu = 500;
    p.m[p.a].links.at(p.id).state = link::LinkState::Stale;
    EXPECT_EQ(p.m[p.a].send_resource(p.id, random_bytes(10), std::nullopt, false).error(), ResourceError::LinkNotActive);
  }
}

// Advertisements over the size limit, by transfer or by data size, are refused before any
// receive state exists; the link's pending requests still restart.
TEST(LinkResource, SizeLimitCoversTransferAndDataSize) {
  Pair p;
  p.m[p.b].max_incoming_resource_size = 100'000;
  auto ok = p.m[p.a].send_resource(p.id, random_bytes(1'000), std::nullopt, false);
  ASSERT_TRUE(ok);
  // Advertise by hand: t small, d large (a small transfer that would inflate).
  auto adv = p.m[p.a].link(p.id)->outgoing_resource->advertisement_record();
  p.m[p.a].links.at(p.id).clear_outgoing_resource();
  for (auto [t, d] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{adv.transfer_size, 1ull << 40},
                                                                          {1ull << 40, adv.data_size}}) {
    auto a2 = adv;
    a2.transfer_size = t;
    a2.data_size = d;
    p.m[p.b].pending_requests[{}] = node::request::PendingRequest{p.id, {}, 0, 1'000'000};
    auto rng = system_random();
    auto frame = p.m[p.a].link(p.id)->build_data_packet_with_context(
        a2.pack(), static_cast<std::uint8_t>(PacketContext::ResourceAdv), rng);
    p.m.inject(p.b, IB, *frame);
    EXPECT_EQ(p.m[p.b].link(p.id)->incoming_resource, nullptr);
    EXPECT_EQ(p.m[p.b].pending_requests.at({}).sent_at_ms, p.m.clock.now_ms());
    p.m[p.b].pending_requests.clear();
  }
  EXPECT_TRUE(p.m.all<ResourceTransferStarted>(p.b).empty());
}

// The receiver keeps the proofs of its 16 most recent resources on a link; older ones go.
TEST(LinkResource, ProofCacheKeepsSixteenMostRecent) {
  Pair p;
  std::vector<dadur_base::Bytes> proofs;
  p.m.hook = [&](int from, int, dadur_base::Bytes& f) {
    auto pk = parse(f);
    if (from == p.b && pk && pk->packet_type == packet::PacketType::Proof && pk->context == PacketContext::ResourcePrf)
      proofs.push_back(f);
    return true;
  };
  for (int i = 0; i < 20; ++i) {
    auto sent = p.m[p.a].send_resource(p.id, random_bytes(100), std::nullopt, false);
    ASSERT_TRUE(sent) << i;
    p.m.take(p.a, std::move(sent->output));
  }
  ASSERT_EQ(proofs.size(), 20u);
  const auto& cache = p.m[p.b].link(p.id)->cached_resource_proofs;
  EXPECT_EQ(cache.size(), 16u);
  EXPECT_FALSE(cache.contains(packet::packet_hash(proofs[3])));
  EXPECT_TRUE(cache.contains(packet::packet_hash(proofs[4])));
  // A cache request for a recent proof gets the identical packet back.
  auto h = packet::packet_hash(proofs[19]);
  auto req = p.m[p.a].link(p.id)->build_raw_data_packet(h, static_cast<std::uint8_t>(PacketContext::CacheRequest));
  ASSERT_TRUE(req);
  proofs.clear();
  p.m.inject(p.b, IB, *req);
  ASSERT_EQ(proofs.size(), 1u);
  EXPECT_EQ(packet::packet_hash(proofs[0]), h);
}

TEST(LinkResource, ForgedProofEndsTransferAndCancelsEmptyTheirSide) {
  Pair p(ResourceStrategy::AcceptNone);
  auto sent = p.m[p.a].send_resource(p.id, random_bytes(2000), std::nullopt, false);
  ASSERT_TRUE(sent);
  p.m.take(p.a, std::move(sent->output));
  std::array<std::uint8_t, 64> forged{};
  std::copy(sent->resource_hash.begin(), sent->resource_hash.end(), forged.begin());
  auto proof = p.m[p.b].link(p.id)->build_proof_packet_with_context(forged, static_cast<std::uint8_t>(PacketContext::ResourcePrf));
  p.m.inject(p.a, IA, *proof);
  auto failed = p.m.last<ResourceFailed>(p.a);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, ResourceError::InvalidProof);
  EXPECT_TRUE(failed->is_sender);
  EXPECT_EQ(p.m[p.a].link(p.id)->outgoing_resource, nullptr);

  // The receiver cancels: the sender's side empties, the receiver's is untouched.
  auto again = p.m[p.a].send_resource(p.id, random_bytes(2000), std::nullopt, false);
  ASSERT_TRUE(again);
  p.m.take(p.a, std::move(again->output));
  auto rcl = p.m[p.b].link(p.id)->build_raw_data_packet({}, static_cast<std::uint8_t>(PacketContext::ResourceRcl));
  p.m.inject(p.a, IA, *rcl);
  auto cancelled = p.m.last<ResourceFailed>(p.a);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->error, ResourceError::Cancelled);
  EXPECT_EQ(cancelled->resource_hash, again->resource_hash);
}

// A responder whose interface holds fewer bytes than the default link MTU keeps its limit and
// signals it in the proof; the initiator takes the same value, so both ends cut resources into
// parts of one size and no frame either side sends exceeds the responder's limit.
TEST(LinkResource, BothEndsKeepTheResponderLimit) {
  for (const std::uint32_t limit : {300u, 400u, 499u, 500u, 1064u}) {
    SCOPED_TRACE(limit);
    LinkMesh m;
    const int a = m.add_node(), b = m.add_node();
    m.wire(a, IA, b, IB, 8192, limit);
    std::size_t largest = 0;
    m.hook = [&](int, int, dadur_base::Bytes& f) {
      largest = std::max(largest, f.size());
      return true;
    };
    auto served = m.serve(b);
    auto ann = m[b].announce_destination(served.hash, std::nullopt);
    ASSERT_TRUE(ann);
    m.take(b, std::move(*ann));
    m.advance(10'000);
    auto conn = m[a].connect(served.hash, served.signing_key);
    ASSERT_TRUE(conn.sent_on_path);
    m.take(a, std::move(conn.output));
    auto req = m.last<LinkRequest>(b);
    ASSERT_TRUE(req);
    m.take(b, *m[b].accept_link(req->link_id));
    ASSERT_TRUE(m.last<LinkEstablished>(a));
    ASSERT_TRUE(m.last<LinkEstablished>(b));
    EXPECT_EQ(m[b].link(conn.link_id)->mtu, limit);
    EXPECT_EQ(m[a].link(conn.link_id)->mtu, limit);
    for (int n : {a, b}) m[n].links.at(conn.link_id).resource_strategy = static_cast<std::uint8_t>(ResourceStrategy::AcceptAll);

    for (const std::size_t size : {1'000u, 2'000u}) {
      for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
        SCOPED_TRACE(std::to_string(size) + (from == a ? " from the initiator" : " from the responder"));
        m.clear_events();
        const auto data = random_bytes(size);
        auto sent = m[from].send_resource(conn.link_id, data, std::nullopt, false);
        ASSERT_TRUE(sent);
        m.take(from, std::move(sent->output));
        for (int i = 0; i < 30 && !m.last<ResourceCompleted>(from); ++i) m.advance(500);
        EXPECT_TRUE(m.all<ResourceFailed>(to).empty());
        auto got = m.last<ResourceCompleted>(to);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->resource_hash, sent->resource_hash);
        EXPECT_EQ(got->data, data);
        ASSERT_TRUE(m.last<ResourceCompleted>(from));
      }
    }
    EXPECT_LE(largest, limit);
  }
}

}  // namespace
}  // namespace dadezaver_core::testutil
