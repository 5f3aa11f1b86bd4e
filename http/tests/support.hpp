// A server of the HTTP layer running on its own threads for the tests, and small helpers to
// drive curl and Python against it.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "http/src/client.hpp"
#include "http/src/server.hpp"

namespace dadur_http::testing {

// An io_context run by a few threads until destruction.
class Runtime {
 public:
  explicit Runtime(int threads = 2) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }

  // Runs a coroutine to its end and returns its result.
  template <typename T>
  T run(boost::asio::awaitable<T> aw) {
    return boost::asio::co_spawn(io_, std::move(aw), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A bound server serving in the background; `finish` waits for serve's result.
class RunningServer {
 public:
  RunningServer(Runtime& rt, Router router, ServerOptions options = {}, std::string ip = "127.0.0.1")
      : rt_(rt), server_(std::move(router), std::move(options)) {
    auto bound = rt.run(server_.bind(SocketAddress{ip, 0}));
    if (!bound) {
      ADD_FAILURE() << "bind failed: " << bound.error().to_string();
      return;
    }
    ok_ = true;
    ended_ = boost::asio::co_spawn(rt.io(), server_.serve(),
                                   boost::asio::bind_cancellation_slot(cancel_.slot(), boost::asio::use_future));
  }
  ~RunningServer() {
    if (ok_ && ended_.valid()) {
      server_.shutdown();
      ended_.wait_for(std::chrono::seconds(10));
    }
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return server_.port(); }
  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port()) + path;
  }
  Server& server() { return server_; }
  void cancel() {
    boost::asio::post(rt_.io(), [this] { cancel_.emit(boost::asio::cancellation_type::terminal); });
  }
  // Waits for serve to end; nullopt if it did not end in time.
  std::optional<std::expected<void, ServeError>> finish(std::chrono::seconds within = std::chrono::seconds(10)) {
    if (ended_.wait_for(within) != std::future_status::ready) return std::nullopt;
    return ended_.get();
  }

 private:
  Runtime& rt_;
  Server server_;
  bool ok_ = false;
  boost::asio::cancellation_signal cancel_;
  std::future<std::expected<void, ServeError>> ended_;
};

}  // namespace dadur_http::testing
