#include "testing/src/mesh_harness.hpp"

#include <algorithm>
#include <stdexcept>

#include "dadezaver-core/src/crypto/hkdf_impl.hpp"
#include "dadezaver-core/src/crypto/token.hpp"
#include "dadezaver-core/src/memory_storage.hpp"
#include "dadezaver-core/src/packet.hpp"
#include "dadur-crypto/src/x25519.hpp"

namespace dadur_testing::mesh {

namespace {

using dadezaver_core::memory_storage::MemoryStorage;
using dadezaver_core::traits::DeterministicRandom;
using dadezaver_core::traits::RandomSource;
using dadezaver_core::traits::SystemRandom;

std::unique_ptr<RandomSource> make_rng(const std::optional<std::uint8_t>& seed) {
  if (seed) return std::make_unique<DeterministicRandom>(*seed);
  auto sys = SystemRandom::create();
  if (!sys) throw std::runtime_error("system random source refused");
  return std::make_unique<SystemRandom>(std::move(*sys));
}

template <typename Clock>
std::unique_ptr<HarnessNode> make_node(std::string name, NodeOptions& options, const Clock& clock) {
  auto node = std::make_unique<HarnessNode>();
  node->name = std::move(name);
  node->core = std::make_unique<NodeCore>(options.builder.build(
      make_rng(options.deterministic_seed), dadezaver_core::node::ClockHandle::of(clock),
      dadezaver_core::node::StorageHandle::of(MemoryStorage())));
  node->timer.due_at = clock.now_ms() + 1000;
  return node;
}

void record(HarnessNode& node, TickOutput& output) {
  for (const auto& a : output.actions) node.actions.push_back(a);
  for (auto& e : output.events) node.events.push_back(std::move(e));
  node.last_deadline = output.next_deadline_ms;
}

}  // namespace

dadur_base::Bytes encrypt_for(const dadezaver_core::identity::Identity& receiver, dadur_base::ByteView plaintext,
                              RandomSource& rng) {
  std::array<std::uint8_t, 32> secret{};
  rng.fill(secret);
  auto eph_public = dadur_crypto::x25519::public_key_from_secret(secret);
  auto shared = dadur_crypto::x25519::diffie_hellman(secret, receiver.x25519_public());
  if (!eph_public || !shared) throw std::runtime_error("x25519 failed");
  std::array<std::uint8_t, 64> key{};
  dadezaver_core::crypto::hkdf_impl::hkdf_sha256(dadur_base::ByteView(shared->span()), receiver.hash(), {}, key);
  std::array<std::uint8_t, 16> iv{};
  rng.fill(iv);
  dadur_base::Bytes out(32 + dadezaver_core::crypto::token::token_len(plaintext.size()));
  std::copy(eph_public->begin(), eph_public->end(), out.begin());
  auto n = dadezaver_core::crypto::token::encrypt_token(key, iv, plaintext, std::span<std::uint8_t>(out).subspan(32));
  if (!n) throw std::runtime_error("token failed");
  out.resize(32 + *n);
  return out;
}

dadur_base::Bytes data_packet(const std::array<std::uint8_t, 16>& destination, dadur_base::ByteView payload,
                              dadezaver_core::packet::DestinationType type, dadezaver_core::packet::PacketContext context) {
  dadezaver_core::packet::Packet p;
  p.packet_type = dadezaver_core::packet::PacketType::Data;
  p.destination_type = type;
  p.destination_hash = destination;
  p.context = context;
  p.data = dadezaver_core::packet::PacketData::from_slice(payload);
  auto bytes = p.to_bytes();
  if (!bytes) throw std::runtime_error("pack failed");
  return *bytes;
}

void EngineTimer::after_timeout(std::uint64_t now, std::optional<std::uint64_t> deadline) {
  std::uint64_t wait = 1000;
  if (deadline) wait = std::clamp<std::uint64_t>(*deadline > now ? *deadline - now : 0, 1, 1000);
  due_at = now + wait;
}

void EngineTimer::after_entry(std::optional<std::uint64_t> deadline) {
  if (deadline && *deadline < due_at) due_at = *deadline;
}

// ---------------------------------------------------------------------------------------------
// In memory, on a manual clock

HarnessNode& MeshHarness::add(std::string name, NodeOptions options) {
  nodes_.push_back(make_node(std::move(name), options, clock));
  return *nodes_.back();
}

MemoryWire& MeshHarness::connect(HarnessNode& a, InterfaceId ia, HarnessNode& b, InterfaceId ib) {
  wires_.push_back(std::make_unique<MemoryWire>(ia, ib));
  auto& w = *wires_.back();
  a.interfaces.push_back(&w.end(0));
  b.interfaces.push_back(&w.end(1));
  a.core->set_interface_name(ia, a.name + "/" + std::to_string(ia));
  b.core->set_interface_name(ib, b.name + "/" + std::to_string(ib));
  ends_.push_back({&a, ia, &b, ib});
  return w;
}

void MeshHarness::absorb(HarnessNode& node, TickOutput output) {
  record(node, output);
  node.timer.after_entry(output.next_deadline_ms);
  (void)dadezaver_core::transport::dispatch_actions(node.interfaces, std::move(output.actions),
                                                    node.core->transport.ifac_configs);
}

void MeshHarness::run(HarnessNode& node, const std::function<TickOutput(NodeCore&)>& entry) {
  absorb(node, entry(*node.core));
  settle();
}

void MeshHarness::settle(int max_rounds) {
  for (int round = 0; round < max_rounds; ++round) {
    bool moved = false;
    for (std::size_t i = 0; i < wires_.size(); ++i) {
      while (auto frame = wires_[i]->pop()) {
        moved = true;
        const Ends& e = ends_[i];
        HarnessNode* to = frame->to_side == 0 ? e.a : e.b;
        const InterfaceId id = frame->to_side == 0 ? e.ia : e.ib;
        absorb(*to, to->core->handle_packet(id, frame->data));
      }
    }
    if (!moved) return;
  }
  throw std::runtime_error("mesh did not settle");
}

void MeshHarness::timeout(HarnessNode& node) {
  const std::uint64_t now = clock.now_ms();
  TickOutput out = node.core->handle_timeout();
  ++node.timeouts;
  record(node, out);
  node.timer.after_timeout(now, out.next_deadline_ms);
  (void)dadezaver_core::transport::dispatch_actions(node.interfaces, std::move(out.actions),
                                                    node.core->transport.ifac_configs);
}

void MeshHarness::fire_due() {
  const std::uint64_t now = clock.now_ms();
  for (auto& n : nodes_)
    if (n->timer.due_at <= now) timeout(*n);
  settle();
}

void MeshHarness::advance_to(std::uint64_t t) {
  for (;;) {
    HarnessNode* next = nullptr;
    for (auto& n : nodes_)
      if (!next || n->timer.due_at < next->timer.due_at) next = n.get();
    if (!next || next->timer.due_at > t) break;
    if (next->timer.due_at > clock.now_ms()) clock.set(next->timer.due_at);
    timeout(*next);
    settle();
  }
  if (t > clock.now_ms()) clock.set(t);
  settle();
}

// ---------------------------------------------------------------------------------------------
// Over UDP on 127.0.0.1, on a real clock

HarnessNode& UdpMeshHarness::add(std::string name, NodeOptions options) {
  nodes_.push_back(make_node(std::move(name), options, clock));
  return *nodes_.back();
}

UdpInterface& UdpMeshHarness::open(HarnessNode& node, InterfaceId id) {
  auto udp = std::make_unique<UdpInterface>(id);
  UdpInterface& ref = *udp;
  node.interfaces.push_back(udp.get());
  node.core->set_interface_name(id, node.name + "/udp" + std::to_string(id));
  sockets_.push_back(Socket{&node, std::move(udp)});
  return ref;
}

void UdpMeshHarness::connect(HarnessNode& a, InterfaceId ia, HarnessNode& b, InterfaceId ib) {
  UdpInterface& ua = open(a, ia);
  UdpInterface& ub = open(b, ib);
  ua.connect_to(ub.port());
  ub.connect_to(ua.port());
}

void UdpMeshHarness::absorb(HarnessNode& node, TickOutput output) {
  record(node, output);
  node.timer.after_entry(output.next_deadline_ms);
  (void)dadezaver_core::transport::dispatch_actions(node.interfaces, std::move(output.actions),
                                                    node.core->transport.ifac_configs);
}

void UdpMeshHarness::run(HarnessNode& node, const std::function<TickOutput(NodeCore&)>& entry) {
  absorb(node, entry(*node.core));
}

bool UdpMeshHarness::step(int wait_ms) {
  bool moved = false;
  for (auto& s : sockets_) {
    while (auto frame = s.udp->receive(wait_ms)) {
      wait_ms = 0;
      moved = true;
      absorb(*s.node, s.node->core->handle_packet(s.udp->id(), *frame));
    }
  }
  const std::uint64_t now = clock.now_ms();
  for (auto& n : nodes_) {
    if (n->timer.due_at > now) continue;
    TickOutput out = n->core->handle_timeout();
    ++n->timeouts;
    record(*n, out);
    n->timer.after_timeout(now, out.next_deadline_ms);
    (void)dadezaver_core::transport::dispatch_actions(n->interfaces, std::move(out.actions),
                                                      n->core->transport.ifac_configs);
    moved = true;
  }
  return moved;
}

void UdpMeshHarness::pump(std::uint64_t ms) {
  const std::uint64_t end = clock.now_ms() + ms;
  while (clock.now_ms() < end) step(2);
}

bool UdpMeshHarness::pump_until(const std::function<bool()>& done, std::uint64_t limit_ms) {
  const std::uint64_t end = clock.now_ms() + limit_ms;
  while (!done()) {
    if (clock.now_ms() >= end) return done();
    step(2);
  }
  return true;
}

}  // namespace dadur_testing::mesh
