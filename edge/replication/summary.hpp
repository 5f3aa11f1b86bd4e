// What a replication session reads and writes: the node's refs and envelopes of one kind
// (StateProvider), the store that takes delivered envelopes (StateApplier), and the diff of two
// summaries.
//
// Both interfaces are awaitable: a store behind them does its blocking work off the runtime's
// threads and the session awaits it, so no runtime thread blocks on a store call.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "edge/replication/protocol.hpp"

namespace dadur_edge::replication::summary {

class StateProvider {
 public:
  virtual ~StateProvider() = default;
  // One ref per envelope of the kind the node holds; never an error.
  virtual boost::asio::awaitable<std::vector<EnvelopeRef>> local_refs(EnvelopeKind kind) = 0;
  // The envelope's bytes as delivered, or none when the node does not hold it.
  virtual boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> fetch_envelope(EnvelopeKind kind,
                                                                                        EnvelopeHash hash) = 0;
};

class StateApplier {
 public:
  virtual ~StateApplier() = default;
  // Verifies and stores one delivered envelope: true when it was accepted.
  virtual boost::asio::awaitable<bool> apply_envelope(EnvelopeKind kind, std::vector<std::uint8_t> bytes) = 0;
};

// The hashes of the remote refs that the local refs lack, in remote order (a hash the remote
// lists twice is wanted twice); sequence numbers are not compared.
std::vector<EnvelopeHash> diff_refs(const std::vector<EnvelopeRef>& local, const std::vector<EnvelopeRef>& remote);

}  // namespace dadur_edge::replication::summary
