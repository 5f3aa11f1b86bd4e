// A link with a peer written in Python from the wire layout (python3-msgpack, hashlib, bz2 and
// pyca/cryptography), over UDP on 127.0.0.1: establishment, identification, requests both
// ways, plain data with its proof and one resource each way.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>

#include "base/src/hex.hpp"
#include "dadezaver-core/src/crypto/hashes.hpp"
#include "dadezaver-core/tests/link_mesh.hpp"
#include "testing/src/child_process.hpp"
#include "testing/src/testing.hpp"

namespace dadezaver_core::testutil {
namespace {

using namespace node::event;
using node::request::RequestPolicy;

std::string hx(dadur_base::ByteView b) { return dadur_base::hex::encode(b); }

TEST(LinkPythonPeer, FullConversationOverUdp) {
  traits::ManualClock clock(1'000);
  node::NodeCoreBuilder builder;
  builder.identity(fresh_identity());
  auto engine = builder.build(system_random(), clock, memory_storage::MemoryStorage{});
  auto dest_id = fresh_identity();
  const auto dest_ed = dest_id.ed25519_public();
  auto d = destination::Destination::create(std::move(dest_id), destination::Direction::In,
                                            packet::DestinationType::Single, "pypeer", {"link"});
  d->set_accepts_links(true);
  d->proof_strategy = destination::ProofStrategy::ProveAll;
  const auto dest_hash = d->hash;
  engine.register_destination(std::move(*d));
  engine.register_request_handler("/py", RequestPolicy::allow_all(), dest_hash);

  dadur_testing::mesh::UdpInterface udp(1);
  dadur_testing::ChildProcess py({dadur_testing::system_python(),
                                  (dadur_testing::source_dir() / "dadezaver-core" / "tests" / "link_peer.py").string(),
                                  std::to_string(udp.port()), dest_hash.to_string(), hx(dest_ed)});

  std::vector<NodeEvent> events;
  auto dispatch = [&](transport::TickOutput out) {
    for (auto& a : out.actions) {
      if (auto* s = std::get_if<transport::Action::SendPacket>(&a.value)) udp.try_send_prioritized(s->data, true);
      if (auto* b = std::get_if<transport::Action::Broadcast>(&a.value)) udp.try_send_prioritized(b->data, false);
    }
    for (auto& e : out.events) events.push_back(std::move(e));
  };
  const auto resource_data = [] {
    dadur_base::Bytes b;
    for (int i = 0; i < 12'000; ++i) b.push_back(static_cast<std::uint8_t>("engine resource "[i % 16]));
    return b;
  }();
  std::optional<link::LinkId> link_id;
  std::optional<std::array<std::uint8_t, 16>> engine_request;
  bool asked = false, sent_resource = false;
  const auto start = std::chrono::steady_clock::now();
  while (!py.finished() && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    clock.set(1'000 + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - start)
                                                     .count()));
    if (auto frame = udp.receive(10)) dispatch(engine.handle_packet(1, *frame));
    if (auto dl = engine.next_deadline(); dl && *dl <= clock.now_ms()) dispatch(engine.handle_timeout());
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (auto* lr = std::get_if<LinkRequest>(&events[i]); lr && !link_id) {
        link_id = lr->link_id;
        auto acc = engine.accept_link(lr->link_id);
        ASSERT_TRUE(acc);
        dispatch(std::move(*acc));
      }
    }
    if (link_id && !asked && !events.empty() && std::ranges::any_of(events, [](const NodeEvent& e) {
          return std::holds_alternative<LinkDataReceived>(e);
        })) {
      asked = true;
      const dadur_base::Bytes data{0x92, 0x01, 0xa1, 'z'};  // [1, "z"]
      auto sent = engine.send_request(*link_id, "/peer", data, std::nullopt);
      ASSERT_TRUE(sent);
      engine_request = sent->request_id;
      dispatch(std::move(sent->output));
    }
    if (asked && !sent_resource && std::ranges::any_of(events, [](const NodeEvent& e) {
          return std::holds_alternative<ResponseReceived>(e);
        })) {
      sent_resource = true;
      auto r = engine.send_resource(*link_id, resource_data, std::nullopt, true);
      ASSERT_TRUE(r);
      engine.links.at(*link_id).resource_strategy = 1;  // accept the peer's resource
      dispatch(std::move(r->output));
    }
  }
  // Whatever the peer sent last (its close) is taken in too.
  while (auto frame = udp.receive(50)) dispatch(engine.handle_packet(1, *frame));
  const int code = py.wait();
  const std::string text = py.output();
  ASSERT_EQ(code, 0) << text;

  std::map<std::string, std::string> said;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto sp = line.find(' ');
    if (sp != std::string::npos) said[line.substr(0, sp)] = line.substr(sp + 1);
  }
  ASSERT_EQ(said["DONE"], "1") << text;
  ASSERT_TRUE(link_id);
  EXPECT_EQ(said["LINK"], link_id->to_string());

  auto find = [&]<typename E>(std::type_identity<E>) -> std::optional<E> {
    for (const auto& e : events)
      if (const auto* v = std::get_if<E>(&e)) return *v;
    return std::nullopt;
  };
  auto est = find(std::type_identity<LinkEstablished>{});
  ASSERT_TRUE(est);
  EXPECT_FALSE(est->is_initiator);
  auto ident = find(std::type_identity<LinkIdentified>{});
  ASSERT_TRUE(ident);
  EXPECT_EQ(hx(ident->identity_hash), said["IDENTITY"]);
  auto req = find(std::type_identity<RequestReceived>{});
  ASSERT_TRUE(req);
  EXPECT_EQ(hx(req->request_id), said["REQID"]);
  EXPECT_EQ(hx(req->data), said["REQDATA"]);
  EXPECT_EQ(req->path, "/py");
  auto data = find(std::type_identity<LinkDataReceived>{});
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->data.begin(), data->data.end()), "hello engine");
  auto resp = find(std::type_identity<ResponseReceived>{});
  ASSERT_TRUE(resp);
  ASSERT_TRUE(engine_request);
  EXPECT_EQ(hx(resp->request_id), said["RESPID"]);
  EXPECT_EQ(resp->request_id, *engine_request);
  EXPECT_EQ(hx(resp->response_data), said["RESPDATA"]);
  // The peer opened our resource with bz2 and proved it; we completed as sender.
  EXPECT_EQ(said["GOTRESOURCE"], hx(crypto::hashes::sha256(resource_data)) + " 3");
  bool sender_done = false, receiver_done = false;
  for (const auto& e : events) {
    if (const auto* c = std::get_if<ResourceCompleted>(&e)) {
      if (c->is_sender) sender_done = true;
      if (!c->is_sender) {
        receiver_done = true;
        EXPECT_EQ(hx(crypto::hashes::sha256(c->data)), said["SENTRESOURCE"]);
      }
    }
  }
  EXPECT_TRUE(sender_done);
  EXPECT_TRUE(receiver_done);
  auto closed = find(std::type_identity<LinkClosed>{});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, link::LinkCloseReason::PeerClosed);
}

}  // namespace
}  // namespace dadezaver_core::testutil
