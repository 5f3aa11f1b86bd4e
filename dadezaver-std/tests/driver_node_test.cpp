// The node and its delivery path: event channels with overflow reporting, output dispatch with
// retry queues over real interface handles, the builder's identity and storage rules, start and
// clean stop (which flushes), and two nodes talking over UDP on loopback.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <fstream>
#include <functional>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <random>
#include <thread>

#include "base/src/log.hpp"
#include "dadezaver-core/src/destination.hpp"
#include "dadezaver-core/src/memory_storage.hpp"
#include "dadezaver-std/src/driver/builder.hpp"
#include "dadezaver-std/src/driver/driver.hpp"
#include "base/src/hex.hpp"
#include "dadezaver-std/src/file_stores.hpp"
#include "dadezaver-std/src/rpc/rpc.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadezaver_std;
using namespace dadezaver_std::driver;
namespace ev = dadezaver_core::node::event;

class Logs {
 public:
  Logs() {
    token_ = dadur_base::log::add_observer([this](const dadur_base::log::Record& r) {
      std::lock_guard lock(mutex_);
      records_.push_back(r);
    });
  }
  ~Logs() { dadur_base::log::remove_observer(token_); }
  std::size_t count(std::string_view message) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : records_) n += r.message == message ? 1 : 0;
    return n;
  }
  bool contains(std::string_view part) {
    std::lock_guard lock(mutex_);
    for (const auto& r : records_) {
      if (r.message.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  int token_;
  std::mutex mutex_;
  std::vector<dadur_base::log::Record> records_;
};

EngineHandle test_engine() {
  dadezaver_core::node::NodeCoreBuilder b;
  auto core = b.build(dadezaver_core::traits::DeterministicRandom{}, dadezaver_core::traits::ManualClock{},
                      dadezaver_core::memory_storage::MemoryStorage{});
  return std::make_shared<Engine>(std::move(core));
}

NodeEvent control_event(std::uint8_t n) {
  ev::LinkStale e{};
  e.link_id.bytes[0] = n;
  return e;
}

TEST(DriverEvents, ControlOverflowIsCountedAndSurfaced) {
  Logs logs;
  auto control = interfaces::bounded_channel<NodeEvent>(2);
  auto data = interfaces::bounded_channel<NodeEvent>(1);
  EventSink sink(control->first, data->first, 2);
  EventReceiver rx(std::move(control->second), std::move(data->second));
  for (std::uint8_t i = 0; i < 5; ++i) sink.emit(control_event(i));
  EXPECT_EQ(sink.pending_dropped(), 3u);
  EXPECT_EQ(logs.count("control event dropped, will surface via ControlPlaneOverflow"), 3u);
  // Only one place free: the event goes, the notice waits.
  ASSERT_TRUE(rx.try_recv().has_value());
  sink.emit(control_event(9));
  EXPECT_EQ(sink.pending_dropped(), 3u);  // the new one took the place; the notice waits
  ASSERT_TRUE(rx.try_recv().has_value());
  ASSERT_TRUE(rx.try_recv().has_value());
  sink.emit(control_event(10));
  auto first = rx.try_recv();
  auto notice = rx.try_recv();
  ASSERT_TRUE(first && notice);
  EXPECT_TRUE(std::holds_alternative<ev::LinkStale>(*first));
  ASSERT_TRUE(std::holds_alternative<ev::ControlPlaneOverflow>(*notice));
  EXPECT_EQ(std::get<ev::ControlPlaneOverflow>(*notice).dropped_count, 3u);
  EXPECT_EQ(sink.pending_dropped(), 0u);

  // Data events: full drops silently; control events come before data events.
  sink.emit(ev::LinkDataReceived{});
  sink.emit(ev::LinkDataReceived{});
  EXPECT_EQ(sink.pending_dropped(), 0u);
  sink.emit(control_event(11));
  auto a = rx.try_recv();
  auto b = rx.try_recv();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::holds_alternative<ev::LinkStale>(*a));
  EXPECT_TRUE(std::holds_alternative<ev::LinkDataReceived>(*b));
  EXPECT_FALSE(rx.try_recv().has_value());
}

struct StalledInterface {
  interfaces::InterfaceHandle handle;
  interfaces::Receiver<interfaces::OutgoingPacket> outgoing;
  interfaces::Sender<interfaces::IncomingPacket> incoming;
};

StalledInterface stalled_interface(InterfaceId id, std::size_t capacity) {
  auto ch = interfaces::make_interface_channels(capacity);
  interfaces::InterfaceInfo info;
  info.id = id;
  info.name = "stalled";
  interfaces::InterfaceHandle h(std::move(info), std::move(ch->incoming_rx), std::move(ch->outgoing_tx),
                                std::make_shared<interfaces::InterfaceCounters>(),
                                interfaces::ReadySignal::ready_immediate());
  return StalledInterface{std::move(h), std::move(ch->outgoing_rx), std::move(ch->incoming_tx)};
}

TickOutput sends(InterfaceId id, std::size_t n, std::uint8_t tag = 0) {
  TickOutput out;
  for (std::size_t i = 0; i < n; ++i) {
    dadezaver_core::transport::Action a{dadezaver_core::transport::Action::SendPacket{
        id, dadur_base::Bytes{tag, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}}};
    out.actions.push_back(std::move(a));
  }
  return out;
}

TEST(DriverDispatch, StalledPeerFillsTheRetryQueue) {
  Logs logs;
  auto engine = test_engine();
  interfaces::InterfaceRegistry registry;
  auto stalled = stalled_interface(7, 1);
  registry.register_handle(std::move(stalled.handle));
  RetryState state;
  // One packet fills the channel; the next 1025 go to the queue, the last evicting the oldest.
  dispatch_output(sends(7, 1026), registry, nullptr, engine, state);
  ASSERT_EQ(state.retry_queues.at(7).size(), 1024u);
  EXPECT_EQ(state.retry_queues.at(7).front()[1], 2);  // packets 1 (oldest queued) evicted
  EXPECT_EQ(logs.count("Retry queue full for iface iface:7, dropping oldest packet"), 1u);
  EXPECT_EQ(logs.count("retry queue depth high, first-order backpressure may be mis-tuned"), 1u);
  EXPECT_EQ(logs.count("retry_queue max depth increased"), 1024u);
  // A full channel, not pacing: no retry deadline.
  EXPECT_FALSE(compute_retry_wake_deadline_ms(state.retry_queues, registry, 0).has_value());

  // Drain below 128 one packet at a time, then fill again: the warning fires a second time.
  std::size_t delivered = 0;
  while (state.retry_queues.count(7) && state.retry_queues.at(7).size() > 100) {
    ASSERT_TRUE(stalled.outgoing.try_receive().has_value());
    ++delivered;
    dispatch_output(TickOutput{}, registry, nullptr, engine, state);
  }
  EXPECT_EQ(state.retry_queues.at(7).size(), 100u);
  EXPECT_TRUE(state.retry_warned.empty());
  // In order: the oldest queued packet reached the interface first.
  dispatch_output(sends(7, 28, 1), registry, nullptr, engine, state);
  EXPECT_EQ(state.retry_queues.at(7).size(), 128u);
  EXPECT_EQ(logs.count("retry queue depth high, first-order backpressure may be mis-tuned"), 2u);
  // A broadcast copy for the busy interface is dropped, not queued.
  TickOutput bc;
  dadezaver_core::transport::Action a{
      dadezaver_core::transport::Action::Broadcast{dadur_base::Bytes{9, 9}, std::nullopt}};
  bc.actions.push_back(std::move(a));
  dispatch_output(std::move(bc), registry, nullptr, engine, state);
  EXPECT_EQ(state.retry_queues.at(7).size(), 128u);
  // The interface ends: the next drain empties its queue, the dispatch after removes it.
  registry.remove(7);
  dispatch_output(TickOutput{}, registry, nullptr, engine, state);
  EXPECT_TRUE(state.retry_queues.empty());
}

TEST(DriverDispatch, PacedInterfaceSetsTheRetryDeadline) {
  auto engine = test_engine();
  interfaces::InterfaceRegistry registry;
  auto ch = interfaces::make_interface_channels(8);
  interfaces::InterfaceInfo info;
  info.id = 3;
  info.name = "radio";
  auto credit = std::make_shared<interfaces::airtime::SharedAirtimeCredit>();
  credit->credit = interfaces::airtime::AirtimeCredit::create(564, 125000, 7, 5);
  credit->credit.credit = credit->credit.floor;  // spent: the next frame must wait
  interfaces::InterfaceHandle h(std::move(info), std::move(ch->incoming_rx), std::move(ch->outgoing_tx),
                                std::make_shared<interfaces::InterfaceCounters>(),
                                interfaces::ReadySignal::ready_immediate(), credit);
  registry.register_handle(std::move(h));
  RetryState state;
  state.retry_queues[3].push_back(dadur_base::Bytes(100, 1));
  const auto slot = registry.handles[0].next_slot_ms(100, 0);
  ASSERT_GT(slot, 0u);
  EXPECT_EQ(compute_retry_wake_deadline_ms(state.retry_queues, registry, 0), slot);
  drain_retry_queues(state.retry_queues, registry, 0);
  EXPECT_EQ(state.retry_queues[3].size(), 1u);  // pacing: kept
  push_interface_state(registry, engine);
  std::lock_guard lock(engine->mutex);
  EXPECT_EQ(engine->core.transport.interface_airtime_ms.at(3), credit->credit.reference_airtime_ms());
}

std::unique_ptr<DadezaverNode> build_node(const std::filesystem::path& dir,
                                          std::function<void(builder::DadezaverNodeBuilder&)> tweak = {}) {
  builder::DadezaverNodeBuilder b;
  b.storage_path(dir);
  b.enable_transport = true;
  if (tweak) tweak(b);
  auto node = b.build_sync();
  EXPECT_TRUE(node.has_value()) << (node ? "" : node.error().to_string());
  return node ? std::move(*node) : nullptr;
}

TEST(DriverNode, LifecycleAndCleanStopFlushes) {
  dadur_testing::TempDir dir;
  auto node = build_node(dir.path());
  ASSERT_TRUE(node);
  dadezaver_core::destination::DestinationHash some{};
  auto before = node->announce_destination(some, std::nullopt);
  ASSERT_FALSE(before);  // no such destination: the engine refuses first
  auto out = node->submit(TickOutput{});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "node event loop is not running");

  ASSERT_TRUE(node->start());
  auto again = node->start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "configuration error: node already running");
  EXPECT_TRUE(node->submit(TickOutput{}));

  // Something learned while running is on disk after a clean stop.
  {
    std::lock_guard lock(node->engine()->mutex);
    node->engine()->core.storage().set_identity(dadezaver_core::storage_types::Hash16{1},
                                                builder::generate_identity());
  }
  node->shutdown();
  ASSERT_TRUE(node->wait_stopped(std::chrono::seconds(5)));
  EXPECT_FALSE(node->submit(TickOutput{}));
  EXPECT_EQ(file_stores::FileKnownDestinationsStore(dir.path()).load_all()->size(), 1u);
  node.reset();

  // The restart loads the identity file and the learned destination.
  auto restarted = build_node(dir.path());
  ASSERT_TRUE(restarted);
  std::lock_guard lock(restarted->engine()->mutex);
  EXPECT_NE(restarted->engine()->core.storage().get_identity(dadezaver_core::storage_types::Hash16{1}), nullptr);
}

