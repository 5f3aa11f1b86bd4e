// A small mesh of node engines for the link tests: engines on one manual clock joined by wires,
// either in memory or through UDP sockets on 127.0.0.1. Every action an engine returns is carried
// to the engine at the other end of the wire; a hook may drop or change frames in transit.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <variant>
#include <vector>

#include "dadezaver-core/src/destination.hpp"
#include "dadezaver-core/src/identity.hpp"
#include "dadezaver-core/src/memory_storage.hpp"
#include "dadezaver-core/src/node/builder.hpp"
#include "dadezaver-core/src/node/core.hpp"
#include "testing/src/mesh_interfaces.hpp"

namespace dadezaver_core::testutil {

using node::NodeCore;
using node::event::NodeEvent;
using transport::InterfaceId;
using transport::TickOutput;

inline traits::SystemRandom system_random() {
  auto r = traits::SystemRandom::create();
  if (!r) throw std::runtime_error("no random source");
  return *r;
}

inline identity::Identity fresh_identity() {
  auto rng = system_random();
  return *identity::Identity::generate(rng);
}

class LinkMesh {
 public:
  struct Port {
    int node = 0;
    InterfaceId iface = 0;
  };
  // Called with the sending node, the receiving node and the frame: false drops it.
  using Hook = std::function<bool(int from, int to, dadur_base::Bytes& frame)>;

  explicit LinkMesh(bool udp = false, std::uint64_t start_ms = 1'000'000) : udp_(udp), clock(start_ms) {}

  int add_node(bool enable_transport = false, std::uint64_t max_resource = node::DEFAULT_MAX_INCOMING_RESOURCE_SIZE) {
    node::NodeCoreBuilder b;
    b.transport_config.enable_transport = enable_transport;
    b.max_incoming_resource_size = max_resource;
    b.identity(fresh_identity());
    nodes.push_back(std::make_unique<NodeCore>(b.build(system_random(), clock, memory_storage::MemoryStorage{})));
    events.emplace_back();
    return static_cast<int>(nodes.size()) - 1;
  }

  // Joins a's interface ia with b's interface ib.
  void wire(int a, InterfaceId ia, int b, InterfaceId ib, std::optional<std::uint32_t> hw_mtu_a = std::nullopt,
            std::optional<std::uint32_t> hw_mtu_b = std::nullopt) {
    Wire w{{a, ia}, {b, ib}, nullptr, nullptr};
    if (udp_) {
      w.ua = std::make_unique<dadur_testing::mesh::UdpInterface>(ia);
      w.ub = std::make_unique<dadur_testing::mesh::UdpInterface>(ib);
      w.ua->connect_to(w.ub->port());
      w.ub->connect_to(w.ua->port());
    }
    nodes[a]->set_interface_name(ia, "wire" + std::to_string(wires_.size()) + "a");
    nodes[b]->set_interface_name(ib, "wire" + std::to_string(wires_.size()) + "b");
    if (hw_mtu_a) nodes[a]->set_interface_hw_mtu(ia, *hw_mtu_a);
    if (hw_mtu_b) nodes[b]->set_interface_hw_mtu(ib, *hw_mtu_b);
    wires_.push_back(std::move(w));
  }

  NodeCore& operator[](int n) { return *nodes[n]; }

  // Takes an engine entry's output: events kept, actions carried over the wires, then every
  // frame in transit delivered until the mesh is quiet.
  void take(int n, TickOutput out) {
    absorb(n, std::move(out));
    pump();
  }

  // Hands a frame to node n as received on `iface`, then runs the mesh until quiet.
  void inject(int n, InterfaceId iface, dadur_base::ByteView frame) {
    absorb(n, nodes[n]->handle_packet(iface, frame));
    pump();
  }

  // Moves the clock forward by `ms`, running each engine's timer whenever its deadline passes.
  void advance(std::uint64_t ms) {
    const std::uint64_t target = clock.now_ms() + ms;
    while (true) {
      std::optional<std::uint64_t> next;
      for (auto& n : nodes)
        if (auto d = n->next_deadline(); d && (!next || *d < *next)) next = d;
      if (!next || *next > target) break;
      const std::uint64_t t = std::max(*next, clock.now_ms() + 1);
      if (t > target) break;
      clock.set(t);
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        auto d = nodes[i]->next_deadline();
        if (d && *d <= t) absorb(static_cast<int>(i), nodes[i]->handle_timeout());
      }
      pump();
    }
    clock.set(target);
    for (std::size_t i = 0; i < nodes.size(); ++i) absorb(static_cast<int>(i), nodes[i]->handle_timeout());
    pump();
  }

