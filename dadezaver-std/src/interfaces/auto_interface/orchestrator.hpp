// The AutoInterface orchestrator: binds the discovery and data sockets on every usable network
// interface, announces this node on the group, turns every newly heard node into an interface
// of its own handed to the driver, carries each peer's datagrams, forgets silent peers and
// watches whether its own announcements still come back.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/any_io_executor.hpp>

#include "base/src/async/watch.hpp"
#include "dadezaver-std/src/interfaces/auto_interface/auto_interface.hpp"

namespace dadezaver_std::interfaces::auto_interface::orchestrator {

inline constexpr std::uint32_t PEER_HW_MTU = 1196;

// The orchestrator's intervals; tests shorten them, the defaults are the real ones.
struct AutoInterfaceTimings {
  std::chrono::milliseconds announce_interval{1600};
  std::chrono::milliseconds peer_job_interval{4000};
  std::chrono::milliseconds peering_timeout{22000};
  std::chrono::milliseconds echo_timeout{6500};
  std::chrono::milliseconds reverse_peering_interval{5200};
};

// Starts the orchestrator; gives the receiver of the current peer count.
dadur_base::async::watch::Receiver<std::size_t> spawn_auto_interface(const boost::asio::any_io_executor& executor,
                                                                     InterfaceIdCounter next_id,
                                                                     NewInterfaceSender new_interfaces,
                                                                     AutoInterfaceConfig config,
                                                                     AutoInterfaceTimings timings = {});

}  // namespace dadezaver_std::interfaces::auto_interface::orchestrator