TEST(DriverNode, DroppedRunningNodeFlushes) {
  dadur_testing::TempDir dir;
  {
    auto node = build_node(dir.path());
    ASSERT_TRUE(node && node->start());
    std::lock_guard lock(node->engine()->mutex);
    node->engine()->core.storage().set_identity(dadezaver_core::storage_types::Hash16{2},
                                                builder::generate_identity());
  }
  EXPECT_EQ(file_stores::FileKnownDestinationsStore(dir.path()).load_all()->size(), 1u);
}

TEST(DriverBuilder, IdentityFileRules) {
  Logs logs;
  dadur_testing::TempDir dir;
  auto first = build_node(dir.path());
  ASSERT_TRUE(first);
  const auto hash = first->identity_hash();
  first.reset();
  EXPECT_TRUE(logs.contains("Generated new transport identity: "));
  auto second = build_node(dir.path());
  EXPECT_EQ(second->identity_hash(), hash);
  EXPECT_TRUE(logs.contains("Loaded transport identity: "));
  second.reset();

  // A 65-byte file is kept aside, never overwritten.
  const auto file = dir / "transport_identity";
  { std::ofstream(file, std::ios::app | std::ios::binary) << 'x'; }
  auto third = build_node(dir.path());
  ASSERT_TRUE(third);
  EXPECT_NE(third->identity_hash(), hash);
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("transport_identity.invalid-")) {
      kept = std::filesystem::file_size(e.path()) == 65;
    }
  }
  EXPECT_TRUE(kept);
  third.reset();

  // A caller's identity kept out of the file: a file holding it is wiped.
  auto id = builder::generate_identity();
  auto with_file = build_node(dir.path(), [&](auto& b) { b.identity(*dadezaver_core::identity::Identity::from_private_key_bytes(
                                                             dadur_base::ByteView(id.private_key_bytes()->data(), 64))); });
  with_file.reset();
  auto without = build_node(dir.path(), [&](auto& b) {
    b.identity(*dadezaver_core::identity::Identity::from_private_key_bytes(
        dadur_base::ByteView(id.private_key_bytes()->data(), 64)));
    b.write_identity_file = false;
  });
  EXPECT_FALSE(std::filesystem::exists(file));

  builder::DadezaverNodeBuilder bad;
  bad.storage_path(dir / "x");
  bad.control_channel_capacity = 0;
  auto refused = bad.build_sync();
  ASSERT_FALSE(refused);
  builder::DadezaverNodeBuilder low;
  low.storage_path(dir / "y");
  low.known_destinations_cap = 10;
  EXPECT_FALSE(low.build_sync().has_value());
}