  template <typename E>
  std::vector<E> all(int n) const {
    std::vector<E> out;
    for (const auto& e : events[n])
      if (const auto* v = std::get_if<E>(&e)) out.push_back(*v);
    return out;
  }
  template <typename E>
  std::optional<E> last(int n) const {
    auto v = all<E>(n);
    if (v.empty()) return std::nullopt;
    return v.back();
  }
  void clear_events() {
    for (auto& e : events) e.clear();
  }

  // Registers an inbound destination on node n that accepts links; returns its hash and the
  // Ed25519 public key a peer connects with.
  struct Served {
    destination::DestinationHash hash;
    std::array<std::uint8_t, 32> signing_key{};
    identity::Hash16 identity_hash{};
  };
  Served serve(int n, std::string_view app = "linktest", destination::ProofStrategy strategy =
                                                             destination::ProofStrategy::ProveNone) {
    auto id = fresh_identity();
    Served s;
    s.signing_key = id.ed25519_public();
    s.identity_hash = id.hash();
    auto d = destination::Destination::create(std::move(id), destination::Direction::In,
                                              packet::DestinationType::Single, app, {"link"});
    d->set_accepts_links(true);
    d->proof_strategy = strategy;
    s.hash = d->hash;
    nodes[n]->register_destination(std::move(*d));
    return s;
  }

  // Opens a link from `from` to `s` on `to` and accepts it there; returns the initiator's id.
  link::LinkId open_link(int from, int to, const Served& s) {
    auto c = nodes[from]->connect(s.hash, s.signing_key);
    take(from, std::move(c.output));
    auto req = last<node::event::LinkRequest>(to);
    EXPECT_TRUE(req.has_value());
    if (req) {
      auto acc = nodes[to]->accept_link(req->link_id);
      EXPECT_TRUE(acc.has_value());
      if (acc) take(to, std::move(*acc));
    }
    return c.link_id;
  }

  std::vector<std::unique_ptr<NodeCore>> nodes;
  std::vector<std::vector<NodeEvent>> events;
  Hook hook;
  std::size_t frames_carried = 0;

 private:
  struct Wire {
    Port a, b;
    std::unique_ptr<dadur_testing::mesh::UdpInterface> ua, ub;
  };

  void send_over(const Wire& w, bool from_a, dadur_base::Bytes frame) {
    const Port& to = from_a ? w.b : w.a;
    const Port& from = from_a ? w.a : w.b;
    if (hook && !hook(from.node, to.node, frame)) return;
    ++frames_carried;
    if (udp_) {
      (from_a ? w.ua : w.ub)->try_send_prioritized(frame, true);
    } else {
      queue_.emplace_back(to.node, to.iface, std::move(frame));
    }
  }

  void absorb(int n, TickOutput out) {
    for (auto& e : out.events) events[n].push_back(std::move(e));
    for (auto& a : out.actions) {
      if (auto* s = std::get_if<transport::Action::SendPacket>(&a.value)) {
        for (auto& w : wires_) {
          if (w.a.node == n && w.a.iface == s->interface) send_over(w, true, s->data);
          else if (w.b.node == n && w.b.iface == s->interface) send_over(w, false, s->data);
        }
      } else if (auto* b = std::get_if<transport::Action::Broadcast>(&a.value)) {
        for (auto& w : wires_) {
          if (w.a.node == n && !(b->exclude && *b->exclude == w.a.iface)) send_over(w, true, b->data);
          else if (w.b.node == n && !(b->exclude && *b->exclude == w.b.iface)) send_over(w, false, b->data);
        }
      }
    }
  }

  void pump() {
    if (!udp_) {
      while (!queue_.empty()) {
        auto [n, iface, frame] = std::move(queue_.front());
        queue_.pop_front();
        absorb(n, nodes[n]->handle_packet(iface, frame));
      }
      return;
    }
    // Over UDP: read every socket until none has had a datagram for a while.
    int idle_rounds = 0;
    while (idle_rounds < 3) {
      bool got = false;
      for (auto& w : wires_) {
        for (int side = 0; side < 2; ++side) {
          auto& sock = side == 0 ? w.ua : w.ub;
          const Port& p = side == 0 ? w.a : w.b;
          while (auto frame = sock->receive(got ? 0 : 5)) {
            got = true;
            absorb(p.node, nodes[p.node]->handle_packet(p.iface, *frame));
          }
        }
      }
      idle_rounds = got ? 0 : idle_rounds + 1;
    }
  }

  bool udp_;
  std::vector<Wire> wires_;
  std::deque<std::tuple<int, InterfaceId, dadur_base::Bytes>> queue_;

 public:
  traits::ManualClock clock;
};

}  // namespace dadezaver_core::testutil
