// The one task that drives a running node (internal to the driver).
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "dadezaver-std/src/driver/driver.hpp"

namespace dadezaver_std::driver {

struct EventLoopInputs {
  interfaces::InterfaceRegistry registry;
  EngineHandle engine;
  std::shared_ptr<interfaces::InterfaceCountersMap> counters;
  std::shared_ptr<InterfaceStatusMap> status;
  std::uint64_t flush_interval_secs = 3600;
  std::optional<EventSink> sink;
  interfaces::Receiver<TickOutput> ticks;
  interfaces::NewInterfaceReceiver new_interfaces;
  interfaces::ReconnectReceiver reconnects;
  dadur_base::async::watch::Receiver<bool> shutdown;
  std::shared_ptr<std::atomic<bool>> done;  // set when the loop has ended
};

// Runs until the shutdown value becomes true; flushes the storage once before it ends.
boost::asio::awaitable<void> run_event_loop(std::shared_ptr<EventLoopInputs> inputs);

}  // namespace dadezaver_std::driver