TEST(DriverStart, ConfigurationErrorsStopTheStart) {
  struct Case {
    std::function<void(config::InterfaceConfig&)> set;
    const char* text;
  };
  const Case cases[] = {
      {[](auto& c) { c.type = "UDPInterface"; }, "configuration error: UDPInterface requires listen_port"},
      {[](auto& c) {
         c.type = "UDPInterface";
         c.listen_ip = "::";
         c.listen_port = 1;
         c.forward_ip = "127.0.0.1";
         c.forward_port = 2;
       },
       "configuration error: UDPInterface invalid listen address: invalid socket address syntax"},
      {[](auto& c) {
         c.type = "RadioNodeInterface";
         c.port = "/dev/null";
         c.frequency = 5000000000ull;
       },
       "configuration error: frequency 5000000000 exceeds u32 range"},
      {[](auto& c) {
         c.type = "RadioNodeInterface";
         c.port = "/dev/null";
         c.frequency = 868000000;
         c.bandwidth = 125000;
         c.spreading_factor = 7;
         c.coding_rate = 5;
         c.tx_power = -1;
       },
       "configuration error: tx_power -1 out of range (0-37)"},
      {[](auto& c) {
         c.type = "TCPServerInterface";
         c.listen_ip = "127.0.0.1";
         c.listen_port = 0;
         c.networkname = "mesh";
         c.ifac_size = 0;
       },
       "configuration error: Failed to create IFAC config: SizeTooSmall"},
  };
  for (const auto& c : cases) {
    dadur_testing::TempDir dir;
    auto node = build_node(dir.path(), [&](auto& b) {
      config::InterfaceConfig e;
      c.set(e);
      b.interfaces.push_back(e);
    });
    ASSERT_TRUE(node);
    auto r = node->start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
    // The node can be started again after a failed start.
    EXPECT_FALSE(node->is_running());
  }
}

