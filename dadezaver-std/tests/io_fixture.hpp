// Support for the interface tests: an io_context on a thread of its own, waits with a deadline
// (nothing here can hang a test), a log observer, free ports and Python peers.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <signal.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/src/hex.hpp"
#include "base/src/log.hpp"
#include "dadezaver-std/src/interfaces/interfaces.hpp"
#include "testing/src/child_process.hpp"
#include "testing/src/log_capture.hpp"
#include "testing/src/testing.hpp"

namespace dadezaver_std::testutil {

using namespace std::chrono_literals;

// One-thread runtime, as the node gives its interfaces.
class Runtime {
 public:
  Runtime() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Runtime() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Polls `cond` until it holds or the time is up.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

template <typename T>
std::optional<T> receive_within(interfaces::Receiver<T>& rx, std::chrono::milliseconds limit = 5s) {
  std::optional<T> got;
  wait_until([&] {
    got = rx.try_receive();
    return got.has_value();
  }, limit);
  return got;
}

inline std::string hex(dadur_base::ByteView b) { return dadur_base::hex::encode(b); }
inline std::vector<std::uint8_t> unhex(std::string_view s) { return *dadur_base::hex::decode(s); }

// The interface tests capture every target with the filter at "trace": LogCapture logs("", "trace").
using dadur_testing::LogCapture;

// A TCP or UDP port free on the loopback address right now.
inline std::uint16_t free_port(int type = SOCK_STREAM, bool v6 = false) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, type, 0);
  std::uint16_t port = 0;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin6_port);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// A Python peer running beside the test; its output lines are read as it goes.
class PythonPeer {
 public:
  explicit PythonPeer(const std::string& script, std::vector<std::string> args = {},
                      std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = std::move(prefix);
    argv.push_back(dadur_testing::system_python());
    argv.push_back("-u");
    argv.push_back("-c");
    argv.push_back(script);
    for (auto& a : args) argv.push_back(std::move(a));
    child_.emplace(argv);
  }
  // Waits for a line that starts with `prefix` and gives the rest of it.
  std::optional<std::string> line_starting(const std::string& prefix, std::chrono::milliseconds limit = 10s) {
    std::optional<std::string> found;
    wait_until([&] {
      for (const auto& l : child_->lines())
        if (l.rfind(prefix, 0) == 0) {
          found = l.substr(prefix.size());
          return true;
        }
      return false;
    }, limit);
    return found;
  }
  int wait_exit(std::chrono::milliseconds limit = 10s) {
    if (!wait_until([&] { return child_->finished(); }, limit)) {
      child_->kill();
      return -1;
    }
    return child_->wait();
  }
  std::string output() { return child_->output(); }
  dadur_testing::ChildProcess& child() { return *child_; }

 private:
  std::optional<dadur_testing::ChildProcess> child_;
};

inline bool have_socat() { return std::filesystem::exists("/usr/bin/socat"); }

#define REQUIRE_SOCAT()                                                           \
  do {                                                                            \
    if (!have_socat()) {                                                          \
      if (dadur_testing::under_ci()) FAIL() << "socat is required under CI";     \
      GTEST_SKIP() << "socat not installed";                                      \
    }                                                                             \
  } while (0)

// A pseudo-terminal pair: `ours` for the interface, `device` for the Python device.
class PtyPair {
 public:
  explicit PtyPair(const std::filesystem::path& dir) : ours_(dir / "ours"), device_(dir / "device") { start(); }
  void start() {
    socat_.emplace(std::vector<std::string>{"/usr/bin/socat", "pty,raw,echo=0,link=" + ours_.string(),
                                            "pty,raw,echo=0,link=" + device_.string()});
    wait_until([&] { return std::filesystem::exists(ours_) && std::filesystem::exists(device_); });
  }
  void stop() {
    socat_->kill(SIGTERM);
    socat_->wait();
    socat_.reset();
    wait_until([&] { return !std::filesystem::exists(ours_); }, 2s);
  }
  const std::filesystem::path& ours() const { return ours_; }
  const std::filesystem::path& device() const { return device_; }

 private:
  std::filesystem::path ours_, device_;
  std::optional<dadur_testing::ChildProcess> socat_;
};

// The Python HDLC helpers the peers share, written from the byte rules.
inline const char* PY_HDLC = R"PY(
import sys, socket, time, os, struct
def frame(p):
    out = bytearray([0x7E])
    for b in p:
        if b in (0x7E, 0x7D):
            out += bytes([0x7D, b ^ 0x20])
        else:
            out.append(b)
    out.append(0x7E)
    return bytes(out)
class Deframer:
    def __init__(self):
        self.buf, self.inside, self.esc = bytearray(), False, False
    def feed(self, data):
        out = []
        for b in data:
            if b == 0x7E:
                if self.inside and self.buf:
                    out.append(bytes(self.buf)); self.buf = bytearray(); self.inside = False; self.esc = False
                else:
                    self.inside, self.esc, self.buf = True, False, bytearray()
            elif not self.inside:
                pass
            elif self.esc:
                self.buf.append(b ^ 0x20); self.esc = False
            elif b == 0x7D:
                self.esc = True
            else:
                self.buf.append(b)
        return out
def read_frames(sock, n, limit=10.0):
    d, frames, end = Deframer(), [], time.time() + limit
    while len(frames) < n and time.time() < end:
        sock.settimeout(max(0.05, end - time.time()))
        try:
            data = sock.recv(65536)
        except socket.timeout:
            break
        if not data:
            break
        frames += d.feed(data)
    return frames
)PY";

}  // namespace dadezaver_std::testutil
