// Links across a transport node: A - B - C with B forwarding, in memory and over UDP; the link
// MTU is clamped in transit by B's hardware MTU, and traffic and resources cross B.
#include <gtest/gtest.h>

#include "dadezaver-core/src/crypto/hashes.hpp"
#include "dadezaver-core/src/node/request.hpp"
#include "dadezaver-core/tests/link_mesh.hpp"

namespace dadezaver_core::testutil {
namespace {

using namespace node::event;

TEST(LinkRelay, LinkThroughTransportNodeWithClampedMtu) {
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "udp" : "memory");
    LinkMesh m(udp);
    const int a = m.add_node(), b = m.add_node(true), c = m.add_node();
    m.wire(a, 1, b, 1, 8192, 8192);
    m.wire(b, 2, c, 1, 1064, 8192);
    auto served = m.serve(c);
    m[c].register_request_handler("/relay", node::request::RequestPolicy::allow_all(), served.hash);
    auto ann = m[c].announce_destination(served.hash, std::nullopt);
    ASSERT_TRUE(ann);
    m.take(c, std::move(*ann));
    m.advance(10'000);
    const auto* path = m[a].storage().get_path(served.hash.bytes);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->hops, 2);

    auto conn = m[a].connect(served.hash, served.signing_key);
    EXPECT_TRUE(conn.sent_on_path);
    m.take(a, std::move(conn.output));
    auto req = m.last<LinkRequest>(c);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->link_id, conn.link_id);
    m.take(c, *m[c].accept_link(req->link_id));
    ASSERT_TRUE(m.last<LinkEstablished>(a));
    ASSERT_TRUE(m.last<LinkEstablished>(c));
    EXPECT_TRUE(m[b].links.empty());  // B only forwards
    EXPECT_EQ(m[c].link(conn.link_id)->mtu, 1064u);
    EXPECT_EQ(m[a].link(conn.link_id)->mtu, 1064u);
    EXPECT_EQ(m[a].link(conn.link_id)->hops, 2);

    auto sent = m[a].send_request(conn.link_id, "/relay", std::nullopt, std::nullopt);
    ASSERT_TRUE(sent);
    m.take(a, std::move(sent->output));
    auto got = m.last<RequestReceived>(c);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->request_id, sent->request_id);

    m[c].links.at(conn.link_id).resource_strategy = 1;
    dadur_base::Bytes data(udp ? 40'000 : 400'000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7919 >> 3);
    auto res = m[a].send_resource(conn.link_id, data, std::nullopt, false);
    ASSERT_TRUE(res);
    m.take(a, std::move(res->output));
    for (int i = 0; i < 60 && !m.last<ResourceCompleted>(a); ++i) m.advance(500);
    auto done = m.last<ResourceCompleted>(c);
    ASSERT_TRUE(done);
    EXPECT_EQ(crypto::hashes::sha256(done->data), crypto::hashes::sha256(data));
    EXPECT_TRUE(m.last<ResourceCompleted>(a));

    m.take(a, m[a].close_link(conn.link_id));
    auto closed = m.last<LinkClosed>(c);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, link::LinkCloseReason::PeerClosed);
  }
}

}  // namespace
}  // namespace dadezaver_core::testutil