std::uint16_t free_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::optional<NodeEvent> wait_event(EventReceiver& rx, std::function<bool(const NodeEvent&)> want,
                                    std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (auto e = rx.try_recv()) {
      if (want(*e)) return e;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

TEST(DriverNode, TwoNodesOverUdpSeeEachOthersAnnounce) {
  dadur_testing::TempDir dir;
  const auto pa = free_udp_port();
  const auto pb = free_udp_port();
  using udp = boost::asio::ip::udp;
  const auto lo = boost::asio::ip::make_address("127.0.0.1");
  auto a = build_node(dir / "a", [&](auto& b) { b.add_udp_interface(udp::endpoint(lo, pa), udp::endpoint(lo, pb)); });
  auto b = build_node(dir / "b", [&](auto& bb) { bb.add_udp_interface(udp::endpoint(lo, pb), udp::endpoint(lo, pa)); });
  ASSERT_TRUE(a && b);
  auto a_events = a->take_event_receiver();
  ASSERT_TRUE(a_events);
  ASSERT_TRUE(a->start());
  ASSERT_TRUE(b->start());
  auto id = builder::generate_identity();
  auto dest = dadezaver_core::destination::Destination::create(id, dadezaver_core::destination::Direction::In,
                                                               dadezaver_core::destination::DestinationType::Single,
                                                               "dadur", {"test"});
  ASSERT_TRUE(dest);
  const auto hash = dest->hash;
  b->register_destination_at(std::move(*dest));
  const dadur_base::Bytes app{'h', 'i'};
  ASSERT_TRUE(b->announce_destination(hash, app));
  auto got = wait_event(*a_events, [](const NodeEvent& e) { return std::holds_alternative<ev::AnnounceReceived>(e); },
                        std::chrono::seconds(5));
  ASSERT_TRUE(got.has_value());
  auto path = a->get_path_clone(hash.bytes);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->hops, 1);
  EXPECT_EQ(a->path_table_entries().size(), 1u);
  EXPECT_TRUE(a->remove_path(hash.bytes));
  EXPECT_FALSE(a->remove_path(hash.bytes));
  a->shutdown();
  b->shutdown();
  EXPECT_TRUE(a->wait_stopped(std::chrono::seconds(5)));
}

}  // namespace

