// Node engines wired together for tests. `MeshHarness` runs N engines on one manual clock over
// in-memory wires: every action an engine returns is carried out on its wire ends, every frame
// that arrives is handed to the receiving engine's handle_packet, and handle_timeout is called
// when the engine's timer (kept as the driver keeps it) comes due while the test moves time on.
// `UdpMeshHarness` runs the same engines over UDP sockets on 127.0.0.1 with a real monotonic
// clock. Both record what each engine returned (events, actions, deadlines).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/src/bytes.hpp"
#include "dadezaver-core/src/node/builder.hpp"
#include "dadezaver-core/src/node/core.hpp"
#include "dadezaver-core/src/node/event.hpp"
#include "dadezaver-core/src/traits.hpp"
#include "dadezaver-core/src/transport/transport.hpp"
#include "testing/src/mesh_interfaces.hpp"

namespace dadur_testing::mesh {

using dadezaver_core::node::NodeCore;
using dadezaver_core::node::NodeCoreBuilder;
using dadezaver_core::node::event::NodeEvent;
using dadezaver_core::transport::Action;
using dadezaver_core::transport::TickOutput;

// Milliseconds of std::chrono::steady_clock since the clock was created; copies share the start.
class SteadyClock {
 public:
  SteadyClock() : start_(std::chrono::steady_clock::now()) {}
  std::uint64_t now_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// The timer of one engine, kept the way the driver keeps it: after handle_timeout it waits until
// the reported deadline, at least 1 ms and at most 1000 ms (1000 ms without one); after any
// other entry it only moves earlier, to a reported deadline that is earlier.
struct EngineTimer {
  std::uint64_t due_at = 0;
  void after_timeout(std::uint64_t now, std::optional<std::uint64_t> deadline);
  void after_entry(std::optional<std::uint64_t> deadline);
};

struct HarnessNode {
  std::string name;
  std::unique_ptr<NodeCore> core;
  std::vector<dadezaver_core::traits::Interface*> interfaces;
  std::vector<NodeEvent> events;       // every event the engine returned, in order
  std::vector<Action> actions;         // every action the engine returned, in order (copies)
  std::optional<std::uint64_t> last_deadline;
  EngineTimer timer;
  std::size_t timeouts = 0;            // handle_timeout calls made by the harness

  template <typename T>
  std::vector<const T*> events_of() const {
    std::vector<const T*> out;
    for (const auto& e : events)
      if (const auto* p = std::get_if<T>(&e)) out.push_back(p);
    return out;
  }
  void clear() {
    events.clear();
    actions.clear();
  }
};

// Options for a node added to a harness.
struct NodeOptions {
  NodeCoreBuilder builder;
  // Draw keys from DeterministicRandom(seed) instead of the operating system's source.
  std::optional<std::uint8_t> deterministic_seed;
};

// A payload encrypted to `receiver` the way a sender to a single destination encrypts it: a fresh
// ephemeral X25519 key, HKDF-SHA256 of the shared secret salted with the receiver's identity
// hash, and the token under that key (ephemeral public key ‖ token).
dadur_base::Bytes encrypt_for(const dadezaver_core::identity::Identity& receiver, dadur_base::ByteView plaintext,
                              dadezaver_core::traits::RandomSource& rng);
// The wire bytes of a header-1 DATA packet with hop count 0.
dadur_base::Bytes data_packet(const std::array<std::uint8_t, 16>& destination, dadur_base::ByteView payload,
                              dadezaver_core::packet::DestinationType type = dadezaver_core::packet::DestinationType::Single,
                              dadezaver_core::packet::PacketContext context = dadezaver_core::packet::PacketContext::None);

class MeshHarness {
 public:
  explicit MeshHarness(std::uint64_t start_ms = 1'000'000) : clock(start_ms) {}
  MeshHarness(const MeshHarness&) = delete;
  MeshHarness& operator=(const MeshHarness&) = delete;

  dadezaver_core::traits::ManualClock clock;

  HarnessNode& add(std::string name, NodeOptions options = {});
  // Joins interface `ia` of `a` with `ib` of `b` (names "<node>/<id>").
  MemoryWire& connect(HarnessNode& a, InterfaceId ia, HarnessNode& b, InterfaceId ib);

  // Records an entry's output, carries its actions out and moves the node's timer.
  void absorb(HarnessNode& node, TickOutput output);
  // Runs an entry of `node` (the callable gets the engine and returns its TickOutput), then
  // settles the mesh.
  void run(HarnessNode& node, const std::function<TickOutput(NodeCore&)>& entry);
  // Delivers frames in flight until the mesh is quiet.
  void settle(int max_rounds = 100000);
  // Calls handle_timeout on every node whose timer is due now, then settles.
  void fire_due();
  // Moves the clock forward, firing timers in time order; ends at now + ms.
  void advance(std::uint64_t ms) { advance_to(clock.now_ms() + ms); }
  void advance_to(std::uint64_t t);

  std::vector<std::unique_ptr<HarnessNode>>& nodes() { return nodes_; }
  std::vector<std::unique_ptr<MemoryWire>>& wires() { return wires_; }

 private:
  struct Ends {
    HarnessNode* a;
    InterfaceId ia;
    HarnessNode* b;
    InterfaceId ib;
  };
  void timeout(HarnessNode& node);
  std::vector<std::unique_ptr<HarnessNode>> nodes_;
  std::vector<std::unique_ptr<MemoryWire>> wires_;
  std::vector<Ends> ends_;
};

class UdpMeshHarness {
 public:
  UdpMeshHarness() = default;
  UdpMeshHarness(const UdpMeshHarness&) = delete;
  UdpMeshHarness& operator=(const UdpMeshHarness&) = delete;

  SteadyClock clock;

  HarnessNode& add(std::string name, NodeOptions options = {});
  // Joins interface `ia` of `a` with `ib` of `b` over two UDP sockets on 127.0.0.1.
  void connect(HarnessNode& a, InterfaceId ia, HarnessNode& b, InterfaceId ib);
  // Gives `node` an interface `id` on a UDP socket of its own, not joined to any node (for a
  // peer outside the harness); it answers whoever sends to it first unless connected.
  UdpInterface& open(HarnessNode& node, InterfaceId id);

  void absorb(HarnessNode& node, TickOutput output);
  void run(HarnessNode& node, const std::function<TickOutput(NodeCore&)>& entry);
  // Takes in every datagram that arrives and fires due timers for `ms` of real time.
  void pump(std::uint64_t ms);
  // Pumps until `done` answers true or `limit_ms` pass; returns what `done` answered last.
  bool pump_until(const std::function<bool()>& done, std::uint64_t limit_ms);

  std::vector<std::unique_ptr<HarnessNode>>& nodes() { return nodes_; }

 private:
  struct Socket {
    HarnessNode* node;
    std::unique_ptr<UdpInterface> udp;
  };
  bool step(int wait_ms);
  std::vector<std::unique_ptr<HarnessNode>> nodes_;
  std::vector<Socket> sockets_;
};

}  // namespace dadur_testing::mesh
