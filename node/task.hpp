// A spawned task the composition can wait for: `join` completes once the task has ended, however
// it ended (an escaped exception counts as ended). Dropping the handle detaches the task.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/src/async/oneshot.hpp"

namespace dadur_server {

class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<dadur_base::async::oneshot::Receiver<bool>> done) : done_(std::move(done)) {}

  bool valid() const { return done_ != nullptr; }
  // Waits for the end of the task (at once for an empty handle).
  boost::asio::awaitable<void> join();

 private:
  std::shared_ptr<dadur_base::async::oneshot::Receiver<bool>> done_;
};

JoinHandle spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body);

}  // namespace dadur_server
