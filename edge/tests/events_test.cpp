#include "edge/events.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dadur_edge::events {
namespace {

using dadur_base::async::broadcast::RecvError;

NetworkEvent numbered(int i) {
  return NetworkEvent::path(NetworkEventKind::PathDiscovered, {static_cast<std::uint8_t>(i)},
                            static_cast<std::uint32_t>(i), std::nullopt, std::nullopt, Severity::Info,
                            "path " + std::to_string(i));
}

// A subscriber that reads nothing while six events go out on a bus of capacity 4 learns that
// it missed 2, then reads the remaining four in order.
TEST(EventBusTest, LaggingSubscriberMissesTwoThenReadsFourInOrder) {
  EventBus bus(4);
  auto slow = bus.subscribe_path_events();
  auto all = bus.subscribe_all();
  auto keeping_up = bus.subscribe_path_events();
  std::vector<std::string> kept;
  for (int i = 0; i < 6; ++i) {
    bus.emit_path(numbered(i));
    kept.push_back(keeping_up.try_recv().value().message);
  }
  auto first = slow.try_recv();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), (RecvError{RecvError::Kind::Lagged, 2}));
  for (int i = 2; i < 6; ++i) {
    auto e = slow.try_recv();
    ASSERT_TRUE(e) << i;
    EXPECT_EQ(e->message, "path " + std::to_string(i));
    EXPECT_EQ(e->hops, std::optional<std::uint32_t>(i));
  }
  EXPECT_EQ(slow.try_recv().error().kind, RecvError::Kind::Empty);
  EXPECT_EQ(all.try_recv().error(), (RecvError{RecvError::Kind::Lagged, 2}));
  // The subscriber that read as it went missed nothing.
  EXPECT_EQ(kept, (std::vector<std::string>{"path 0", "path 1", "path 2", "path 3", "path 4", "path 5"}));
}

// Each emit goes to its own channel and to `all`, and to no other channel; a subscriber on
// both gets the event twice; with nobody subscribed the event is dropped without error.
TEST(EventBusTest, ChannelsCarryTheirOwnEventsAndAll) {
  auto bus = std::make_unique<EventBus>(16);
  bus->emit_link(numbered(99));  // nobody listens: dropped
  struct Channel {
    std::string name;
    std::function<EventReceiver()> subscribe;
    std::function<void(const NetworkEvent&)> emit;
  };
  const std::vector<Channel> channels = {
      {"announces", [&] { return bus->subscribe_announces(); }, [&](const NetworkEvent& e) { bus->emit_announce(e); }},
      {"links", [&] { return bus->subscribe_link_events(); }, [&](const NetworkEvent& e) { bus->emit_link(e); }},
      {"interfaces", [&] { return bus->subscribe_interface_events(); },
       [&](const NetworkEvent& e) { bus->emit_interface(e); }},
      {"paths", [&] { return bus->subscribe_path_events(); }, [&](const NetworkEvent& e) { bus->emit_path(e); }},
      {"resources", [&] { return bus->subscribe_resource_events(); },
       [&](const NetworkEvent& e) { bus->emit_resource(e); }},
  };
  std::vector<EventReceiver> receivers;
  for (const auto& c : channels) receivers.push_back(c.subscribe());
  auto all = bus->subscribe_all();
  for (std::size_t i = 0; i < channels.size(); ++i) {
    channels[i].emit(numbered(static_cast<int>(i)));
    for (std::size_t j = 0; j < channels.size(); ++j) {
      auto got = receivers[j].try_recv();
      if (i == j) {
        ASSERT_TRUE(got) << channels[i].name;
        EXPECT_EQ(got->message, "path " + std::to_string(i));
      } else {
        EXPECT_FALSE(got) << channels[i].name << " reached " << channels[j].name;
      }
    }
    EXPECT_EQ(all.try_recv().value().message, "path " + std::to_string(i));
    EXPECT_FALSE(all.try_recv());
  }
  // A consumer mutating its copy does not change what another consumer reads.
  auto paths = bus->subscribe_path_events();
  auto all2 = bus->subscribe_all();
  bus->emit_path(numbered(7));
  auto mine = paths.try_recv().value();
  mine.destination_hash->at(0) = 0xFF;
  EXPECT_EQ(all2.try_recv().value().destination_hash, std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{7}));
  // The bus dropped: subscribers drain what is left, then learn the channel is closed.
  bus->emit_path(numbered(8));
  bus.reset();
  EXPECT_EQ(paths.try_recv().value().message, "path 8");
  EXPECT_EQ(paths.try_recv().error().kind, RecvError::Kind::Closed);
}

