// Collects what a node engine needs and builds it.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

#include "dadezaver-core/src/identity.hpp"
#include "dadezaver-core/src/node/core.hpp"
#include "dadezaver-core/src/node/services.hpp"
#include "dadezaver-core/src/traits.hpp"
#include "dadezaver-core/src/transport/transport.hpp"

namespace dadezaver_core::node {

class NodeCoreBuilder {
 public:
  // Handed to the transport unchanged.
  transport::TransportConfig transport_config;
  // Largest advertised resource the node accepts on its links.
  std::uint64_t max_incoming_resource_size = DEFAULT_MAX_INCOMING_RESOURCE_SIZE;
  // When set, build enables the probe responder.
  bool respond_to_probes = false;

  // The node identity (with private keys); the one held before is dropped and wiped. Without
  // one, build generates a fresh identity.
  NodeCoreBuilder& identity(identity::Identity identity) {
    identity_.emplace(std::move(identity));
    return *this;
  }
  const std::optional<identity::Identity>& identity() const { return identity_; }

  // Builds the engine; consumes the builder's identity. Never fails.
  NodeCore build(std::unique_ptr<traits::RandomSource> rng, ClockHandle clock, StorageHandle storage);

  // The same over any random source, clock (now_ms) and storage with the table operations.
  template <typename R, traits::Clock C, typename S>
    requires std::derived_from<R, traits::RandomSource> && (!std::same_as<C, ClockHandle>) &&
             (!std::same_as<S, StorageHandle>)
  NodeCore build(R rng, C clock, S storage) {
    return build(std::make_unique<R>(std::move(rng)), ClockHandle::of(std::move(clock)),
                 StorageHandle::of(std::move(storage)));
  }

 private:
  std::optional<identity::Identity> identity_;
};

}  // namespace dadezaver_core::node
