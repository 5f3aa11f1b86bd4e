// One node engine on a manual clock with MemoryStorage, and small builders of destinations and
// frames, for the node engine's tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/log.hpp"
#include "dadezaver-core/src/destination.hpp"
#include "dadezaver-core/src/memory_storage.hpp"
#include "dadezaver-core/src/node/builder.hpp"
#include "dadezaver-core/src/node/core.hpp"
#include "testing/src/log_capture.hpp"
#include "testing/src/mesh_harness.hpp"

namespace dadezaver_core::testutil {

using memory_storage::MemoryStorage;
using node::NodeCore;
using node::NodeCoreBuilder;
using node::event::NodeEvent;
using transport::Action;
using transport::TickOutput;
using transport::TransportEvent;

inline identity::Identity seeded_identity(std::uint8_t seed) {
  traits::DeterministicRandom rng(seed);
  return *identity::Identity::generate(rng);
}

inline destination::Destination single_in(const identity::Identity& id, const std::string& app = "app",
                                          const std::vector<std::string>& aspects = {"svc"}) {
  return *destination::Destination::create(id, destination::Direction::In, packet::DestinationType::Single, app,
                                           aspects);
}

// A node on its own manual clock (starting at `start_ms`) with MemoryStorage.
struct SoloNode {
  traits::ManualClock clock;
  NodeCore node;

  explicit SoloNode(NodeCoreBuilder builder = {}, std::uint64_t start_ms = 1'000'000, std::uint8_t seed = 1)
      : clock(start_ms), node(builder.build(traits::DeterministicRandom(seed), clock, MemoryStorage())) {}
  MemoryStorage& mem() { return *node.storage().as<MemoryStorage>(); }
};

template <typename T>
std::vector<const T*> events_of(const std::vector<NodeEvent>& events) {
  std::vector<const T*> out;
  for (const auto& e : events)
    if (const auto* p = std::get_if<T>(&e)) out.push_back(p);
  return out;
}

// The bytes of every broadcast action, in order.
inline std::vector<dadur_base::Bytes> broadcasts(const std::vector<Action>& actions) {
  std::vector<dadur_base::Bytes> out;
  for (const auto& a : actions)
    if (const auto* b = std::get_if<Action::Broadcast>(&a.value)) out.push_back(b->data);
  return out;
}

inline std::vector<const Action::SendPacket*> sends(const std::vector<Action>& actions) {
  std::vector<const Action::SendPacket*> out;
  for (const auto& a : actions)
    if (const auto* s = std::get_if<Action::SendPacket>(&a.value)) out.push_back(s);
  return out;
}

// The node tests capture one target at a level of their own: LogCapture logs("dadezaver_core::node", "debug").
using dadur_testing::LogCapture;

}  // namespace dadezaver_core::testutil
