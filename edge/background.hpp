// The edge's background tasks besides the inbound loop: the outbound dispatcher, the queue
// sweeper and the blackhole pruner. `Edge::run` starts them; they are separate here so that
// they can be run and tested on their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/src/async/watch.hpp"
#include "edge/dadezaver_transport.hpp"
#include "edge/outbound/handle.hpp"
#include "edge/reachability.hpp"
#include "edge/transport.hpp"

namespace dadur_edge {

struct DispatcherSettings {
  std::string claim_owner;
  std::chrono::nanoseconds poll_interval{std::chrono::milliseconds(500)};
  std::chrono::nanoseconds retry_base_delay{std::chrono::seconds(1)};
  std::chrono::nanoseconds retry_max_delay{std::chrono::seconds(3600)};
  std::uint64_t batch_size = 32;
  std::uint64_t claim_duration_seconds = 30;
};

// Claims due rows in batches and sends each through the first transport until the shutdown
// signal holds true (or its sender is gone). Target "dadur_edge::outbound".
boost::asio::awaitable<void> run_dispatcher(std::shared_ptr<outbound::OutboundHandle> handle,
                                            std::vector<std::shared_ptr<Transport>> transports,
                                            DispatcherSettings settings,
                                            dadur_base::async::watch::Receiver<bool> shutdown,
                                            std::shared_ptr<reachability::ReachabilityTracker> tracker);

// Sends one claimed row and records the result on the row and in the tracker.
boost::asio::awaitable<void> dispatch_one(const std::shared_ptr<outbound::OutboundHandle>& handle,
                                          const std::vector<std::shared_ptr<Transport>>& transports,
                                          const std::shared_ptr<reachability::ReachabilityTracker>& tracker,
                                          const outbound::OutboundRow& row, const DispatcherSettings& settings);

// The sweeps of the queue: acknowledgement timeouts and expired claims every 30 s, time-to-live
// expiry every 60 s, each first at once. Ends on the first change of the shutdown signal.
boost::asio::awaitable<void> run_sweeps(std::shared_ptr<outbound::OutboundHandle> handle,
                                        dadur_base::async::watch::Receiver<bool> shutdown);

// Prunes expired deny-list rules every `interval_seconds` (first at once). Ends on the first
// change of the shutdown signal.
boost::asio::awaitable<void> run_blackhole_pruner(std::shared_ptr<BlackholeRules> rules,
                                                  dadur_base::async::watch::Receiver<bool> shutdown,
                                                  std::uint64_t interval_seconds);

}  // namespace dadur_edge