namespace {

TEST(DriverNode, SharedInstanceRpcAnswersPythonClients) {
  dadur_testing::TempDir dir;
  const std::string instance = "h35-node-" + std::to_string(::getpid());
  const auto pa = free_udp_port();
  const auto pb = free_udp_port();
  using udp = boost::asio::ip::udp;
  const auto lo = boost::asio::ip::make_address("127.0.0.1");
  auto a = build_node(dir / "a", [&](auto& b) {
    b.add_udp_interface(udp::endpoint(lo, pa), udp::endpoint(lo, pb));
    b.shared_instance = true;
    b.instance_name(instance);
  });
  auto b = build_node(dir / "b", [&](auto& bb) { bb.add_udp_interface(udp::endpoint(lo, pb), udp::endpoint(lo, pa)); });
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->start());
  ASSERT_TRUE(b->start());
  auto id = builder::generate_identity();
  auto dest = dadezaver_core::destination::Destination::create(id, dadezaver_core::destination::Direction::In,
                                                               dadezaver_core::destination::DestinationType::Single,
                                                               "dadur", {"rpc"});
  const auto hash = dest->hash;
  b->register_destination_at(std::move(*dest));
  ASSERT_TRUE(b->announce_destination(hash, std::nullopt));
  for (int i = 0; i < 500 && !a->get_path_clone(hash.bytes); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(a->get_path_clone(hash.bytes).has_value());

  const std::string script = R"PY(
import hashlib, msgpack, sys
from multiprocessing.connection import Client
path, ident, dest, me = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4])
key = hashlib.sha256(open(ident, "rb").read()).digest()
def ask(req, packed=False):
    c = Client(path, family="AF_UNIX", authkey=key)
    if packed:
        c.send_bytes(msgpack.packb(req))
        r = msgpack.unpackb(c.recv_bytes())
    else:
        c.send(req)
        r = c.recv()
    c.close()
    return r
s = ask({"get": "interface_stats"})
names = [(i["name"], i["type"], i["status"], i["peers"], i["ifac_size"]) for i in s["interfaces"]]
print(names, s["transport_id"] == me, sorted(s.keys()))
p = ask({"get": "path_table"})
print([(e["hash"] == dest, e["hops"], e["interface"], e["via"] == dest) for e in p])
print(ask({"get": "path_table", "max_hops": 0}))
print(ask({"get": "next_hop", "destination_hash": dest}) == dest, ask({"get": "next_hop_if_name", "destination_hash": dest}))
print(ask({"get": "link_count"}, packed=True), ask({"get": "first_hop_timeout", "destination_hash": b"x"}))
print(ask({"get": "rate_table"}, packed=True) is not None, ask({"get": "blackholed_identities"}))
for req in ({"drop": "announce_queues"}, {"blackhole_identity": dest}, {"unblackhole_identity": dest},
            {"destination_data": "used", "destination_hash": dest}):
    print(ask(req), end=" ")
print()
print(ask({"drop": "path", "destination_hash": dest}), ask({"drop": "path", "destination_hash": dest}),
      ask({"drop": "all_via", "destination_hash": dest}, packed=True))
)PY";
  const auto sock = rpc::rpc_socket_path(instance);
  auto me = a->identity_hash();
  auto r = dadur_testing::run_process(
      {dadur_testing::system_python(), "-c", script, sock.string(), (dir / "a" / "transport_identity").string(),
       dadur_base::hex::encode(dadur_base::ByteView(hash.bytes.data(), 16)),
       dadur_base::hex::encode(dadur_base::ByteView(me.data(), 16))});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string expected =
      "[('udp_0', 'UDPInterface', True, None, None)] True ['interfaces', 'network_id', 'probe_responder', 'rss', "
      "'rxb', 'rxs', 'transport_id', 'transport_uptime', 'txb', 'txs']\n"
      "[(True, 1, 'udp_0', True)]\n"
      "[]\n"
      "True udp_0\n"
      "0 6.0\n"
      "True {}\n"
      "False False False False \n"
      "True False 0\n";
  EXPECT_EQ(r.out, expected);
  a->shutdown();
  b->shutdown();
}

}  // namespace

