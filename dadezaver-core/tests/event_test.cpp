#include <gtest/gtest.h>

#include <string>

#include "dadezaver-core/src/node/event.hpp"

namespace {

using namespace dadezaver_core::node::event;

DestinationHash dh(std::uint8_t v) {
  DestinationHash h;
  h.bytes.fill(v);
  return h;
}

LinkId lid(std::uint8_t v) {
  LinkId l;
  l.bytes.fill(v);
  return l;
}

TEST(NodeEvent, DebugTexts) {
  const std::string d01 = "DestinationHash(01010101010101010101010101010101)";
  const std::string l0a = "LinkId(0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a)";
  Bytes16 sixteen{};
  sixteen[0] = 255;
  struct Case { NodeEvent event; std::string text; };
  const Case cases[] = {
      {InterfaceDown{3}, "InterfaceDown(3)"},
      {ControlPlaneOverflow{5}, "ControlPlaneOverflow { dropped_count: 5 }"},
      {PathFound{dh(1), 2, 0}, "PathFound { destination_hash: " + d01 + ", hops: 2, interface_index: 0 }"},
      {DeliveryFailed{sixteen, DeliveryError::Timeout},
       "DeliveryFailed { packet_hash: [255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], error: Timeout }"},
      {DeliveryFailed{sixteen, DeliveryError::LinkFailed},
       "DeliveryFailed { packet_hash: [255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], error: LinkFailed }"},
      {LinkClosed{lid(10), LinkCloseReason::PeerClosed, true, dh(1)},
       "LinkClosed { link_id: " + l0a + ", reason: PeerClosed, is_initiator: true, destination_hash: " + d01 + " }"},
      {ResourceFailed{lid(10), {}, dadezaver_core::resource::ResourceError::Timeout, false},
       "ResourceFailed { link_id: " + l0a + ", resource_hash: [" + [] {
         std::string s;
         for (int i = 0; i < 32; ++i) s += i ? ", 0" : "0";
         return s;
       }() + "], error: Timeout, is_sender: false }"},
      {MessageReceived{lid(10), 7, 65535, {1, 2}},
       "MessageReceived { link_id: " + l0a + ", msgtype: 7, sequence: 65535, data: [1, 2] }"},
      {LinkDataReceived{lid(10), {}}, "LinkDataReceived { link_id: " + l0a + ", data: [] }"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug(c.event), c.text);

  ResourceCompleted done{lid(1), {}, {9}, std::nullopt, true, 1, 1};
  auto text = debug(done);
  EXPECT_NE(text.find("metadata: None"), std::string::npos) << text;
  done.metadata = dadur_base::Bytes{4, 5};
  EXPECT_NE(debug(done).find("metadata: Some([4, 5])"), std::string::npos);

  RequestReceived req{lid(1), {}, "a\"b\n", {}, {}, 1700000000.0};
  text = debug(req);
  EXPECT_NE(text.find("path: \"a\\\"b\\n\""), std::string::npos) << text;
  EXPECT_NE(text.find("requested_at: 1700000000.0 }"), std::string::npos) << text;

  ResourceProgress prog{lid(1), {}, 0.1f, 10, 20, false};
  EXPECT_NE(debug(prog).find("progress: 0.1, "), std::string::npos) << debug(prog);
  prog.progress = 1.0f;
  EXPECT_NE(debug(prog).find("progress: 1.0, "), std::string::npos);

  LinkRequest lr{lid(1), dh(2), {}};
  lr.peer_keys.x25519_public[0] = 1;
  EXPECT_NE(debug(lr).find("peer_keys: PeerKeys { x25519_public: [1, 0,"), std::string::npos) << debug(lr);
}

TEST(NodeEvent, FloatsReadBack) {
  struct Case { double v; const char* text; };
  for (auto c : {Case{0.0, "0.0"}, Case{1.0, "1.0"}, Case{0.1, "0.1"}, Case{1e21, "1e21"}, Case{1e-7, "1e-7"}, Case{1.5e-7, "1.5e-7"}, Case{0.0001, "0.0001"}, Case{1e15, "1000000000000000.0"}, Case{123.456, "123.456"}, Case{-2.5, "-2.5"},
                 Case{1.0 / 3.0, "0.3333333333333333"}}) {
    EXPECT_EQ(debug_float(c.v), c.text);
  }
  EXPECT_EQ(debug_float(0.1f), "0.1");
  EXPECT_EQ(std::variant_size_v<NodeEvent>, 29u);
  EXPECT_EQ(NodeEvent(ControlPlaneOverflow{1}).index(), 28u);
  EXPECT_EQ(NodeEvent(ResourceFailed{}).index(), 23u);
}

}  // namespace
