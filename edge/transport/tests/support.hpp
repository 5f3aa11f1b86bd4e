// What the transport tests share: a runtime on its own threads, a key directory held in
// memory, a Python program running beside the test, and an inbound channel to read frames from.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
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

#include "edge/transport/key_directory.hpp"
#include "http/tests/support.hpp"

namespace dadur_edge::transport::testing {

// A loopback TCP port that was free a moment ago.
inline std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Waits until something accepts connections on the port.
inline void wait_listening(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "nothing listens on " << port;
}

// The HTTP layer's test runtime, with coroutines that can be cancelled.
class Runtime : public dadur_http::testing::Runtime {
 public:
  using dadur_http::testing::Runtime::Runtime;

  // Starts a coroutine that can be cancelled by `cancel`.
  template <typename T>
  std::future<T> spawn(boost::asio::awaitable<T> aw, boost::asio::cancellation_signal& signal) {
    return boost::asio::co_spawn(io(), std::move(aw), boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
  }
  void cancel(boost::asio::cancellation_signal& signal) {
    std::promise<void> done;
    boost::asio::post(io(), [&] {
      signal.emit(boost::asio::cancellation_type::terminal);
      done.set_value();
    });
    done.get_future().wait();
  }
};

class MemoryDirectory final : public http::KeyDirectory {
 public:
  void put(const std::string& id, const http::Ed25519Key& key) {
    std::lock_guard lock(mu_);
    keys_[id] = key;
  }
  void remove(const std::string& id) {
    std::lock_guard lock(mu_);
    keys_.erase(id);
  }
  boost::asio::awaitable<std::expected<std::optional<http::Ed25519Key>, verify::VerifyError>> lookup_public_key(
      std::string key_id) const override {
    std::lock_guard lock(mu_);
    auto it = keys_.find(key_id);
    if (it == keys_.end()) co_return std::optional<http::Ed25519Key>{};
    co_return std::optional<http::Ed25519Key>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, http::Ed25519Key> keys_;
};

// A Python program that prints one line (its port) when ready and runs until its stdin closes.
class PythonPeer {
 public:
  PythonPeer(const std::string& python, const std::string& script) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      execlp(python.c_str(), python.c_str(), "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    stdin_fd_ = to_child[1];
    out_ = fdopen(from_child[0], "r");
    char line[256] = {};
    if (out_ != nullptr && std::fgets(line, sizeof line, out_) != nullptr) port_ = std::atoi(line);
  }
  ~PythonPeer() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (out_ != nullptr) std::fclose(out_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  FILE* out_ = nullptr;
  int port_ = 0;
};

}  // namespace dadur_edge::transport::testing