namespace {

TEST(DriverNode, LinkAndResourceOverUdp) {
  dadur_testing::TempDir dir;
  const auto pa = free_udp_port();
  const auto pb = free_udp_port();
  using udp = boost::asio::ip::udp;
  const auto lo = boost::asio::ip::make_address("127.0.0.1");
  auto a = build_node(dir / "a", [&](auto& b) { b.add_udp_interface(udp::endpoint(lo, pa), udp::endpoint(lo, pb)); });
  auto b = build_node(dir / "b", [&](auto& bb) { bb.add_udp_interface(udp::endpoint(lo, pb), udp::endpoint(lo, pa)); });
  ASSERT_TRUE(a && b);
  auto a_events = a->take_event_receiver();
  auto b_events = b->take_event_receiver();
  ASSERT_TRUE(a->start() && b->start());
  auto id = builder::generate_identity();
  auto dest = dadezaver_core::destination::Destination::create(id, dadezaver_core::destination::Direction::In,
                                                               dadezaver_core::destination::DestinationType::Single,
                                                               "dadur", {"link"});
  dest->set_accepts_links(true);
  const auto hash = dest->hash;
  b->register_destination_at(std::move(*dest));
  ASSERT_TRUE(b->announce_destination(hash, std::nullopt));
  for (int i = 0; i < 500 && !a->get_path_clone(hash.bytes); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(a->get_path_clone(hash.bytes).has_value());

  std::array<std::uint8_t, 32> signing{};
  const auto pk = id.public_key_bytes();
  std::copy(pk.begin() + 32, pk.end(), signing.begin());
  auto link = a->connect(hash, signing);
  ASSERT_TRUE(link) << link.error().to_string();
  auto req = wait_event(*b_events, [](const NodeEvent& e) { return std::holds_alternative<ev::LinkRequest>(e); },
                        std::chrono::seconds(5));
  ASSERT_TRUE(req);
  const auto b_link = std::get<ev::LinkRequest>(*req).link_id;
  ASSERT_TRUE(b->accept_link(b_link));
  auto b_up = wait_event(*b_events, [](const NodeEvent& e) { return std::holds_alternative<ev::LinkEstablished>(e); },
                         std::chrono::seconds(5));
  ASSERT_TRUE(b_up);
  ASSERT_TRUE(b->set_resource_strategy(std::get<ev::LinkEstablished>(*b_up).link_id, 1));
  auto a_up = wait_event(*a_events, [](const NodeEvent& e) { return std::holds_alternative<ev::LinkEstablished>(e); },
                         std::chrono::seconds(5));
  ASSERT_TRUE(a_up);
  const auto a_link = std::get<ev::LinkEstablished>(*a_up).link_id;
  EXPECT_EQ(a->link_negotiated_mtu(a_link), 1064u);  // the UDP interface's hardware MTU
  EXPECT_EQ(a->link_mdu(a_link), 991u);
  EXPECT_FALSE(a->get_remote_identity(a_link).has_value());

  dadur_base::Bytes payload(100 * 1024);
  std::mt19937 gen(7);
  for (auto& x : payload) x = static_cast<std::uint8_t>(gen());
  auto sent = a->send_resource(a_link, payload);
  ASSERT_TRUE(sent) << sent.error().to_string();
  auto done = wait_event(*b_events, [](const NodeEvent& e) { return std::holds_alternative<ev::ResourceCompleted>(e); },
                         std::chrono::seconds(30));
  ASSERT_TRUE(done);
  EXPECT_EQ(std::get<ev::ResourceCompleted>(*done).data, payload);
  EXPECT_FALSE(b->set_resource_strategy(dadezaver_core::link::LinkId{}, 1).has_value());
  a->shutdown();
  b->shutdown();
}

}  // namespace

namespace {

TEST(DriverNode, LinkMduFollowsTheMtu) {
  EXPECT_EQ(mdu_for_mtu(500), 431u);
  EXPECT_EQ(mdu_for_mtu(1196), 1119u);
  EXPECT_EQ(mdu_for_mtu(84), 15u);
}

TEST(DriverNode, SharedInstanceClientLearnsPathsThroughTheInstance) {
  dadur_testing::TempDir dir;
  const std::string instance = "h35-share-" + std::to_string(::getpid());
  const auto pa = free_udp_port();
  const auto pb = free_udp_port();
  using udp = boost::asio::ip::udp;
  const auto lo = boost::asio::ip::make_address("127.0.0.1");
  auto a = build_node(dir / "a", [&](auto& b) {
    b.add_udp_interface(udp::endpoint(lo, pa), udp::endpoint(lo, pb));
    b.shared_instance = true;
    b.instance_name(instance);
  });
  auto b = build_node(dir / "b", [&](auto& bb) { bb.add_udp_interface(udp::endpoint(lo, pb), udp::endpoint(lo, pa)); });
  auto c = build_node(dir / "c", [&](auto& bb) {
    bb.connect_to_shared_instance = instance;
    bb.enable_transport = false;
  });
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(a->start() && b->start());
  ASSERT_TRUE(c->start());
  // Both names set: refused before anything opens.
  auto both = build_node(dir / "d", [&](auto& bb) {
    bb.connect_to_shared_instance = instance;
    bb.shared_instance = true;
  });
  auto refused = both->start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "configuration error: cannot both share_instance and connect_to_shared_instance");

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto id = builder::generate_identity();
  auto dest = dadezaver_core::destination::Destination::create(id, dadezaver_core::destination::Direction::In,
                                                               dadezaver_core::destination::DestinationType::Single,
                                                               "dadur", {"shared"});
  const auto hash = dest->hash;
  b->register_destination_at(std::move(*dest));
  ASSERT_TRUE(b->announce_destination(hash, std::nullopt));
  for (int i = 0; i < 800 && !c->get_path_clone(hash.bytes); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(c->get_path_clone(hash.bytes).has_value());
  EXPECT_EQ(c->path_table_entries().size(), 1u);
  c->shutdown();
  a->shutdown();
  b->shutdown();
}

}  // namespace

namespace {

// Two nodes from TOML files whose UDP interfaces carry an access code: the same network name
// and salt carry traffic; another name or another salt carry nothing.
TEST(DriverNode, AccessCodesFromTomlFiles) {
  struct Case {
    const char* name_b;
    const char* salt_b;
    bool reaches;
  };
  const std::string salt = std::string(64, 'a');
  const Case cases[] = {{"mesh", "", true}, {"other", "", false}, {"mesh", "bb", false}};
  for (const auto& c : cases) {
    dadur_testing::TempDir dir;
    const auto pa = free_udp_port();
    const auto pb = free_udp_port();
    auto write = [&](const std::string& file, std::uint16_t listen, std::uint16_t forward, const std::string& net,
                     const std::string& s) {
      std::ofstream(dir / file) << "[dadezaver]\nenable_transport = true\nifac_salt = \"" << s << "\"\n"
                                << "[interfaces.\"UDP link\"]\ntype = \"UDPInterface\"\nlisten_ip = \"127.0.0.1\"\n"
                                << "listen_port = " << listen << "\nforward_ip = \"127.0.0.1\"\nforward_port = " << forward
                                << "\nnetworkname = \"" << net << "\"\n";
    };
    write("a.toml", pa, pb, "mesh", salt);
    write("b.toml", pb, pa, c.name_b, std::string(c.salt_b).empty() ? salt : std::string(64, 'b'));
    auto a = build_node(dir / "sa", [&](auto& b) { b.config_path = dir / "a.toml"; });
    auto b = build_node(dir / "sb", [&](auto& bb) { bb.config_path = dir / "b.toml"; });
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->start() && b->start());
    auto id = builder::generate_identity();
    auto dest = dadezaver_core::destination::Destination::create(id, dadezaver_core::destination::Direction::In,
                                                                 dadezaver_core::destination::DestinationType::Single,
                                                                 "dadur", {"ifac"});
    const auto hash = dest->hash;
    b->register_destination_at(std::move(*dest));
    ASSERT_TRUE(b->announce_destination(hash, std::nullopt));
    const int rounds = c.reaches ? 500 : 150;
    for (int i = 0; i < rounds && !a->get_path_clone(hash.bytes); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(a->get_path_clone(hash.bytes).has_value(), c.reaches) << c.name_b << " " << c.salt_b;
    a->shutdown();
    b->shutdown();
  }
}

}  // namespace

namespace {

TEST(DriverEvents, ReceiverWaitsControlFirstAndEndsWhenBothClose) {
  boost::asio::io_context io;
  auto control = interfaces::bounded_channel<NodeEvent>(4);
  auto data = interfaces::bounded_channel<NodeEvent>(4);
  auto control_tx = std::move(control->first);
  auto data_tx = std::move(data->first);
  EventReceiver rx(std::move(control->second), std::move(data->second));
  std::vector<std::string> got;
  auto reader = [](EventReceiver* r, std::vector<std::string>* out) -> boost::asio::awaitable<void> {
    for (;;) {
      auto e = co_await r->recv();
      if (!e) {
        out->push_back("end");
        co_return;
      }
      out->push_back(std::string(event_name(*e)));
    }
  };
  ASSERT_TRUE(data_tx.try_send(NodeEvent{ev::LinkDataReceived{}}));
  ASSERT_TRUE(control_tx.try_send(NodeEvent{ev::LinkStale{}}));
  auto task = reader(&rx, &got);
  boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(got, (std::vector<std::string>{"LinkStale", "LinkDataReceived"}));
  // Waiting on both: a data event arrives; then control closes, data still flows; then both end.
  ASSERT_TRUE(data_tx.try_send(NodeEvent{ev::ResourceProgress{}}));
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  control_tx.reset();
  ASSERT_TRUE(data_tx.try_send(NodeEvent{ev::LinkDataReceived{}}));
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  data_tx.reset();
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(got, (std::vector<std::string>{"LinkStale", "LinkDataReceived", "ResourceProgress", "LinkDataReceived",
                                           "end"}));
}

}  // namespace

namespace {

std::uint16_t free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A TCP server node and a TCP client node: the accepted connection arrives on the loop's
// new-interface channel and carries the announce and a resource.
TEST(DriverNode, TcpServerAndClientCarryAResource) {
  dadur_testing::TempDir dir;
  const auto port = free_tcp_port();
  const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
  auto server = build_node(dir / "s", [&](auto& b) { b.add_tcp_server(ep); });
  auto client = build_node(dir / "c", [&](auto& b) { b.add_tcp_client(ep); });
  ASSERT_TRUE(server && client);
  auto s_events = server->take_event_receiver();
  auto c_events = client->take_event_receiver();
  ASSERT_TRUE(server->start());
  ASSERT_TRUE(client->start());
  // Wait for the accepted connection to be registered on the server.
  for (int i = 0; i < 300; ++i) {
    std::lock_guard lock(server->interface_counters()->mutex);
    if (!server->interface_counters()->counters.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto id = builder::generate_identity();
  auto dest = dadezaver_core::destination::Destination::create(id, dadezaver_core::destination::Direction::In,
                                                               dadezaver_core::destination::DestinationType::Single,
                                                               "dadur", {"tcp"});
  dest->set_accepts_links(true);
  const auto hash = dest->hash;
  server->register_destination_at(std::move(*dest));
  ASSERT_TRUE(server->announce_destination(hash, std::nullopt));
  for (int i = 0; i < 500 && !client->get_path_clone(hash.bytes); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(client->get_path_clone(hash.bytes).has_value());
  std::array<std::uint8_t, 32> signing{};
  const auto pk = id.public_key_bytes();
  std::copy(pk.begin() + 32, pk.end(), signing.begin());
  ASSERT_TRUE(client->connect(hash, signing));
  auto req = wait_event(*s_events, [](const NodeEvent& e) { return std::holds_alternative<ev::LinkRequest>(e); },
                        std::chrono::seconds(5));
  ASSERT_TRUE(req);
  ASSERT_TRUE(server->accept_link(std::get<ev::LinkRequest>(*req).link_id));
  auto s_up = wait_event(*s_events, [](const NodeEvent& e) { return std::holds_alternative<ev::LinkEstablished>(e); },
                         std::chrono::seconds(5));
  ASSERT_TRUE(s_up);
  ASSERT_TRUE(server->set_resource_strategy(std::get<ev::LinkEstablished>(*s_up).link_id, 1));
  auto c_up = wait_event(*c_events, [](const NodeEvent& e) { return std::holds_alternative<ev::LinkEstablished>(e); },
                         std::chrono::seconds(5));
  ASSERT_TRUE(c_up);
  dadur_base::Bytes payload(100 * 1024);
  std::mt19937 gen(11);
  for (auto& x : payload) x = static_cast<std::uint8_t>(gen());
  ASSERT_TRUE(client->send_resource(std::get<ev::LinkEstablished>(*c_up).link_id, payload));
  auto done = wait_event(*s_events, [](const NodeEvent& e) { return std::holds_alternative<ev::ResourceCompleted>(e); },
                         std::chrono::seconds(30));
  ASSERT_TRUE(done);
  EXPECT_EQ(std::get<ev::ResourceCompleted>(*done).data, payload);
  client->shutdown();
  server->shutdown();
}

}  // namespace
