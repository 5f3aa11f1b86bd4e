#include "node/task.hpp"

#include <boost/asio/co_spawn.hpp>

namespace dadur_server {

boost::asio::awaitable<void> JoinHandle::join() {
  if (!done_) co_return;
  auto done = done_;
  (void)co_await done->receive();
}

JoinHandle spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body) {
  auto [tx, rx] = dadur_base::async::oneshot::channel<bool>();
  auto sender = std::make_shared<dadur_base::async::oneshot::Sender<bool>>(std::move(tx));
  boost::asio::co_spawn(executor, std::move(body), [sender](std::exception_ptr) { sender->send(true); });
  return JoinHandle(std::make_shared<dadur_base::async::oneshot::Receiver<bool>>(std::move(rx)));
}

}  // namespace dadur_server