TEST(NetworkEventTest, ConstructorsSetOnlyTheirFields) {
  auto a = NetworkEvent::announce(std::nullopt, {1, 2}, {'{'}, Severity::Warning, "dropped");
  EXPECT_EQ(a.kind, NetworkEventKind::AnnounceReceived);
  EXPECT_EQ(a.transport_id, std::optional<std::string>("dadezaver-native"));
  EXPECT_FALSE(a.peer_key_id);
  EXPECT_EQ(a.identity_hash, std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(a.app_data, std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'{'}));
  EXPECT_FALSE(a.destination_hash || a.hops || a.link_id || a.resource_kind || a.unit || a.measurement ||
               a.aspect || a.rssi_dbm || a.snr_db || a.lagged_count);

  for (auto kind : {NetworkEventKind::TransportUp, NetworkEventKind::TransportDown, NetworkEventKind::KeyRotated}) {
    auto i = NetworkEvent::interface(kind, "dadezaver-native", "up");
    EXPECT_EQ(i.kind, kind);
    EXPECT_EQ(i.severity, Severity::Info);
    EXPECT_EQ(i.transport_id, std::optional<std::string>("dadezaver-native"));
    EXPECT_FALSE(i.peer_key_id || i.identity_hash || i.app_data || i.link_id);
  }

  auto t = NetworkEvent::trust_short_circuited("sender-1", 0.25, 0.5);
  EXPECT_EQ(t.kind, NetworkEventKind::TrustShortCircuited);
  EXPECT_EQ(t.severity, Severity::Warning);
  EXPECT_EQ(t.message, "trust short-circuit: sender scored 0.25 below threshold 0.5");
  EXPECT_EQ(t.peer_key_id, std::optional<std::string>("sender-1"));
  EXPECT_EQ(t.resource_kind, std::optional<std::string>("trust_short_circuit"));
  EXPECT_EQ(t.unit, std::optional<std::string>("ratio"));
  EXPECT_EQ(t.measurement, std::optional<double>(0.25));
  EXPECT_FALSE(t.transport_id);
  EXPECT_EQ(NetworkEvent::trust_short_circuited("s", 1.0, 0.1).message,
            "trust short-circuit: sender scored 1 below threshold 0.1");

  auto r = NetworkEvent::resource("disk", "bytes", Severity::Error, 1.5, "full");
  EXPECT_EQ(r.kind, NetworkEventKind::ResourcePressure);
  EXPECT_FALSE(r.transport_id || r.peer_key_id);

  const auto before = std::chrono::system_clock::now();
  auto p = NetworkEvent::path(NetworkEventKind::PathLost, {9}, 3, "http", "peer", Severity::Warning, "lost");
  EXPECT_GE(p.at, before);
  EXPECT_EQ(p.transport_id, std::optional<std::string>("http"));

  // Text forms.
  const std::vector<std::string> names = {"AnnounceReceived", "AnnounceSent", "PathDiscovered", "PathLost",
                                          "LinkEstablished", "LinkDropped", "TransportUp", "TransportDown",
                                          "KeyRotated", "SignatureFailure", "PolicyBlock", "ResourcePressure",
                                          "TrustShortCircuited", "Lagged"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(to_string(static_cast<NetworkEventKind>(i)), names[i]);
  EXPECT_EQ(to_string(Severity::Info), "info");
  EXPECT_EQ(to_string(Severity::Warning), "warning");
  EXPECT_EQ(to_string(Severity::Error), "error");
}

}  // namespace
}  // namespace dadur_edge::events
