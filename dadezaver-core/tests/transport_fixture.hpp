// A small mesh of transports in one process: nodes under one manual clock, joined by in-memory
// wires, actions carried out with dispatch_actions and frames handed to process_incoming.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dadezaver-core/src/destination.hpp"
#include "dadezaver-core/src/memory_storage.hpp"
#include "dadezaver-core/src/transport/transport.hpp"
#include "testing/src/mesh_interfaces.hpp"

namespace dadezaver_core::testutil {

using TestTransport = transport::Transport<traits::ManualClock, memory_storage::MemoryStorage>;
using transport::Action;
using transport::InterfaceId;
using transport::TransportConfig;
using transport::TransportEvent;

inline identity::Identity make_identity(std::uint8_t seed) {
  traits::DeterministicRandom rng(seed);
  return *identity::Identity::generate(rng);
}

struct MeshNode {
  std::string name;
  std::unique_ptr<TestTransport> t;
  std::vector<traits::Interface*> ifaces;
  std::vector<TransportEvent> events;
};

class Mesh {
 public:
  traits::ManualClock clock{1'000'000};

  MeshNode& add(const std::string& name, TransportConfig config, std::uint8_t seed) {
    auto n = std::make_unique<MeshNode>();
    n->name = name;
    n->t = std::make_unique<TestTransport>(config, clock, memory_storage::MemoryStorage(), make_identity(seed));
    nodes_.push_back(std::move(n));
    return *nodes_.back();
  }

  // Joins interface ia of a and ib of b.
  dadur_testing::mesh::MemoryWire& connect(MeshNode& a, InterfaceId ia, MeshNode& b, InterfaceId ib) {
    wires_.push_back(std::make_unique<dadur_testing::mesh::MemoryWire>(ia, ib));
    auto& w = *wires_.back();
    a.ifaces.push_back(&w.end(0));
    b.ifaces.push_back(&w.end(1));
    a.t->interface_names[ia] = a.name + "/" + std::to_string(ia);
    b.t->interface_names[ib] = b.name + "/" + std::to_string(ib);
    ends_.push_back({&a, ia, &b, ib});
    return w;
  }

  // Dispatches actions and delivers frames until nothing moves.
  void settle(int max_rounds = 1000) {
    for (int round = 0; round < max_rounds; ++round) {
      bool moved = false;
      for (auto& n : nodes_) {
        auto actions = n->t->take_actions();
        if (!actions.empty()) moved = true;
        transport::dispatch_actions(n->ifaces, std::move(actions), n->t->ifac_configs);
        for (auto& e : n->t->take_events()) n->events.push_back(std::move(e));
      }
      for (std::size_t i = 0; i < wires_.size(); ++i) {
        while (auto f = wires_[i]->pop()) {
          moved = true;
          const auto& e = ends_[i];
          MeshNode* to = f->to_side == 0 ? e.a : e.b;
          const InterfaceId id = f->to_side == 0 ? e.ia : e.ib;
          (void)to->t->process_incoming(id, f->data);
          for (auto& ev : to->t->take_events()) to->events.push_back(std::move(ev));
        }
      }
      if (!moved) return;
    }
  }

  // Advances the clock in steps, polling every node after each step.
  void run_for(std::uint64_t ms, std::uint64_t step = 100) {
    for (std::uint64_t t = 0; t < ms; t += step) {
      clock.advance(step);
      for (auto& n : nodes_) n->t->poll();
      settle();
    }
  }

 private:
  struct Ends {
    MeshNode* a;
    InterfaceId ia;
    MeshNode* b;
    InterfaceId ib;
  };
  std::vector<std::unique_ptr<MeshNode>> nodes_;
  std::vector<std::unique_ptr<dadur_testing::mesh::MemoryWire>> wires_;
  std::vector<Ends> ends_;
};

template <typename T>
std::vector<const T*> events_of(const std::vector<TransportEvent>& evs) {
  std::vector<const T*> out;
  for (const auto& e : evs)
    if (auto* p = std::get_if<T>(&e.value)) out.push_back(p);
  return out;
}

}  // namespace dadezaver_core::testutil
